// Stamping as the program does it: PageStamper starting quorvel-stamper, which renders the
// pages and writes the stamped PDF to a file. bench/stamp_vs_pdftoppm.sh runs it.
//
//   stamp_bench --stamp=<fax.pdf>
//       stamps once and exits: one cold run of the whole path, for timing from outside; prints
//       the stamped PDF's size in bytes.
//   stamp_bench --peak-memory=<fax.pdf>
//       stamps once while sampling the resident memory of this process and of the helper
//       every 2 ms, and prints the peak of their sum, and the stamping error if there is one.
// QUORVEL_STAMPER_THREADS, passed on to the helper, sets its render threads.

#include "common/clock.h"
#include "printing/page_stamp.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace quorvel;

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        std::exit(2);
    }
    return file.readAll();
}

PdfDocument stampOnce(const QString& path) {
    PageStamper stamper(QStringLiteral(QUORVEL_STAMPER_PATH));
    return quorvel::test::runTask(stamper.stamp(readFile(path), std::nullopt,
                                                QStringLiteral("(212) 555-0100"),
                                                Instant(std::chrono::seconds(1741205220))),
                                  std::chrono::minutes(10));
}

// Resident bytes of a process, 0 once it is gone.
qint64 residentBytes(const QString& pid) {
    QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// This process and its children (the helper).
qint64 residentBytesOfTree() {
    const QString self = QString::number(QCoreApplication::applicationPid());
    qint64 total = residentBytes(self);
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(self));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task) + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& child : children.readAll().split(' '))
            if (!child.trimmed().isEmpty()) total += residentBytes(QString::fromLatin1(child));
    }
    return total;
}

int peakMemory(const QString& path) {
    qint64 peak = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { peak = std::max(peak, residentBytesOfTree()); });
    sampler.start(2);
    QElapsedTimer clock;
    clock.start();
    try {
        const PdfDocument stamped = stampOnce(path);
        std::printf("stamped %s in %.2f s: %lld bytes of PDF written\n", qPrintable(path),
                    double(clock.elapsed()) / 1000, qint64(stamped.size()));
    } catch (const Error& e) {
        std::printf("%s: stamping error after %.2f s: %s\n", qPrintable(path),
                    double(clock.elapsed()) / 1000, qPrintable(e.message()));
    }
    sampler.stop();
    std::printf("peak resident memory, this process and the helper together: %.1f MB "
                "(target 150 MB)\n",
                double(peak) / (1024 * 1024));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--stamp=", 8) == 0) {
            std::printf("%lld\n", qint64(stampOnce(QString::fromLocal8Bit(argv[i] + 8)).size()));
            return 0;
        }
        if (std::strncmp(argv[i], "--peak-memory=", 14) == 0)
            return peakMemory(QString::fromLocal8Bit(argv[i] + 14));
    }
    std::fprintf(stderr, "usage: %s --stamp=<pdf> | --peak-memory=<pdf>\n", argv[0]);
    return 2;
}
