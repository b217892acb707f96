#include "poppler_page_source.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace quorvel {

PopplerPageSource::PopplerPageSource(std::shared_ptr<const QByteArray> pdf)
    : _pdf(std::move(pdf)) {
    if (_pdf->size() > INT_MAX) throw Error(QStringLiteral("The PDF document is too large."));
    _document.reset(poppler::document::load_from_raw_data(_pdf->constData(), int(_pdf->size())));
    if (!_document) throw Error(QStringLiteral("The PDF document could not be read."));
    if (_document->is_locked())
        throw Error(QStringLiteral("The PDF document is password-protected."));
}

PopplerPageSource::~PopplerPageSource() = default;

int PopplerPageSource::pageCount() {
    return _document->pages();
}

PageImage PopplerPageSource::render(int index, double dpi) {
    if (!std::isfinite(dpi) || dpi <= 0)
        throw Error(QStringLiteral("The resolution %1 dpi cannot be rendered.").arg(dpi));
    const std::unique_ptr<poppler::page> page(_document->create_page(index));
    if (!page)
        throw Error(
            QStringLiteral("Page %1 of the PDF document could not be read.").arg(index + 1));

    // The renderer allocates the whole page at once: refuse absurd sizes before it does.
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    const double width = std::ceil(box.width() * dpi / 72.0);
    const double height = std::ceil(box.height() * dpi / 72.0);
    if (!(width * height <= double(maxPagePixels)))
        throw Error(QStringLiteral("Page %1 of the PDF document is too large to rasterize.")
                        .arg(index + 1));

    // Grey is rendered as such: a quarter of the memory, and no colour pass to convert.
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hints(poppler::page_renderer::antialiasing |
                              poppler::page_renderer::text_antialiasing);
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid() || image.format() != poppler::image::format_gray8 || image.width() <= 0 ||
        image.height() <= 0)
        throw Error(
            QStringLiteral("Page %1 of the PDF document could not be rendered.").arg(index + 1));

    // gray8 rows are padded to four bytes.
    const int stride = image.bytes_per_row();
    PageImage out{image.width(), image.height(),
                  QByteArray(qsizetype(image.width()) * image.height(), Qt::Uninitialized),
                  PixelFormat::grey};
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + qsizetype(y) * out.width,
                    image.const_data() + qsizetype(y) * stride, std::size_t(out.width));
    return out;
}

} // namespace quorvel
