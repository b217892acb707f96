#pragma once

#include "printing/printing_service.h"

#include <QThreadPool>

#include <chrono>
#include <memory>

namespace quorvel::cups {
struct Watch;
}

namespace quorvel {

// How long a call waits for the scheduler: to connect, and for each reply or each piece of
// a job it sends. A stalled scheduler ends the call with an error after these.
struct CupsDeadlines {
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    std::chrono::milliseconds reply = std::chrono::seconds(30);
};

// PrintingService over the CUPS scheduler the environment names (CUPS_SERVER, client.conf).
// Owned by the host and used from its event loop; every libcups call runs on the service's
// own worker thread and completes as an event on the loop. libcups never asks for a password.
// An unreachable or stalled scheduler raises PrintingServiceError.
class CupsPrintingService : public PrintingService {
public:
    explicit CupsPrintingService(CupsDeadlines deadlines = {});
    ~CupsPrintingService() override;

    QCoro::Task<QList<ServicePrinter>> printers() override;
    QCoro::Task<std::optional<int>> printPdf(QString printerId, PdfDocument pdf,
                                             QString jobName) override;
    QCoro::Task<JobStatus> jobStatus(int jobId) override;
    QCoro::Task<PrinterStatus> printerStatus(QString printerId) override;
    QCoro::Task<std::optional<int>> printPdfWithOptions(QString printerId, PdfDocument pdf,
                                                        QString jobName,
                                                        JobOptions options) override;
    QCoro::Task<JobChoices> jobChoices(QString printerId) override;
    // Through an IPP subscription (pull method ippget) to every printer's and job's events,
    // renewed while it is used and cancelled with the service. The scheduler answers
    // Get-Notifications at once (cupsd ignores notify-wait), so it is asked again each
    // `watchEvery` on a thread of its own, never holding up the other calls.
    QCoro::Task<SchedulerChanges> nextChanges() override;

    static constexpr std::chrono::milliseconds watchEvery{1000};

private:
    // libcups keeps per-thread state (last error, password callback): one thread for all calls.
    std::unique_ptr<QThreadPool> _cupsThread;
    CupsDeadlines _deadlines;
    // The notifications' subscription, asked on its own thread.
    std::unique_ptr<QThreadPool> _watchThread;
    std::shared_ptr<cups::Watch> _watch;
};

} // namespace quorvel
