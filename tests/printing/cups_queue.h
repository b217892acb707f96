#pragma once

#include "printing/pdf_queue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>

// Queues on the private cupsd of tests/env/services.sh, and the commands a person would use
// on them.
namespace quorvel::test {

using namespace Qt::StringLiterals;

inline const QString jobName = QStringLiteral("Quorvel received fax");

struct Command {
    int exitCode = -1;
    QString output;
};

inline Command run(const QString& program, const QStringList& arguments,
                   const QByteArray& input = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

inline QString cupsDir() {
    return qEnvironmentVariable("QUORVEL_TEST_CUPS_DIR");
}

// Names are unique per process: the cases of a suite run in parallel on one cupsd.
inline QString queueName(const char* label) {
    return QStringLiteral("Quorvel_%1_%2")
        .arg(QCoreApplication::applicationPid())
        .arg(QString::fromUtf8(label));
}

// A queue on the private cupsd; removed again when the test ends. By default it writes what it
// prints to out/<name>.pdf; with Device::perJob it writes each job as a file of its own into
// the folder out/<name>/ through the sandbox's backend, which fails every job while the
// folder is broken (failJobs), and the queue then aborts the job rather than stopping.
// Device::perJobRaw is the same without the PDF printer's filters, so the scheduler counts no
// page of a job the backend failed.
class Queue {
public:
    enum class Device { file, perJob, perJobRaw };

    explicit Queue(const char* label, const QString& displayName = {}, Device device = Device::file)
        : _name(queueName(label))
        , _device(device) {
        if (device != Device::file) {
            QDir().mkpath(outputFolder());
            QFile::setPermissions(outputFolder(), QFileDevice::Permissions(0x7777));
        }
        QStringList args = {u"-p"_s, _name, u"-E"_s, u"-v"_s, deviceUri()};
        if (device != Device::perJobRaw) args << u"-P"_s << test::pdfPrinterPpd();
        if (device != Device::file) args << u"-o"_s << u"printer-error-policy=abort-job"_s;
        if (!displayName.isEmpty()) args << u"-D"_s << displayName;
        const Command added = run(u"lpadmin"_s, args);
        _ok = added.exitCode == 0;
        EXPECT_TRUE(_ok) << "lpadmin failed: " << added.output.toStdString();
    }
    ~Queue() { remove(); }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    bool ok() const { return _ok; }
    const QString& name() const { return _name; }
    QString outputPath() const { return cupsDir() + u"/out/"_s + _name + u".pdf"_s; }
    QString outputFolder() const { return cupsDir() + u"/out/"_s + _name; }

    void reject(const QString& reason = {}) { EXPECT_EQ(admin(u"cupsreject"_s, reason), 0); }
    void accept() { EXPECT_EQ(admin(u"cupsaccept"_s), 0); }
    void stop(const QString& reason = {}) { EXPECT_EQ(admin(u"cupsdisable"_s, reason), 0); }
    void start() { EXPECT_EQ(admin(u"cupsenable"_s), 0); }
    void makeDefault() { EXPECT_EQ(run(u"lpadmin"_s, {u"-d"_s, _name}).exitCode, 0); }
    void remove() { run(u"lpadmin"_s, {u"-x"_s, _name}); }
    // Device::perJob: every job fails in the backend from now on, or works again.
    void failJobs(bool fail) {
        const QString uri = fail ? u"quorvel-sandbox:/nonexistent/quorvel"_s : deviceUri();
        EXPECT_EQ(run(u"lpadmin"_s, {u"-p"_s, _name, u"-v"_s, uri}).exitCode, 0);
    }
    // The files the per-job device wrote: one for each job that printed.
    int printedFiles() const {
        return int(QDir(outputFolder()).entryList({u"*.pdf"_s}, QDir::Files).size());
    }

    struct Job {
        int id = 0;
        QString title;
        ipp_jstate_t state;
    };
    QList<Job> jobs() const {
        cups_job_t* list = nullptr;
        const QByteArray name = _name.toUtf8();
        const int count =
            cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, name.constData(), 0, CUPS_WHICHJOBS_ALL);
        QList<Job> result;
        for (int i = 0; i < count; ++i)
            result.append({list[i].id, QString::fromUtf8(list[i].title), list[i].state});
        cupsFreeJobs(count, list);
        return result;
    }

    // Waits until every job of the queue is done and its output written.
    bool waitUntilPrinted() const {
        return QTest::qWaitFor(
            [&] {
                const QList<Job> all = jobs();
                return !all.isEmpty() && std::all_of(all.cbegin(), all.cend(), [](const Job& job) {
                    return job.state >= IPP_JSTATE_CANCELED;
                }) && QFile(outputPath()).size() > 0;
            },
            30000);
    }

private:
    QString deviceUri() const {
        return _device == Device::file ? u"file://"_s + outputPath()
                                       : u"quorvel-sandbox:"_s + outputFolder();
    }
    int admin(const QString& program, const QString& reason = {}) {
        QStringList args;
        if (!reason.isEmpty()) args << u"-r"_s << reason;
        return run(program, args << _name).exitCode;
    }

    QString _name;
    Device _device = Device::file;
    bool _ok = false;
};

} // namespace quorvel::test
