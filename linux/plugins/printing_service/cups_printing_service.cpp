#include "printing_service/cups_printing_service.h"

#include "common/off_loop.h"

#include <QScopeGuard>

#include <cups/cups.h>
#include <malloc.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <type_traits>

namespace quorvel {

namespace {

using namespace Qt::StringLiterals;

// ---- CUPS ----

bool schedulerUnreachable() {
    return cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
}

PrintingServiceError schedulerError() {
    // libcups' own text here is an errno string ("Bad file descriptor") that tells a user
    // nothing; what helps is knowing which service to start.
    return PrintingServiceError(
        u"The printing system is not available. Check that the CUPS service (cupsd) is running."_s);
}

QList<ServicePrinter> listDestinations() {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    const auto release = qScopeGuard([&] { cupsFreeDests(count, dests); });
    // No destination at all is also how libcups reports a scheduler it cannot reach.
    if (count == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING &&
        cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
        throw schedulerError();

    QList<ServicePrinter> printers;
    printers.reserve(count);
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& dest = dests[i];
        QString id = QString::fromUtf8(dest.name);
        if (dest.instance) id += u'/' + QString::fromUtf8(dest.instance);
        const char* info = cupsGetOption("printer-info", dest.num_options, dest.options);
        const QString name = info && *info ? QString::fromUtf8(info) : id;
        printers.append(ServicePrinter{id, name, dest.is_default != 0});
    }
    return printers;
}

bool submitPdf(const QString& printerId, const QByteArray& pdf, const QByteArray& title) {
    const qsizetype slash = printerId.indexOf(u'/');
    const QByteArray name = printerId.left(slash).toUtf8();
    const QByteArray instance = slash < 0 ? QByteArray() : printerId.mid(slash + 1).toUtf8();

    // Looked up first: a job for a missing queue fails with a misleading internal error.
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.constData(),
                                         instance.isEmpty() ? nullptr : instance.constData());
    if (!dest) {
        // An unreachable scheduler looks like a missing queue here; a trivial request tells.
        ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/"));
        if (schedulerUnreachable()) throw schedulerError();
        return false;
    }
    const auto releaseDest = qScopeGuard([&] { cupsFreeDests(1, dest); });
    // CUPS matches queue names ignoring case; the identifier must match exactly.
    if (name != dest->name || instance != QByteArray(dest->instance ? dest->instance : ""))
        return false;

    // The destination's options carry the queue's (and the instance's) own settings, as lp
    // passes them.
    int optionCount = 0;
    cups_option_t* options = nullptr;
    const auto releaseOptions = qScopeGuard([&] { cupsFreeOptions(optionCount, options); });
    for (int i = 0; i < dest->num_options; ++i)
        optionCount =
            cupsAddOption(dest->options[i].name, dest->options[i].value, optionCount, &options);

    const int job =
        cupsCreateJob(CUPS_HTTP_DEFAULT, dest->name, title.constData(), optionCount, options);
    if (job == 0) {
        if (schedulerUnreachable()) throw schedulerError();
        return false; // e.g. the queue rejects jobs
    }
    const auto cancel = [&] { cupsCancelJob2(CUPS_HTTP_DEFAULT, dest->name, job, 0); };
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, dest->name, job, title.constData(), CUPS_FORMAT_PDF,
                          1) != HTTP_STATUS_CONTINUE) {
        cancel();
        return false;
    }
    bool sent = true;
    constexpr qsizetype chunk = 64 * 1024;
    for (qsizetype offset = 0; sent && offset < pdf.size(); offset += chunk) {
        const size_t length = size_t(std::min(chunk, pdf.size() - offset));
        sent = cupsWriteRequestData(CUPS_HTTP_DEFAULT, pdf.constData() + offset, length) ==
               HTTP_STATUS_CONTINUE;
    }
    const ipp_status_t finished = cupsFinishDocument(CUPS_HTTP_DEFAULT, dest->name);
    if (!sent || finished > IPP_STATUS_OK_CONFLICTING) {
        // A job with half a document must not print.
        cancel();
        return false;
    }
    return true;
}

// ---- poppler ----

struct LoadedPdf {
    QByteArray bytes; // poppler reads these in place
    std::unique_ptr<poppler::document> document;
    std::mutex renderLock; // a poppler document renders on one thread at a time
};

std::shared_ptr<LoadedPdf> loadPdf(QByteArray bytes) {
    auto pdf = std::make_shared<LoadedPdf>();
    pdf->bytes = std::move(bytes);
    if (pdf->bytes.size() > INT_MAX)
        throw PrintingServiceError(u"The PDF document is too large."_s);
    pdf->document.reset(
        poppler::document::load_from_raw_data(pdf->bytes.constData(), int(pdf->bytes.size())));
    if (!pdf->document) throw PrintingServiceError(u"The PDF document could not be read."_s);
    if (pdf->document->is_locked())
        throw PrintingServiceError(u"The PDF document is password-protected."_s);
    return pdf;
}

// poppler's argb32 is one native 32-bit 0xAARRGGBB word per pixel.
PageImage toRgba(const poppler::image& image) {
    const int width = image.width();
    const int height = image.height();
    const int stride = image.bytes_per_row();
    PageImage page{width, height, QByteArray(qsizetype(width) * height * 4, Qt::Uninitialized)};
    const char* source = image.const_data();
    char* target = page.pixels.data();
    for (int y = 0; y < height; ++y) {
        const char* row = source + qsizetype(y) * stride;
        char* out = target + qsizetype(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            uint32_t argb;
            std::memcpy(&argb, row + x * 4, 4);
            uint32_t rgba;
            if constexpr (std::endian::native == std::endian::little)
                rgba = (argb & 0xff00ff00u) | ((argb >> 16) & 0xffu) | ((argb & 0xffu) << 16);
            else
                rgba = (argb << 8) | (argb >> 24);
            std::memcpy(out + x * 4, &rgba, 4);
        }
    }
    return page;
}

// gray8 rows are padded to four bytes.
PageImage toGrey(const poppler::image& image) {
    const int width = image.width();
    const int height = image.height();
    const int stride = image.bytes_per_row();
    PageImage page{width, height, QByteArray(qsizetype(width) * height, Qt::Uninitialized),
                   PixelFormat::grey};
    const char* source = image.const_data();
    char* target = page.pixels.data();
    for (int y = 0; y < height; ++y)
        std::memcpy(target + qsizetype(y) * width, source + qsizetype(y) * stride, width);
    return page;
}

std::optional<PageImage> renderPage(LoadedPdf& pdf, int index, double dpi, PixelFormat format) {
    if (!std::isfinite(dpi) || dpi <= 0)
        throw PrintingServiceError(u"The resolution %1 dpi cannot be rendered."_s.arg(dpi));
    const std::lock_guard lock(pdf.renderLock);
    if (index < 0 || index >= pdf.document->pages()) return std::nullopt;
    const std::unique_ptr<poppler::page> page(pdf.document->create_page(index));
    if (!page)
        throw PrintingServiceError(
            u"Page %1 of the PDF document could not be read."_s.arg(index + 1));

    // The renderer allocates the whole page at once: refuse absurd sizes before it does.
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    const double width = std::ceil(box.width() * dpi / 72.0);
    const double height = std::ceil(box.height() * dpi / 72.0);
    if (!(width * height <= double(CupsPrintingService::maxPagePixels)))
        throw PrintingServiceError(
            u"Page %1 of the PDF document is too large to rasterize."_s.arg(index + 1));

    // Grey is rendered as such: a quarter of the memory, and no colour pass to convert.
    const poppler::image::format_enum wanted =
        format == PixelFormat::grey ? poppler::image::format_gray8 : poppler::image::format_argb32;
    poppler::page_renderer renderer;
    renderer.set_image_format(wanted);
    renderer.set_render_hints(poppler::page_renderer::antialiasing |
                              poppler::page_renderer::text_antialiasing);
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid() || image.format() != wanted || image.width() <= 0 || image.height() <= 0)
        throw PrintingServiceError(
            u"Page %1 of the PDF document could not be rendered."_s.arg(index + 1));
    return format == PixelFormat::grey ? toGrey(image) : toRgba(image);
}

class PopplerRasterDocument : public RasterDocument {
public:
    PopplerRasterDocument(std::shared_ptr<LoadedPdf> pdf, std::shared_ptr<QThreadPool> threads)
        : _pdf(std::move(pdf))
        , _threads(std::move(threads)) {}

    QCoro::Task<std::optional<PageImage>> renderPage(int index, double dpi,
                                                     PixelFormat format) override {
        return runOffLoop([pdf = _pdf, index, dpi,
                           format] { return quorvel::renderPage(*pdf, index, dpi, format); },
                          _threads.get());
    }

private:
    std::shared_ptr<LoadedPdf> _pdf;
    std::shared_ptr<QThreadPool> _threads;
};

void ignorePopplerMessage(const std::string&, void*) {}

} // namespace

CupsPrintingService::CupsPrintingService()
    : _cupsThread(std::make_unique<QThreadPool>())
    , _renderThreads(std::make_shared<QThreadPool>()) {
    _cupsThread->setMaxThreadCount(1);
    // A damaged fax would otherwise fill stderr with parser complaints.
    poppler::set_debug_error_function(ignorePopplerMessage, nullptr);
    // poppler allocates every page's buffer afresh (about 15 MB for Letter at 200 dpi); with
    // glibc's default thresholds each one is mapped, faulted in and unmapped again. Served from
    // the heap and kept there, the next page reuses the same memory.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

CupsPrintingService::~CupsPrintingService() = default;

QCoro::Task<QList<ServicePrinter>> CupsPrintingService::printers() {
    return runOffLoop([] { return listDestinations(); }, _cupsThread.get());
}

QCoro::Task<bool> CupsPrintingService::printPdf(QString printerId, QByteArray pdf,
                                                QString jobName) {
    return runOffLoop([printerId = std::move(printerId), pdf = std::move(pdf),
                       title = jobName.toUtf8()] { return submitPdf(printerId, pdf, title); },
                      _cupsThread.get());
}

QCoro::Task<std::shared_ptr<RasterDocument>> CupsPrintingService::openDocument(QByteArray pdf) {
    // Held locally: the service may be gone when the load completes.
    std::shared_ptr<QThreadPool> threads = _renderThreads;
    std::shared_ptr<LoadedPdf> loaded =
        co_await runOffLoop([pdf = std::move(pdf)] { return loadPdf(pdf); }, threads.get());
    co_return std::make_shared<PopplerRasterDocument>(std::move(loaded), std::move(threads));
}

} // namespace quorvel
