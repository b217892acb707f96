#pragma once

#include "printing/pdf_document.h"
#include "printing/printing_service.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace quorvel {

// One installed printer as the application sees it.
struct PrinterInfo {
    QString id;
    QString name;
    bool isDefault = false;

    friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
};

enum class PrintOutcome {
    printed,        // the printer was found and the service took the job (it may still fail)
    printerMissing, // no printer has that identifier; nothing was sent
    failed,         // the printer was found but the service did not take the job
};

// A job handed to the printer: the outcome, and the scheduler's job id when it took it.
struct Submission {
    PrintOutcome outcome = PrintOutcome::failed;
    std::optional<int> jobId;

    bool operator==(const Submission&) const = default;
};

// The printers the application can print on. Used from the event loop; errors of the
// printing service propagate to the caller unchanged.
class FaxPrinter {
public:
    virtual ~FaxPrinter() = default;
    virtual QCoro::Task<QList<PrinterInfo>> listPrinters() = 0;
    // The printer's state as the scheduler reports it; `found` false when it is not installed.
    virtual QCoro::Task<PrinterStatus> printerStatus(QString printerId) = 0;
    virtual QCoro::Task<Submission> printPdf(QString printerId, PdfDocument pdf,
                                             QString jobName) = 0;
    // Where a job sent by printPdf is now.
    virtual QCoro::Task<JobStatus> jobStatus(int jobId) = 0;
    // printPdf with the user's job options; an adapter without options prints as printPdf.
    virtual QCoro::Task<Submission> printPdfWithOptions(QString printerId, PdfDocument pdf,
                                                        QString jobName, JobOptions options) {
        (void)options;
        return printPdf(std::move(printerId), std::move(pdf), std::move(jobName));
    }
    // What the printer offers of the job options.
    virtual QCoro::Task<JobChoices> jobChoices(QString printerId) {
        (void)printerId;
        co_return JobChoices{};
    }
    // The scheduler's next notifications, as PrintingService::nextChanges; this default has
    // none and raises NotificationsUnsupported, so the caller polls. The task it returns must
    // not need the adapter: the caller does not keep it alive while the task waits.
    virtual QCoro::Task<SchedulerChanges> nextChanges();
};

// FaxPrinter over the platform printing service. Holds the service without owning it and
// keeps no state: every call starts from a fresh listing.
class PrintingPackagePrinter : public FaxPrinter {
public:
    explicit PrintingPackagePrinter(PrintingService& service);

    QCoro::Task<QList<PrinterInfo>> listPrinters() override;
    QCoro::Task<PrinterStatus> printerStatus(QString printerId) override;
    QCoro::Task<Submission> printPdf(QString printerId, PdfDocument pdf, QString jobName) override;
    QCoro::Task<JobStatus> jobStatus(int jobId) override;
    QCoro::Task<Submission> printPdfWithOptions(QString printerId, PdfDocument pdf, QString jobName,
                                                JobOptions options) override;
    QCoro::Task<JobChoices> jobChoices(QString printerId) override;
    QCoro::Task<SchedulerChanges> nextChanges() override;

private:
    PrintingService& _service;
};

} // namespace quorvel
