#include "printing/page_stamp.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QtConcurrent/QtConcurrentRun>

#include <hpdf.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace quorvel {

namespace {

// Height of the free band under the image, and where the footer's baseline sits in it.
constexpr double bandHeight = 16.0;
constexpr double footerBaseline = 5.5;
constexpr double footerFontSize = 7.0;
constexpr int jpegQuality = 85;

struct EncodedPage {
    int width = 0;
    int height = 0;
    QByteArray jpeg;
};

// Runs `work` on the thread pool and hands its result, or the exception it threw with its
// type intact, back to the awaiting coroutine on the loop.
template <typename Work> auto onWorker(Work work) -> QCoro::Task<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
    };
    Outcome outcome = co_await QtConcurrent::run([work = std::move(work)]() mutable {
        Outcome o;
        try {
            o.value = work();
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    });
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

// Luminance tables scaled by 1000, so that the truncated grey value is exact integer
// arithmetic: floor(0.299 R + 0.587 G + 0.114 B) == (299 R + 587 G + 114 B) / 1000.
struct LumaTables {
    std::array<std::uint32_t, 256> r{}, g{}, b{};
    LumaTables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            r[i] = 299 * i;
            g[i] = 587 * i;
            b[i] = 114 * i;
        }
    }
};
const LumaTables luma;

void checkImage(const PageImage& page) {
    if (page.width <= 0 || page.height <= 0 ||
        qint64(page.width) * page.height * 4 != page.pixels.size())
        throw Error(QStringLiteral("The page image is malformed"));
}

void toGrey(const PageImage& page, std::vector<std::uint8_t>& grey) {
    const auto count = std::size_t(page.width) * std::size_t(page.height);
    grey.resize(count);
    const auto* px = reinterpret_cast<const std::uint8_t*>(page.pixels.constData());
    std::uint8_t* out = grey.data();
    for (std::size_t i = 0; i < count; ++i, px += 4) {
        const std::uint32_t l = (luma.r[px[0]] + luma.g[px[1]] + luma.b[px[2]]) / 1000;
        const std::uint32_t v = l + 255 - px[3];
        out[i] = std::uint8_t(std::min<std::uint32_t>(v, 255));
    }
}

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

QByteArray encodeGrey(tjhandle tj, const std::uint8_t* grey, int width, int height) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, grey, width, 0, height, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY,
                               jpegQuality, 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
    if (rc != 0)
        throw Error(QStringLiteral("The page could not be encoded as JPEG: %1")
                        .arg(QString::fromUtf8(tjGetErrorStr2(tj))));
    return QByteArray(reinterpret_cast<const char*>(jpeg), qsizetype(size));
}

TjHandle newEncoder() {
    TjHandle tj(tjInitCompress());
    if (!tj) throw Error(QStringLiteral("The JPEG encoder could not be started"));
    return tj;
}

// libharu reports errors through a C callback; it only records them here, and the C++ side
// turns them into exceptions after the call has returned (never unwinding through C frames).
struct HaruErrors {
    HPDF_STATUS error = HPDF_OK;
    HPDF_STATUS detail = HPDF_OK;
};

void recordHaruError(HPDF_STATUS error, HPDF_STATUS detail, void* data) noexcept {
    auto* errors = static_cast<HaruErrors*>(data);
    if (errors->error == HPDF_OK) {
        errors->error = error;
        errors->detail = detail;
    }
}

[[noreturn]] void throwHaruError(const HaruErrors& errors) {
    throw Error(QStringLiteral("The stamped PDF could not be written (libharu error 0x%1, %2)")
                    .arg(QString::number(qulonglong(errors.error), 16).toUpper(),
                         QString::number(qulonglong(errors.detail))));
}

class HaruDoc {
public:
    HaruDoc()
        : _doc(HPDF_New(recordHaruError, &_errors)) {
        if (!_doc) throw Error(QStringLiteral("The PDF writer could not be started"));
    }
    ~HaruDoc() { HPDF_Free(_doc); }
    HaruDoc(const HaruDoc&) = delete;
    HaruDoc& operator=(const HaruDoc&) = delete;

    HPDF_Doc get() const { return _doc; }

    // Every call is checked twice: by its own result and by what the handler recorded.
    void check(HPDF_STATUS status) const {
        if (status != HPDF_OK || _errors.error != HPDF_OK) {
            HaruErrors errors = _errors;
            if (errors.error == HPDF_OK) errors.error = status;
            throwHaruError(errors);
        }
    }
    template <typename T> T check(T handle) const {
        if (!handle || _errors.error != HPDF_OK) {
            HaruErrors errors = _errors;
            if (errors.error == HPDF_OK)
                errors.error =
                    HPDF_GetError(_doc) != HPDF_OK ? HPDF_GetError(_doc) : HPDF_INVALID_OBJECT;
            throwHaruError(errors);
        }
        return handle;
    }

    QByteArray save() {
        check(HPDF_SaveToStream(_doc));
        const HPDF_UINT32 size = HPDF_GetStreamSize(_doc);
        QByteArray out(qsizetype(size), Qt::Uninitialized);
        HPDF_UINT32 total = 0;
        while (total < size) {
            HPDF_UINT32 chunk = size - total;
            const HPDF_STATUS rc =
                HPDF_ReadFromStream(_doc, reinterpret_cast<HPDF_BYTE*>(out.data()) + total, &chunk);
            total += chunk;
            if (rc == HPDF_STREAM_EOF || chunk == 0) break;
            check(rc);
        }
        if (total != size) throwHaruError(HaruErrors{HPDF_STREAM_EOF, total});
        return out;
    }

private:
    HaruErrors _errors;
    HPDF_Doc _doc;
};

// ShowText takes the font's encoding (WinAnsi, i.e. CP1252); the footer holds only ASCII and
// the middle dot, which CP1252 shares with Latin-1.
QByteArray toWinAnsi(const QString& text) {
    QByteArray out;
    out.reserve(text.size());
    for (const QChar c : text)
        out.append(c.unicode() < 0x80 || (c.unicode() >= 0xA0 && c.unicode() <= 0xFF)
                       ? char(c.unicode())
                       : '?');
    return out;
}

struct PageSize {
    double width;
    double height;
};

PageSize pageSize(const EncodedPage& page, double dpi, int number) {
    const PageSize size{double(qint64(page.width) * 72) / dpi,
                        double(qint64(page.height) * 72) / dpi};
    if (!(size.height > bandHeight) || size.width < HPDF_MIN_PAGE_WIDTH)
        throw Error(QStringLiteral("Page %1 is too small to stamp").arg(number));
    if (size.width > HPDF_MAX_PAGE_WIDTH || size.height > HPDF_MAX_PAGE_HEIGHT)
        throw Error(QStringLiteral("Page %1 is too large to stamp").arg(number));
    return size;
}

QByteArray writeStampedPdf(const std::vector<EncodedPage>& pages,
                           const std::vector<QByteArray>& footers, double dpi) {
    HaruDoc doc;
    HPDF_Font font = doc.check(HPDF_GetFont(doc.get(), "Helvetica", "WinAnsiEncoding"));
    for (std::size_t k = 0; k < pages.size(); ++k) {
        const EncodedPage& encoded = pages[k];
        const PageSize size = pageSize(encoded, dpi, int(k + 1));
        const double s = (size.height - bandHeight) / size.height;
        const double x = (size.width - size.width * s) / 2;

        HPDF_Page page = doc.check(HPDF_AddPage(doc.get()));
        doc.check(HPDF_Page_SetWidth(page, HPDF_REAL(size.width)));
        doc.check(HPDF_Page_SetHeight(page, HPDF_REAL(size.height)));
        HPDF_Image image = doc.check(HPDF_LoadJpegImageFromMem(
            doc.get(), reinterpret_cast<const HPDF_BYTE*>(encoded.jpeg.constData()),
            HPDF_UINT(encoded.jpeg.size())));
        // q, [W·s 0 0 H·s x 16] cm, Do, Q
        doc.check(HPDF_Page_DrawImage(page, image, HPDF_REAL(x), HPDF_REAL(bandHeight),
                                      HPDF_REAL(size.width * s), HPDF_REAL(size.height * s)));

        const QByteArray& text = footers[k];
        double textWidth = 0;
        if (!text.isEmpty()) {
            const HPDF_TextWidth tw = HPDF_Font_TextWidth(
                font, reinterpret_cast<const HPDF_BYTE*>(text.constData()), HPDF_UINT(text.size()));
            doc.check(HPDF_STATUS(HPDF_OK));
            textWidth = double(tw.width) / 1000.0 * footerFontSize;
        }
        doc.check(HPDF_Page_SetRGBFill(page, 107.0f / 255, 114.0f / 255, 128.0f / 255));
        doc.check(HPDF_Page_BeginText(page));
        doc.check(HPDF_Page_SetFontAndSize(page, font, HPDF_REAL(footerFontSize)));
        doc.check(HPDF_Page_MoveTextPos(page, HPDF_REAL((size.width - textWidth) / 2),
                                        HPDF_REAL(footerBaseline)));
        doc.check(HPDF_Page_ShowText(page, text.constData()));
        doc.check(HPDF_Page_EndText(page));
    }
    return doc.save();
}

} // namespace

TooManyPagesToStamp::TooManyPagesToStamp(int limit)
    : Error(QStringLiteral("More than %1 pages: printed without the stamp").arg(limit))
    , _limit(limit) {}

PageStamper::PageStamper(PageRasterizer& rasterizer, double dpi, int maxPages)
    : _rasterizer(rasterizer)
    , _dpi(dpi)
    , _maxPages(maxPages) {}

QCoro::Task<QByteArray> PageStamper::stamp(QByteArray pdf, std::optional<int> pageCount,
                                           std::optional<QString> fromNumber,
                                           std::optional<Instant> receivedAt) {
    if (pageCount && *pageCount > _maxPages) throw TooManyPagesToStamp(_maxPages);

    // Shared with the worker so that neither outlives the other's use of it.
    auto tj = std::make_shared<TjHandle>(newEncoder());
    auto grey = std::make_shared<std::vector<std::uint8_t>>();
    std::vector<EncodedPage> pages;
    {
        // Leaving this scope (by the page limit or an error) destroys the sequence, which
        // renders no further page.
        auto sequence = _rasterizer.rasterize(std::move(pdf), _dpi);
        for (auto it = co_await sequence.begin(); it != sequence.end(); co_await ++it) {
            if (int(pages.size()) >= _maxPages) throw TooManyPagesToStamp(_maxPages);
            PageImage image = std::move(*it);
            checkImage(image);
            const int number = int(pages.size()) + 1;
            EncodedPage encoded{image.width, image.height, {}};
            pageSize(encoded, _dpi, number);
            encoded.jpeg = co_await onWorker([tj, grey, image = std::move(image)]() mutable {
                const int width = image.width;
                const int height = image.height;
                toGrey(image, *grey);
                image = PageImage{}; // the raw pixels go as soon as the grey copy exists
                return encodeGrey(tj->get(), grey->data(), width, height);
            });
            pages.push_back(std::move(encoded));
        }
    }
    if (pages.empty()) throw Error(QStringLiteral("The fax has no pages"));

    std::vector<QByteArray> footers;
    footers.reserve(pages.size());
    const int total = int(pages.size());
    for (int k = 1; k <= total; ++k)
        footers.push_back(toWinAnsi(footerText(fromNumber, k, total, receivedAt)));

    co_return co_await onWorker([pages = std::move(pages), footers = std::move(footers),
                                 dpi = _dpi]() { return writeStampedPdf(pages, footers, dpi); });
}

QByteArray encodePageJpeg(const PageImage& page) {
    checkImage(page);
    std::vector<std::uint8_t> grey;
    toGrey(page, grey);
    TjHandle tj = newEncoder();
    return encodeGrey(tj.get(), grey.data(), page.width, page.height);
}

QString formatReceivedTime(Instant at) {
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    const QDate date = local.date();
    const QTime time = local.time();
    const int hour12 = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
    return QString::fromLatin1(months[date.month() - 1]) + u' ' + QString::number(date.day()) +
           QStringLiteral(", ") + QString::number(date.year()) + u' ' + QString::number(hour12) +
           u':' + QStringLiteral("%1").arg(time.minute(), 2, 10, QLatin1Char('0')) +
           (time.hour() >= 12 ? QStringLiteral(" PM") : QStringLiteral(" AM"));
}

std::optional<QString> formatFaxNumber(const std::optional<QString>& number) {
    if (!number) return std::nullopt;
    QString d;
    for (const QChar c : *number)
        if (c >= u'0' && c <= u'9') d.append(c);
    if (d.isEmpty()) return std::nullopt;
    const auto nanp = [](const QString& ten) {
        return QStringLiteral("+1 (") + ten.mid(0, 3) + QStringLiteral(") ") + ten.mid(3, 3) +
               u'-' + ten.mid(6, 4);
    };
    if (d.size() == 11 && d.startsWith(u'1')) return nanp(d.mid(1));
    if (d.size() == 10 && !number->trimmed().startsWith(u'+')) return nanp(d);
    return u'+' + d;
}

QString footerText(const std::optional<QString>& fromNumber, int page, int total,
                   std::optional<Instant> receivedAt) {
    static const QString separator = QStringLiteral(" \u00B7 ");
    const std::optional<QString> from = formatFaxNumber(fromNumber);
    QString text = from ? QStringLiteral("From ") + *from : QStringLiteral("From: unknown");
    if (receivedAt)
        text += separator + QStringLiteral("Received ") + formatReceivedTime(*receivedAt);
    text += separator + QStringLiteral("Page ") + QString::number(page) + QStringLiteral(" of ") +
            QString::number(total);
    return text;
}

} // namespace quorvel
