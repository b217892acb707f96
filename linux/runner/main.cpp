#include "common/iso_time.h"
#include "printing/fax_printer.h"
#include "printing/page_stamp.h"
#include "printing_service/cups_printing_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <functional>
#include <optional>

// Until the tray application exists, the host runs the print path a received fax takes:
// stamp the footer on every page and print on a chosen CUPS queue, without a dialog.

namespace {

using namespace quorvel;

const QString jobName = QStringLiteral("Quorvel received fax");

QTextStream& out() {
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err() {
    static QTextStream stream(stderr);
    return stream;
}

QCoro::Task<int> listPrinters(FaxPrinter& printer) {
    const QList<PrinterInfo> printers = co_await printer.listPrinters();
    if (printers.isEmpty()) out() << "No printers are installed.\n";
    for (const PrinterInfo& info : printers)
        out() << info.id << "\t" << info.name << (info.isDefault ? " (default)" : "") << "\n";
    out().flush();
    co_return 0;
}

struct FaxJob {
    QString file;
    QString printerId;
    std::optional<QString> fromNumber;
    std::optional<Instant> receivedAt;
    std::optional<int> pageCount;
    bool stamp = true;
};

QCoro::Task<int> printFax(FaxPrinter& printer, PageStamper& stamper, FaxJob job) {
    QFile file(job.file);
    if (!file.open(QIODevice::ReadOnly)) {
        err() << "Cannot read " << job.file << ": " << file.errorString() << "\n" << Qt::flush;
        co_return 2;
    }
    const QByteArray bytes = file.readAll();
    PdfDocument pdf = bytes;
    if (job.stamp) {
        try {
            pdf = co_await stamper.stamp(bytes, job.pageCount, job.fromNumber, job.receivedAt);
        } catch (const std::exception& e) {
            // As the application does: a fax that cannot be stamped still prints, whatever the
            // stamper raised.
            const auto* error = dynamic_cast<const Error*>(&e);
            err() << "Printing without the stamp: "
                  << (error ? error->message() : QString::fromLocal8Bit(e.what())) << "\n"
                  << Qt::flush;
        }
    }
    switch (co_await printer.printPdf(job.printerId, pdf, jobName)) {
    case PrintOutcome::printed:
        out() << "Printed " << job.file << " on " << job.printerId << "\n";
        co_return 0;
    case PrintOutcome::printerMissing:
        err() << "No printer \"" << job.printerId << "\" is installed.\n";
        co_return 3;
    case PrintOutcome::failed:
        err() << "The printer \"" << job.printerId << "\" refused the job.\n";
        co_return 4;
    }
    co_return 4;
}

QCoro::Task<> runAndExit(QCoro::Task<int> command) {
    int code = 1;
    try {
        code = co_await std::move(command);
    } catch (const std::exception& e) {
        err() << e.what() << "\n" << Qt::flush;
    }
    out().flush();
    err().flush();
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-connect"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Quorvel Connect: prints received faxes with a footer on every page.\n"
                       "Without a fax file, lists the installed printers."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("fax"), QStringLiteral("Fax PDF to print."),
                                 QStringLiteral("[fax.pdf]"));
    const QCommandLineOption printerOption(
        QStringLiteral("printer"), QStringLiteral("CUPS queue to print on."), QStringLiteral("id"));
    const QCommandLineOption fromOption(QStringLiteral("from"),
                                        QStringLiteral("Sender's fax number for the footer."),
                                        QStringLiteral("number"));
    const QCommandLineOption receivedOption(
        QStringLiteral("received"),
        QStringLiteral("Time received for the footer, ISO-8601 (default: now)."),
        QStringLiteral("time"));
    const QCommandLineOption noStampOption(QStringLiteral("no-stamp"),
                                           QStringLiteral("Print the fax as it is."));
    parser.addOptions({printerOption, fromOption, receivedOption, noStampOption});
    parser.process(app);

    CupsPrintingService service;
    PrintingPackagePrinter printer(service);
    // The stamping helper is installed next to this program.
    PageStamper stamper(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quorvel-stamper")));

    const QStringList files = parser.positionalArguments();
    std::function<QCoro::Task<int>()> command;
    if (files.isEmpty()) {
        command = [&] { return listPrinters(printer); };
    } else {
        if (files.size() > 1 || !parser.isSet(printerOption)) {
            err() << "Give one fax file and --printer (see --help).\n";
            return 2;
        }
        FaxJob job;
        job.file = files.first();
        job.printerId = parser.value(printerOption);
        job.stamp = !parser.isSet(noStampOption);
        if (parser.isSet(fromOption)) job.fromNumber = parser.value(fromOption);
        if (parser.isSet(receivedOption)) {
            job.receivedAt = parseIsoDate(parser.value(receivedOption).toStdString());
            if (!job.receivedAt) {
                err() << "--received is not an ISO-8601 date or time.\n";
                return 2;
            }
        } else {
            job.receivedAt = SystemClock().now();
        }
        command = [&, job] { return printFax(printer, stamper, job); };
    }
    // Started from the loop, so that exit() always finds it running.
    std::optional<QCoro::Task<>> driver;
    QTimer::singleShot(0, &app, [&] { driver.emplace(runAndExit(command())); });
    return app.exec();
}
