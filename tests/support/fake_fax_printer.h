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
// "printerStatus", "printPdf" and "jobStatus"; each can be made to fail (errors, as set when the
// call starts) or to wait until the test opens its gate (gates), and onCall runs as each one
// starts. A job for a printer that is not installed is printerMissing and is not recorded, as with
// the real adapter.
class FakeFaxPrinter : public FaxPrinter, public ScriptedCalls {
public:
    struct Job {
        QString printerId;
        QByteArray pdf;
        QString jobName;
        int jobId = 0;
    };

    QList<QString> installed;
    // The system's default printer, among the installed ones.
    std::optional<QString> defaultPrinter;
    // Outcomes of the next jobs sent, in order; printed once they run out.
    QList<PrintOutcome> outcomes;
    // A printer's state other than "installed and ready".
    QHash<QString, PrinterStatus> statusOf;
    // Where a job is; completed unless set here (jobs are numbered from 1).
    QHash<int, JobStatus> jobStates;

    QList<Job> jobs;
    // What each printer's queue offers of the job options; nothing unless set here.
    QHash<QString, JobChoices> choicesOf;
    int lastJobId = 0;

    QCoro::Task<JobChoices> jobChoices(QString printerId) override {
        co_return choicesOf.value(printerId);
    }

    QCoro::Task<QList<PrinterInfo>> listPrinters() override {
        co_await enter(QStringLiteral("listPrinters"));
        QList<PrinterInfo> printers;
        for (const QString& id : installed)
            printers.append(PrinterInfo{id, id, id == defaultPrinter});
        co_return printers;
    }

    QCoro::Task<PrinterStatus> printerStatus(QString printerId) override {
        co_await enter(QStringLiteral("printerStatus"));
        if (!installed.contains(printerId)) co_return PrinterStatus{.found = false};
        co_return statusOf.value(printerId, PrinterStatus{.found = true});
    }

    QCoro::Task<Submission> printPdf(QString printerId, PdfDocument pdf, QString jobName) override {
        co_await enter(QStringLiteral("printPdf"));
        if (!installed.contains(printerId)) co_return Submission{PrintOutcome::printerMissing, {}};
        const PrintOutcome outcome =
            outcomes.isEmpty() ? PrintOutcome::printed : outcomes.takeFirst();
        if (outcome != PrintOutcome::printed) co_return Submission{outcome, {}};
        jobs.append(Job{printerId, pdf.toBytes(), jobName, ++lastJobId});
        co_return Submission{outcome, lastJobId};
    }

    QCoro::Task<JobStatus> jobStatus(int jobId) override {
        co_await enter(QStringLiteral("jobStatus"));
        co_return jobStates.value(jobId, JobStatus{.state = JobState::completed});
    }
};

} // namespace quorvel::test
