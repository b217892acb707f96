#pragma once

#include "printing/printing_service.h"

#include <QHash>
#include <QList>

#include <algorithm>
#include <optional>

namespace quorvel::test {

// A scripted printing service that records what it was asked. Set the fields, run the code
// under test, then read the records.
class FakePrintingService : public PrintingService {
public:
    struct Job {
        QString printerId;
        QByteArray pdf;
        QString jobName;
    };

    // Listing
    QList<ServicePrinter> installed;
    std::optional<QString> listingError;
    int listings = 0;

    // Printing
    bool acceptJobs = true;
    std::optional<QString> printError;
    QList<Job> jobs;

    QCoro::Task<QList<ServicePrinter>> printers() override {
        ++listings;
        if (listingError) throw PrintingServiceError(*listingError);
        // A copy: QCoro 0.8 moves from an lvalue named in co_return.
        co_return QList<ServicePrinter>(installed);
    }

    // Job and printer states
    QHash<int, JobStatus> jobStates;
    QHash<QString, PrinterStatus> printerStates;

    QCoro::Task<std::optional<int>> printPdf(QString printerId, PdfDocument pdf,
                                             QString jobName) override {
        if (printError) throw PrintingServiceError(*printError);
        jobs.append(Job{printerId, pdf.toBytes(), jobName});
        if (!acceptJobs) co_return std::nullopt;
        co_return int(jobs.size());
    }

    QCoro::Task<JobStatus> jobStatus(int jobId) override {
        co_return jobStates.value(jobId, JobStatus{.state = JobState::completed});
    }

    // Counted as a listing: the scheduler looks the printer up the same way.
    QCoro::Task<PrinterStatus> printerStatus(QString printerId) override {
        ++listings;
        if (listingError) throw PrintingServiceError(*listingError);
        if (printerStates.contains(printerId)) co_return printerStates.value(printerId);
        const bool found = std::any_of(installed.cbegin(), installed.cend(),
                                       [&](const ServicePrinter& p) { return p.id == printerId; });
        co_return PrinterStatus{.found = found};
    }
};

} // namespace quorvel::test
