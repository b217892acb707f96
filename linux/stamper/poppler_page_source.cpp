#include "poppler_page_source.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// Linux 6.1; the C library's headers may not name it yet.
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace quorvel {

namespace {

// poppler allocates each page's bitmap, its alpha plane and the copy it returns afresh, and we
// copy once more: about 15 MB for a grey Letter page at 200 dpi. Touched for the first time,
// that memory costs a page fault per 4 KiB, which on a virtual machine takes about as long as
// rendering the page; transparent huge pages take one per 2 MiB. Asked for once per render
// thread, on a block freed at once at the top of the thread's malloc arena, where the page
// buffers then come from (main.cpp keeps blocks of this size in the heap, not mapped apart).
void adviseHugePagesForThisThread() {
    constexpr std::size_t size = std::size_t(24) << 20;
    constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;
    void* block = std::malloc(size);
    if (!block) return;
    // Rounded outwards: the huge pages the block shares with its neighbours hold page buffers
    // too. The advice changes nothing for memory in use, and without huge pages nothing at all.
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t start = address & ~(hugePage - 1);
    const std::uintptr_t end = (address + size + hugePage - 1) & ~(hugePage - 1);
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    // The first of them already holds small allocations in 4 KiB pages, and a huge page only
    // replaces them when asked to; buffers placed there would fault page by page otherwise.
    ::madvise(reinterpret_cast<void*>(start), hugePage, MADV_COLLAPSE);
    std::free(block);
}

thread_local int popplerErrors = 0;

void countPopplerError(const std::string&, void*) {
    ++popplerErrors;
}

} // namespace

void countPopplerErrors() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(countPopplerError, nullptr); });
}

bool rendersCleanly(const QByteArray& pdf, double dpi) {
    countPopplerErrors();
    const int before = popplerErrors;
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), int(pdf.size())));
    if (!document || document->is_locked() || document->pages() != 1) return false;
    const std::unique_ptr<poppler::page> page(document->create_page(0));
    if (!page) return false;
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    return image.is_valid() && popplerErrors == before;
}

bool pdfOpensCleanly(const std::string& path) {
    countPopplerErrors();
    const int before = popplerErrors;
    const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
    if (!document || document->is_locked() || document->pages() <= 0) return false;
    for (int k = 0; k < document->pages(); ++k) {
        const std::unique_ptr<poppler::page> page(document->create_page(k));
        if (!page || page->page_rect(poppler::crop_box).width() <= 0) return false;
    }
    return popplerErrors == before;
}

PopplerPageSource::PopplerPageSource(std::shared_ptr<const QByteArray> pdf)
    : _pdf(std::move(pdf)) {
    if (_pdf->size() > INT_MAX) throw Error(QStringLiteral("The PDF document is too large."));
    _document.reset(poppler::document::load_from_raw_data(_pdf->constData(), int(_pdf->size())));
    if (!_document) throw Error(QStringLiteral("The PDF document could not be read."));
    if (_document->is_locked())
        throw Error(QStringLiteral("The PDF document is password-protected."));
}

PopplerPageSource::~PopplerPageSource() = default;

std::optional<std::pair<int, int>> PopplerPageSource::bandedSize(int index, double dpi) {
    const std::unique_ptr<poppler::page> page(_document->create_page(index));
    if (!page || !std::isfinite(dpi) || dpi <= 0) return std::nullopt;
    // As the renderer sizes its bitmap: the crop box at dpi, rounded, turned with the page.
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    const double width = std::floor(box.width() * dpi / 72.0 + 0.5);
    const double height = std::floor(box.height() * dpi / 72.0 + 0.5);
    if (!(width >= 1 && height >= 1 && width * height <= double(maxPagePixels)))
        return std::nullopt; // render() says why
    const auto turned = page->orientation();
    if (turned == poppler::page::landscape || turned == poppler::page::seascape)
        return std::pair(int(height), int(width));
    return std::pair(int(width), int(height));
}

void PopplerPageSource::renderBands(int index, double dpi, qint64 bandPixels, const RowSink& sink) {
    const auto size = bandedSize(index, dpi);
    const std::unique_ptr<poppler::page> page(_document->create_page(index));
    if (!size || !page)
        throw Error(
            QStringLiteral("Page %1 of the PDF document could not be read.").arg(index + 1));
    if (!_heapAdvised) {
        adviseHugePagesForThisThread();
        _heapAdvised = true;
    }
    const auto [width, height] = *size;
    const int bandRows = int(std::clamp<qint64>(bandPixels / width, 1, height));
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hints(poppler::page_renderer::antialiasing |
                              poppler::page_renderer::text_antialiasing);
    for (int top = 0; top < height; top += bandRows) {
        const int rows = std::min(bandRows, height - top);
        const poppler::image band = renderer.render_page(page.get(), dpi, dpi, 0, top, width, rows);
        if (!band.is_valid() || band.format() != poppler::image::format_gray8 ||
            band.width() != width || band.height() != rows)
            throw Error(QStringLiteral("Page %1 of the PDF document could not be rendered.")
                            .arg(index + 1));
        sink(reinterpret_cast<const std::uint8_t*>(band.const_data()), width, rows,
             band.bytes_per_row());
    }
}

int PopplerPageSource::pageCount() {
    return _document->pages();
}

PageImage PopplerPageSource::render(int index, double dpi) {
    if (!std::isfinite(dpi) || dpi <= 0)
        throw Error(QStringLiteral("The resolution %1 dpi cannot be rendered.").arg(dpi));
    if (!_heapAdvised) {
        adviseHugePagesForThisThread();
        _heapAdvised = true;
    }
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
