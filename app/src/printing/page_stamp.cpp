#include "printing/page_stamp.h"

#include "common/off_loop.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <hpdf.h>
#include <malloc.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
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
    const int bytesPerPixel = page.format == PixelFormat::grey ? 1 : 4;
    // Divided rather than multiplied: two int sizes times four can overflow 64 bits.
    if (page.width <= 0 || page.height <= 0 ||
        page.pixels.size() % (qint64(page.width) * bytesPerPixel) != 0 ||
        page.pixels.size() / (qint64(page.width) * bytesPerPixel) != page.height)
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

PageSize pageSize(int width, int height, double dpi, int number) {
    const PageSize size{double(qint64(width) * 72) / dpi, double(qint64(height) * 72) / dpi};
    if (!(size.height > bandHeight) || size.width < HPDF_MIN_PAGE_WIDTH)
        throw Error(QStringLiteral("Page %1 is too small to stamp").arg(number));
    if (size.width > HPDF_MAX_PAGE_WIDTH || size.height > HPDF_MAX_PAGE_HEIGHT)
        throw Error(QStringLiteral("Page %1 is too large to stamp").arg(number));
    return size;
}

// A file without a name on disk: the stamped PDF is written here rather than into libharu's
// memory stream, so the images and the serialized document are never in memory together.
// It vanishes when closed, also if the process dies.
class ScratchFile {
public:
    ScratchFile() {
        const QByteArray dir = QFile::encodeName(QDir::tempPath());
        if (::access("/proc/self/fd", X_OK) == 0)
            _fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (_fd < 0) {
            // No O_TMPFILE, or no /proc to name it by: a private named file, removed when done.
            _name = dir + "/quorvel-stamp-XXXXXX";
            _fd = ::mkostemp(_name.data(), O_CLOEXEC);
            if (_fd < 0) _name.clear();
        }
        if (_fd < 0)
            throw Error(QStringLiteral("The stamped PDF could not be written: no scratch file (%1)")
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    ~ScratchFile() {
        if (!_name.isEmpty()) ::unlink(_name.constData());
        ::close(_fd);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // A name the PDF writer can open; it reaches this very file.
    QByteArray path() const {
        return _name.isEmpty() ? "/proc/self/fd/" + QByteArray::number(_fd) : _name;
    }

    QByteArray readAll() const {
        struct stat st {};
        if (::fstat(_fd, &st) != 0) fail();
        QByteArray out(qsizetype(st.st_size), Qt::Uninitialized);
        qsizetype done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(_fd, out.data() + done, size_t(out.size() - done), done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail();
            done += n;
        }
        return out;
    }

private:
    [[noreturn]] static void fail() {
        throw Error(QStringLiteral("The stamped PDF could not be read back (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    int _fd = -1;
    QByteArray _name;
};

// The new document, built as the pages arrive: each page's JPEG goes into the writer (which
// keeps its own copy until saving) as soon as it is encoded, and the footers follow once the
// page total is known. Used by one thread at a time.
class StampedPdf {
public:
    explicit StampedPdf(double dpi)
        : _dpi(dpi)
        , _doc(HPDF_New(recordHaruError, &_errors)) {
        if (!_doc) throw Error(QStringLiteral("The PDF writer could not be started"));
        _font = check(HPDF_GetFont(_doc, "Helvetica", "WinAnsiEncoding"));
    }
    ~StampedPdf() { release(); }
    StampedPdf(const StampedPdf&) = delete;
    StampedPdf& operator=(const StampedPdf&) = delete;

    int pageCount() const { return int(_pages.size()); }

    // A page of the raster's size with the image drawn above the band: q, cm, Do, Q.
    void addPage(int width, int height, const QByteArray& jpeg) {
        const PageSize size = pageSize(width, height, _dpi, pageCount() + 1);
        const double s = (size.height - bandHeight) / size.height;
        const double x = (size.width - size.width * s) / 2;
        HPDF_Page page = check(HPDF_AddPage(_doc));
        check(HPDF_Page_SetWidth(page, HPDF_REAL(size.width)));
        check(HPDF_Page_SetHeight(page, HPDF_REAL(size.height)));
        HPDF_Image image = check(HPDF_LoadJpegImageFromMem(
            _doc, reinterpret_cast<const HPDF_BYTE*>(jpeg.constData()), HPDF_UINT(jpeg.size())));
        check(HPDF_Page_DrawImage(page, image, HPDF_REAL(x), HPDF_REAL(bandHeight),
                                  HPDF_REAL(size.width * s), HPDF_REAL(size.height * s)));
        _pages.push_back({page, size});
    }

    // One footer per page, in WinAnsi: rg, BT, Tf, Td, Tj, ET, centred on its Helvetica width.
    void addFooters(const std::vector<QByteArray>& footers) {
        for (std::size_t k = 0; k < _pages.size(); ++k) {
            const auto& [page, size] = _pages[k];
            const QByteArray& text = footers.at(k);
            double textWidth = 0;
            if (!text.isEmpty()) {
                const HPDF_TextWidth tw =
                    HPDF_Font_TextWidth(_font, reinterpret_cast<const HPDF_BYTE*>(text.constData()),
                                        HPDF_UINT(text.size()));
                check(HPDF_STATUS(HPDF_OK));
                textWidth = double(tw.width) / 1000.0 * footerFontSize;
            }
            check(HPDF_Page_SetRGBFill(page, 107.0f / 255, 114.0f / 255, 128.0f / 255));
            check(HPDF_Page_BeginText(page));
            check(HPDF_Page_SetFontAndSize(page, _font, HPDF_REAL(footerFontSize)));
            check(HPDF_Page_MoveTextPos(page, HPDF_REAL((size.width - textWidth) / 2),
                                        HPDF_REAL(footerBaseline)));
            check(HPDF_Page_ShowText(page, text.constData()));
            check(HPDF_Page_EndText(page));
        }
    }

    // Serializes the document and frees the writer; the object is spent afterwards.
    QByteArray save() {
        ScratchFile file;
        check(HPDF_SaveToFile(_doc, file.path().constData()));
        release();
        // The images' memory goes back to the system before the document is read in.
        malloc_trim(0);
        return file.readAll();
    }

private:
    struct Page {
        HPDF_Page page;
        PageSize size;
    };

    void release() {
        if (_doc) HPDF_Free(_doc);
        _doc = nullptr;
        _pages.clear();
    }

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

    double _dpi;
    HaruErrors _errors;
    HPDF_Doc _doc;
    HPDF_Font _font = nullptr;
    std::vector<Page> _pages;
};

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

    // Shared with the worker so that neither outlives the other's use of them.
    auto tj = std::make_shared<TjHandle>(newEncoder());
    auto grey = std::make_shared<std::vector<std::uint8_t>>();
    auto out = std::make_shared<StampedPdf>(_dpi);
    {
        // Leaving this scope (by the page limit or an error) destroys the sequence, which
        // renders no further page.
        auto sequence = _rasterizer.rasterize(std::move(pdf), _dpi, PixelFormat::grey);
        for (auto it = co_await sequence.begin(); it != sequence.end(); co_await ++it) {
            if (out->pageCount() >= _maxPages) throw TooManyPagesToStamp(_maxPages);
            PageImage image = std::move(*it);
            checkImage(image);
            pageSize(image.width, image.height, _dpi, out->pageCount() + 1);
            co_await runOffLoop([tj, grey, out, image = std::move(image)]() mutable {
                const int width = image.width;
                const int height = image.height;
                const std::uint8_t* pixels = nullptr;
                if (image.format == PixelFormat::grey) {
                    pixels = reinterpret_cast<const std::uint8_t*>(image.pixels.constData());
                } else {
                    toGrey(image, *grey);
                    image = PageImage{}; // the raw pixels go as soon as the grey copy exists
                    pixels = grey->data();
                }
                out->addPage(width, height, encodeGrey(tj->get(), pixels, width, height));
                return true;
            });
        }
    }
    if (out->pageCount() == 0) throw Error(QStringLiteral("The fax has no pages"));

    std::vector<QByteArray> footers;
    const int total = out->pageCount();
    for (int k = 1; k <= total; ++k)
        footers.push_back(toWinAnsi(footerText(fromNumber, k, total, receivedAt)));
    co_return co_await runOffLoop([out, footers = std::move(footers)] {
        out->addFooters(footers);
        return out->save();
    });
}

QByteArray encodePageJpeg(const PageImage& page) {
    checkImage(page);
    TjHandle tj = newEncoder();
    if (page.format == PixelFormat::grey)
        return encodeGrey(tj.get(), reinterpret_cast<const std::uint8_t*>(page.pixels.constData()),
                          page.width, page.height);
    std::vector<std::uint8_t> grey;
    toGrey(page, grey);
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
