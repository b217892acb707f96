#pragma once

#include "printing/page_rasterizer.h"
#include "printing/printing_service.h"

namespace quorvel {

// PageRasterizer over the platform printing service: asks for page 0, 1, 2, … until the
// service has no such page. Holds the service without owning it; keeps no state.
class PrintingRasterizer : public PageRasterizer {
public:
    explicit PrintingRasterizer(PrintingService& service);

    QCoro::AsyncGenerator<PageImage> rasterize(QByteArray pdf, double dpi,
                                               PixelFormat format) override;

private:
    PrintingService& _service;
};

} // namespace quorvel
