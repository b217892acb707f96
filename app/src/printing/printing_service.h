#pragma once

#include "common/error.h"
#include "printing/page_rasterizer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quorvel {

// The printing service itself failed (no print system reachable, a document it cannot
// rasterize); its message says what went wrong.
class PrintingServiceError : public Error {
public:
    using Error::Error;
};

// One printer as the printing service reports it.
struct ServicePrinter {
    QString id;   // the service's identifier, matched exactly
    QString name; // display name
    bool isDefault = false;
};

// A PDF document loaded once by the service and rendered one page per request.
// Owned by the caller; requests are awaited on the event loop one at a time.
class RasterDocument {
public:
    virtual ~RasterDocument() = default;
    // Page `index` (zero-based) at `dpi` in `format`; nullopt when the document has no such
    // page. Throws PrintingServiceError when the page cannot be rendered (e.g. over the pixel
    // budget).
    virtual QCoro::Task<std::optional<PageImage>> renderPage(int index, double dpi,
                                                             PixelFormat format) = 0;
};

// The platform printing plug-in. Owned by the host, used from the event loop only; its
// blocking work runs off that thread. Failures of the service raise PrintingServiceError.
class PrintingService {
public:
    virtual ~PrintingService() = default;
    // Every printer the service knows, in the service's order.
    virtual QCoro::Task<QList<ServicePrinter>> printers() = 0;
    // Prints `pdf` on the printer with exactly this identifier under `jobName`, without a
    // dialog and with the printer's own settings. True when the service accepted the whole
    // document; false when it refused it, the transfer broke or the printer is gone.
    virtual QCoro::Task<bool> printPdf(QString printerId, QByteArray pdf, QString jobName) = 0;
    // Loads `pdf` for rasterizing; throws PrintingServiceError on unreadable or locked input.
    virtual QCoro::Task<std::shared_ptr<RasterDocument>> openDocument(QByteArray pdf) = 0;
};

} // namespace quorvel
