#include "printing/printing_rasterizer.h"

namespace quorvel {

PrintingRasterizer::PrintingRasterizer(PrintingService& service)
    : _service(service) {}

QCoro::AsyncGenerator<PageImage> PrintingRasterizer::rasterize(QByteArray pdf, double dpi,
                                                               PixelFormat format) {
    // The page count is never asked for: the end shows as one page too many. A consumer that
    // drops the sequence destroys this frame at the co_yield, so no further page is requested.
    const std::shared_ptr<RasterDocument> document = co_await _service.openDocument(std::move(pdf));
    for (int index = 0;; ++index) {
        std::optional<PageImage> page = co_await document->renderPage(index, dpi, format);
        if (!page) co_return;
        co_yield std::move(*page);
    }
}

} // namespace quorvel
