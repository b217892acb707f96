#pragma once

#include "printing/printing_service.h"

#include <QList>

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

    QCoro::Task<bool> printPdf(QString printerId, PdfDocument pdf, QString jobName) override {
        if (printError) throw PrintingServiceError(*printError);
        jobs.append(Job{printerId, pdf.toBytes(), jobName});
        co_return acceptJobs;
    }
};

} // namespace quorvel::test
