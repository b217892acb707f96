#pragma once

#include "printing/printing_service.h"

#include <QList>

#include <memory>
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

    // Rasterizing: the pages of every document opened
    QList<PageImage> pages;
    std::optional<QString> openError;
    std::optional<int> failingPage;
    QList<QByteArray> opened;
    QList<int> pageRequests;
    QList<double> requestedDpi;
    QList<PixelFormat> requestedFormats;

    QCoro::Task<QList<ServicePrinter>> printers() override {
        ++listings;
        if (listingError) throw PrintingServiceError(*listingError);
        // A copy: QCoro 0.8 moves from an lvalue named in co_return.
        co_return QList<ServicePrinter>(installed);
    }

    QCoro::Task<bool> printPdf(QString printerId, QByteArray pdf, QString jobName) override {
        if (printError) throw PrintingServiceError(*printError);
        jobs.append(Job{printerId, pdf, jobName});
        co_return acceptJobs;
    }

    QCoro::Task<std::shared_ptr<RasterDocument>> openDocument(QByteArray pdf) override {
        opened.append(pdf);
        if (openError) throw PrintingServiceError(*openError);
        co_return std::make_shared<Document>(*this);
    }

private:
    class Document : public RasterDocument {
    public:
        explicit Document(FakePrintingService& service)
            : _service(service) {}
        // Always answers with the scripted RGBA pages, as a service without a grey path would.
        QCoro::Task<std::optional<PageImage>> renderPage(int index, double dpi,
                                                         PixelFormat format) override {
            _service.pageRequests.append(index);
            _service.requestedFormats.append(format);
            _service.requestedDpi.append(dpi);
            if (_service.failingPage == index)
                throw PrintingServiceError(QStringLiteral("page %1 cannot be rendered").arg(index));
            if (index < 0 || index >= _service.pages.size()) co_return std::nullopt;
            co_return _service.pages.at(index);
        }

    private:
        FakePrintingService& _service;
    };
};

} // namespace quorvel::test
