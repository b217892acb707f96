#pragma once

#include "printing/printing_service.h"

#include <QThreadPool>

#include <memory>

namespace quorvel {

// PrintingService over the CUPS scheduler the environment names (CUPS_SERVER, client.conf),
// rasterizing with poppler. Owned by the host and used from its event loop; every libcups and
// poppler call runs on the service's own worker threads and completes as an event on the loop.
// An unreachable scheduler, an unreadable or locked document and a page over the pixel budget
// raise PrintingServiceError.
class CupsPrintingService : public PrintingService {
public:
    // A page is refused before rendering when it would take more pixels than this at the
    // requested resolution (a Legal page at 200 dpi takes 4.76 million).
    static constexpr qint64 maxPagePixels = 50'000'000;

    CupsPrintingService();
    ~CupsPrintingService() override;

    QCoro::Task<QList<ServicePrinter>> printers() override;
    QCoro::Task<bool> printPdf(QString printerId, QByteArray pdf, QString jobName) override;
    QCoro::Task<std::shared_ptr<RasterDocument>> openDocument(QByteArray pdf) override;

private:
    // libcups keeps its connection per thread: one thread keeps reusing it.
    std::unique_ptr<QThreadPool> _cupsThread;
    // Shared with open documents, which may outlive the service.
    std::shared_ptr<QThreadPool> _renderThreads;
};

} // namespace quorvel
