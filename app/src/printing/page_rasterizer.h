#pragma once

#include <QByteArray>

#include <qcoro/qcoroasyncgenerator.h>

namespace quorvel {

// One rendered page: 8-bit RGBA, 4 bytes per pixel in the order red, green, blue, alpha,
// rows top to bottom without padding; pixels.size() == width * height * 4.
struct PageImage {
    int width = 0;
    int height = 0;
    QByteArray pixels;
};

// Renders the pages of a PDF one at a time. The sequence is lazy: a page is rendered only
// when the consumer asks for it, and abandoning the sequence renders no further pages.
// An unreadable document ends the sequence with an error.
class PageRasterizer {
public:
    virtual ~PageRasterizer() = default;
    virtual QCoro::AsyncGenerator<PageImage> rasterize(QByteArray pdf, double dpi) = 0;
};

} // namespace quorvel
