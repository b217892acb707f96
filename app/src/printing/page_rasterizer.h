#pragma once

#include <QByteArray>
#include <qcoro/qcoroasyncgenerator.h>

namespace quorvel {

// rgba: 4 bytes per pixel in the order red, green, blue, alpha.
// grey: 1 byte per pixel, the page's luminance over white paper (transparent is white).
enum class PixelFormat { rgba, grey };

// One rendered page, 8 bits per channel, rows top to bottom without padding;
// pixels.size() == width * height * (4 for rgba, 1 for grey).
struct PageImage {
    int width = 0;
    int height = 0;
    QByteArray pixels;
    PixelFormat format = PixelFormat::rgba;
};

// Renders the pages of a PDF one at a time. The sequence is lazy: a page is rendered only
// when the consumer asks for it, and abandoning the sequence renders no further pages.
// An unreadable document ends the sequence with an error. `format` is what the consumer
// would like; a rasterizer that cannot render it delivers rgba instead.
class PageRasterizer {
public:
    virtual ~PageRasterizer() = default;
    virtual QCoro::AsyncGenerator<PageImage> rasterize(QByteArray pdf, double dpi,
                                                       PixelFormat format) = 0;
};

} // namespace quorvel
