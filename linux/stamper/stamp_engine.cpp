#include "stamp_engine.h"

#include "image_pdf_writer.h"
#include "printing/page_footer.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

namespace {

// Height of the free band under the image, and where the footer's baseline sits in it.
constexpr double bandHeight = 16.0;
constexpr double footerBaseline = 5.5;
constexpr double footerFontSize = 7.0;
constexpr int jpegQuality = 85;
// What a PDF page may measure, in points.
constexpr double minPageSide = 3;
constexpr double maxPageSide = 14400;

// Advance widths of Helvetica in WinAnsiEncoding, codes 32 to 255, in 1/1000 of the font size
// (the standard font's metrics; viewers use the same ones, since the font is not embedded).
constexpr std::array<std::uint16_t, 224> helveticaWidths{
    278,  278, 355, 556, 556, 889,  667,  191,  333, 333,  389, 584, 278,  333, 278, 278, //
    556,  556, 556, 556, 556, 556,  556,  556,  556, 556,  278, 278, 584,  584, 584, 556, //
    1015, 667, 667, 722, 722, 667,  611,  778,  722, 278,  500, 667, 556,  833, 722, 778, //
    667,  778, 722, 667, 611, 722,  667,  944,  667, 667,  611, 278, 278,  278, 469, 556, //
    333,  556, 556, 500, 556, 556,  278,  556,  556, 222,  222, 500, 222,  833, 556, 556, //
    556,  556, 333, 500, 278, 556,  500,  722,  500, 500,  500, 334, 260,  334, 584, 278, //
    556,  278, 222, 556, 333, 1000, 556,  556,  333, 1000, 667, 333, 1000, 278, 611, 278, //
    278,  222, 222, 333, 333, 350,  556,  1000, 333, 1000, 500, 333, 944,  278, 500, 667, //
    278,  333, 556, 556, 556, 556,  260,  556,  333, 737,  370, 556, 584,  278, 737, 333, //
    400,  584, 333, 333, 333, 556,  537,  278,  333, 333,  365, 556, 834,  834, 834, 611, //
    667,  667, 667, 667, 667, 667,  1000, 722,  667, 667,  667, 667, 278,  278, 278, 278, //
    722,  722, 778, 778, 778, 778,  778,  584,  778, 722,  722, 722, 722,  667, 667, 611, //
    556,  556, 556, 556, 556, 556,  889,  500,  556, 556,  556, 556, 278,  278, 278, 278, //
    556,  556, 556, 556, 556, 556,  556,  584,  611, 556,  556, 556, 556,  500, 556, 500, //
};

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

TjHandle newEncoder() {
    TjHandle tj(tjInitCompress());
    if (!tj) throw Error(QStringLiteral("The JPEG encoder could not be started"));
    return tj;
}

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

// Encodes with a caller's encoder and scratch buffer, so that a render thread reuses both.
QByteArray encodePage(tjhandle tj, const PageImage& page, std::vector<std::uint8_t>& grey) {
    if (page.format == PixelFormat::grey)
        return encodeGrey(tj, reinterpret_cast<const std::uint8_t*>(page.pixels.constData()),
                          page.width, page.height);
    toGrey(page, grey);
    return encodeGrey(tj, grey.data(), page.width, page.height);
}

struct PageSize {
    double width;
    double height;
};

PageSize pageSize(int width, int height, double dpi, int number) {
    const PageSize size{double(qint64(width) * 72) / dpi, double(qint64(height) * 72) / dpi};
    if (!(size.height > bandHeight) || size.width < minPageSide)
        throw Error(QStringLiteral("Page %1 is too small to stamp").arg(number));
    if (size.width > maxPageSide || size.height > maxPageSide)
        throw Error(QStringLiteral("Page %1 is too large to stamp").arg(number));
    return size;
}

[[noreturn]] void failWriting(const QString& why) {
    throw Error(QStringLiteral("The stamped PDF could not be written: %1").arg(why));
}

[[noreturn]] void failWritingErrno(const char* what) {
    const int error = errno;
    failWriting(QStringLiteral("%1 (%2)").arg(QString::fromUtf8(what),
                                              QString::fromLocal8Bit(std::strerror(error))));
}

// The pages' JPEGs, appended as they are made to a file without a name (it vanishes with the
// process, whatever happens) and read back one at a time while the PDF is written.
class JpegSpool {
public:
    struct Entry {
        qint64 offset = 0;
        qint64 size = 0;
        int width = 0;
        int height = 0;
    };

    explicit JpegSpool(int pages)
        : _entries(std::size_t(pages)) {
        const QByteArray dir = QFile::encodeName(QDir::tempPath());
        _fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (_fd < 0) {
            QByteArray name = dir + "/quorvel-stamp-XXXXXX";
            _fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (_fd >= 0) ::unlink(name.constData());
        }
        if (_fd < 0) failWritingErrno("no scratch file");
    }
    ~JpegSpool() { ::close(_fd); }
    JpegSpool(const JpegSpool&) = delete;
    JpegSpool& operator=(const JpegSpool&) = delete;

    // Thread-safe.
    void add(int index, int width, int height, const QByteArray& jpeg) {
        const std::lock_guard lock(_lock);
        for (qint64 done = 0; done < jpeg.size();) {
            const ssize_t n = ::pwrite(_fd, jpeg.constData() + done,
                                       std::size_t(jpeg.size() - done), _end + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failWritingErrno("the scratch file");
            done += n;
        }
        _entries[std::size_t(index)] = Entry{_end, jpeg.size(), width, height};
        _end += jpeg.size();
    }

    const Entry& entry(int index) const { return _entries[std::size_t(index)]; }

    void copyTo(int index,
                const std::function<void(const unsigned char*, std::size_t)>& sink) const {
        const Entry& e = entry(index);
        std::array<unsigned char, 64 * 1024> buffer;
        for (qint64 done = 0; done < e.size;) {
            const ssize_t n = ::pread(_fd, buffer.data(),
                                      std::size_t(std::min<qint64>(e.size - done, buffer.size())),
                                      e.offset + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failWritingErrno("the scratch file");
            sink(buffer.data(), std::size_t(n));
            done += n;
        }
    }

private:
    int _fd = -1;
    std::mutex _lock;
    qint64 _end = 0;
    std::vector<Entry> _entries;
};

// Renders and encodes the pages on several threads; each page's JPEG goes to the spool as
// soon as it exists. After an error at page i no page after i is started, and pages before
// it still are, so the error reported is always the first failing page's.
class PageRenderers {
public:
    PageRenderers(std::vector<std::unique_ptr<PageSource>> sources, int pages, double dpi,
                  JpegSpool& spool)
        : _sources(std::move(sources))
        , _pages(pages)
        , _dpi(dpi)
        , _spool(spool) {}

    void run() {
        std::vector<std::thread> threads;
        for (std::size_t t = 1; t < _sources.size(); ++t)
            threads.emplace_back([this, t] { work(*_sources[t]); });
        work(*_sources[0]);
        for (std::thread& thread : threads)
            thread.join();
        if (_failedAt != INT_MAX) std::rethrow_exception(_errors.at(_failedAt));
    }

private:
    void work(PageSource& source) {
        TjHandle tj;
        std::vector<std::uint8_t> grey;
        for (;;) {
            const int index = _next.fetch_add(1);
            if (index >= _pages || index > _failedAt.load()) return;
            try {
                if (!tj) tj = newEncoder();
                PageImage image = source.render(index, _dpi);
                checkImage(image);
                pageSize(image.width, image.height, _dpi, index + 1);
                const QByteArray jpeg = encodePage(tj.get(), image, grey);
                const int width = image.width;
                const int height = image.height;
                image = PageImage{}; // the raw pixels go before the next page is rendered
                _spool.add(index, width, height, jpeg);
            } catch (...) {
                const std::lock_guard lock(_errorLock);
                _errors[index] = std::current_exception();
                if (index < _failedAt.load()) _failedAt.store(index);
            }
        }
    }

    std::vector<std::unique_ptr<PageSource>> _sources;
    const int _pages;
    const double _dpi;
    JpegSpool& _spool;
    std::atomic<int> _next{0};
    std::atomic<int> _failedAt{INT_MAX};
    std::mutex _errorLock;
    std::map<int, std::exception_ptr> _errors;
};

// PDF numbers: fixed notation, at most four decimals, no trailing zeros, whatever the locale.
std::string number(double value) {
    std::array<char, 64> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, 4);
    std::string text(buffer.data(), result.ptr);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

// The footer in WinAnsi (CP1252), which shares the middle dot with Latin-1; anything else
// outside ASCII becomes "?".
std::string toWinAnsi(const QString& text) {
    std::string out;
    out.reserve(std::size_t(text.size()));
    for (const QChar c : text)
        out.push_back(c.unicode() < 0x80 || (c.unicode() >= 0xA0 && c.unicode() <= 0xFF)
                          ? char(c.unicode())
                          : '?');
    return out;
}

double textWidth(const std::string& text) {
    double units = 0;
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (code >= 32) units += helveticaWidths[code - 32];
    }
    return units / 1000.0 * footerFontSize;
}

std::string pdfString(const std::string& text) {
    std::string out = "(";
    for (const char c : text) {
        if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + ")";
}

// q, cm, Do, Q for the image above the band; rg, BT, Tf, Td, Tj, ET for the centred footer.
std::string pageContent(PageSize size, const std::string& footer) {
    const double s = (size.height - bandHeight) / size.height;
    const double x = (size.width - size.width * s) / 2;
    const double footerX = (size.width - textWidth(footer)) / 2;
    return "q\n" + number(size.width * s) + " 0 0 " + number(size.height * s) + " " + number(x) +
           " " + number(bandHeight) + " cm\n/Im1 Do\nQ\n" + number(107.0 / 255) + " " +
           number(114.0 / 255) + " " + number(128.0 / 255) + " rg\nBT\n/F1 " +
           number(footerFontSize) + " Tf\n" + number(footerX) + " " + number(footerBaseline) +
           " Td\n" + pdfString(footer) + " Tj\nET\n";
}

void writePdf(const JpegSpool& spool, int pages, const StampJob& job, std::FILE* out) {
    std::vector<ImagePage> layout;
    layout.reserve(std::size_t(pages));
    for (int k = 0; k < pages; ++k) {
        const JpegSpool::Entry& entry = spool.entry(k);
        const PageSize size = pageSize(entry.width, entry.height, job.dpi, k + 1);
        const std::string footer =
            toWinAnsi(footerText(job.fromNumber, k + 1, pages, job.receivedAt));
        layout.push_back(ImagePage{number(size.width), number(size.height), entry.width,
                                   entry.height, pageContent(size, footer)});
    }
    writeImagePdf(
        layout,
        [&spool](int page, const std::function<void(const unsigned char*, std::size_t)>& sink) {
            spool.copyTo(page, sink);
        },
        out);
}

} // namespace

void stampPages(const PageSources& sources, const StampJob& job, std::FILE* out) {
    std::vector<std::unique_ptr<PageSource>> renderers;
    renderers.push_back(sources());
    const int pages = renderers.front()->pageCount();
    if (pages > job.maxPages) throw PageLimitExceeded(job.maxPages);
    if (pages <= 0) throw Error(QStringLiteral("The fax has no pages"));
    const int threads = std::clamp(job.threads, 1, pages);
    while (int(renderers.size()) < threads)
        renderers.push_back(sources());

    JpegSpool spool(pages);
    PageRenderers(std::move(renderers), pages, job.dpi, spool).run();
    try {
        writePdf(spool, pages, job, out);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        failWriting(QString::fromLocal8Bit(e.what()));
    }
}

QByteArray encodePageJpeg(const PageImage& page) {
    checkImage(page);
    TjHandle tj = newEncoder();
    std::vector<std::uint8_t> grey;
    return encodePage(tj.get(), page, grey);
}

} // namespace quorvel
