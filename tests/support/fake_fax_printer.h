#pragma once

#include "printing/fax_printer.h"
#include "scripted_calls.h"

#include <QHash>
#include <QList>

#include <exception>
#include <functional>
#include <optional>

namespace quorvel::test {

// A scripted printer adapter that records every job. Operations are named "listPrinters",
// "isAvailable" and "printPdf"; each can be made to fail (errors, as set when the call starts) or
// to wait until the test opens its gate (gates), and onCall runs as each one starts. A job for a
// printer that is not installed is printerMissing and is not recorded, as with the real adapter.
class FakeFaxPrinter : public FaxPrinter, public ScriptedCalls {
public:
    struct Job {
        QString printerId;
        QByteArray pdf;
        QString jobName;
    };

    QList<QString> installed;
    // The system's default printer, among the installed ones.
    std::optional<QString> defaultPrinter;
    // Outcomes of the next jobs sent, in order; printed once they run out.
    QList<PrintOutcome> outcomes;

    QList<Job> jobs;

    QCoro::Task<QList<PrinterInfo>> listPrinters() override {
        co_await enter(QStringLiteral("listPrinters"));
        QList<PrinterInfo> printers;
        for (const QString& id : installed)
            printers.append(PrinterInfo{id, id, id == defaultPrinter});
        co_return printers;
    }

    QCoro::Task<bool> isAvailable(QString printerId) override {
        co_await enter(QStringLiteral("isAvailable"));
        co_return installed.contains(printerId);
    }

    QCoro::Task<PrintOutcome> printPdf(QString printerId, PdfDocument pdf,
                                       QString jobName) override {
        co_await enter(QStringLiteral("printPdf"));
        if (!installed.contains(printerId)) co_return PrintOutcome::printerMissing;
        jobs.append(Job{printerId, pdf.toBytes(), jobName});
        co_return outcomes.isEmpty() ? PrintOutcome::printed : outcomes.takeFirst();
    }
};

} // namespace quorvel::test
