#pragma once

#include "printing/printing_service.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

namespace quorvel::test {

// A printing service with one printer that writes a line for every job it takes to a file,
// appended and flushed to disk before the job counts as taken, so the record survives the
// process being killed. The line is the fax id the document carries ("%fax:<id>"), the job's
// name and the printer. `onJob` runs as a job arrives (before) and once it is recorded (after).
class RecordingPrintingService final : public PrintingService {
public:
    enum class Moment { before, after };

    RecordingPrintingService(QString jobsFile, QString printerId)
        : _jobsFile(std::move(jobsFile))
        , _printerId(std::move(printerId)) {}

    std::function<QCoro::Task<>(Moment)> onJob;
    // Runs as the scheduler is asked where a job is, before it answers.
    std::function<QCoro::Task<>()> onJobStatus;

    QCoro::Task<QList<ServicePrinter>> printers() override {
        co_return QList<ServicePrinter>{ServicePrinter{_printerId, _printerId, true}};
    }

    QCoro::Task<std::optional<int>> printPdf(QString printerId, PdfDocument pdf,
                                             QString jobName) override {
        if (onJob) co_await onJob(Moment::before);
        const QByteArray bytes = pdf.toBytes();
        const qsizetype at = bytes.indexOf("%fax:");
        const QByteArray id =
            at < 0 ? QByteArray("?") : bytes.mid(at + 5, bytes.indexOf('\n', at) - at - 5);
        append(id + ' ' + jobName.toUtf8() + ' ' + printerId.toUtf8() + '\n');
        if (onJob) co_await onJob(Moment::after);
        co_return ++_lastJob;
    }

    // Every job it took prints at once.
    QCoro::Task<JobStatus> jobStatus(int) override {
        if (onJobStatus) co_await onJobStatus();
        co_return JobStatus{.state = JobState::completed};
    }

    QCoro::Task<PrinterStatus> printerStatus(QString printerId) override {
        co_return PrinterStatus{.found = printerId == _printerId};
    }

private:
    void append(const QByteArray& line) {
        const int fd = ::open(QFile::encodeName(_jobsFile).constData(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) ::abort();
        if (::write(fd, line.constData(), size_t(line.size())) != line.size() || ::fsync(fd) != 0)
            ::abort();
        ::close(fd);
    }

    QString _jobsFile;
    QString _printerId;
    int _lastJob = 0;
};

} // namespace quorvel::test
