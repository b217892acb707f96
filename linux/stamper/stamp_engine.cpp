#include "stamp_engine.h"

#include "image_pdf_writer.h"
#include "pdf_number.h"
#include "printing/page_footer.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <linux/falloc.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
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

// The pages' images, appended as they are made to a file without a name (it vanishes with
// the process, whatever happens) and read back one at a time while the PDF is written.
class Spool {
public:
    Spool() {
        const QByteArray dir = QFile::encodeName(QDir::tempPath());
        _fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (_fd < 0) {
            QByteArray name = dir + "/quorvel-stamp-XXXXXX";
            _fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (_fd >= 0) ::unlink(name.constData());
        }
        if (_fd < 0) failWritingErrno("no scratch file");
    }
    ~Spool() { ::close(_fd); }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Thread-safe; the stream's number.
    int add(const char* data, qint64 size) {
        const std::lock_guard lock(_lock);
        for (qint64 done = 0; done < size;) {
            const ssize_t n = ::pwrite(_fd, data + done, std::size_t(size - done), _end + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failWritingErrno("the scratch file");
            done += n;
        }
        _streams.push_back({_end, size});
        _end += size;
        return int(_streams.size()) - 1;
    }

    // Thread-safe.
    QByteArray read(int stream) const {
        QByteArray out;
        copyTo(stream, [&out](const unsigned char* data, std::size_t size) {
            out.append(reinterpret_cast<const char*>(data), qsizetype(size));
        });
        return out;
    }

    void copyTo(int stream,
                const std::function<void(const unsigned char*, std::size_t)>& sink) const {
        const Stream e = [&] {
            const std::lock_guard lock(_lock);
            return _streams.at(std::size_t(stream));
        }();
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

    // Gives a written stream's space back, so that the spool shrinks as the output grows.
    void release(int stream) {
        const Stream e = _streams.at(std::size_t(stream));
        if (e.size > 0)
            ::fallocate(_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, e.offset, e.size);
    }

private:
    struct Stream {
        qint64 offset = 0;
        qint64 size = 0;
    };
    int _fd = -1;
    mutable std::mutex _lock;
    qint64 _end = 0;
    std::vector<Stream> _streams;
};

// What each page became: its image's stream in the spool, and for a kept page what it keeps.
struct PagePlan {
    std::optional<KeptPage> kept; // a candidate until checked, then the page's image
    int keptStream = -1;
    int globalsStream = -1;
    int jpegStream = -1;
    int width = 0; // the JPEG's pixels
    int height = 0;
    qint64 band = 0; // pixels rendered at once, when rendered in bands
};

// Checks, renders and encodes the pages on several threads; each page's JPEG goes to the
// spool as soon as it exists. After an error at page i no page after i is started, and pages
// before it still are, so the error reported is always the first failing page's.
class PageRenderers {
public:
    PageRenderers(std::vector<std::unique_ptr<PageSource>> sources, std::vector<PagePlan>& plan,
                  const StampJob& job, Spool& spool)
        : _sources(std::move(sources))
        , _plan(plan)
        , _pages(int(plan.size()))
        , _job(job)
        , _spool(spool)
        , _started(_sources.size()) {
        for (auto& started : _started)
            started.store(-1);
    }

    void run() {
        std::thread watchdog;
        if (_job.pageTimedOut) watchdog = std::thread([this] { watch(); });
        std::vector<std::thread> threads;
        for (std::size_t t = 1; t < _sources.size(); ++t)
            threads.emplace_back([this, t] { work(t); });
        work(0);
        for (std::thread& thread : threads)
            thread.join();
        {
            const std::lock_guard lock(_doneLock);
            _done = true;
        }
        _doneChanged.notify_all();
        if (watchdog.joinable()) watchdog.join();
        if (_failedAt != INT_MAX) std::rethrow_exception(_errors.at(_failedAt));
    }

private:
    using Clock = std::chrono::steady_clock;

    void work(std::size_t slot) {
        PageSource& source = *_sources[slot];
        TjHandle tj;
        std::vector<std::uint8_t> grey;
        for (;;) {
            const int index = _next.fetch_add(1);
            if (index >= _pages || index > _failedAt.load()) break;
            _pageOf[slot] = index;
            _started[slot].store(Clock::now().time_since_epoch().count());
            PagePlan& plan = _plan[std::size_t(index)];
            try {
                if (plan.kept &&
                    keptImageDecodes(*plan.kept, _spool.read(plan.keptStream),
                                     plan.globalsStream >= 0 ? _spool.read(plan.globalsStream)
                                                             : QByteArray())) {
                    _started[slot].store(-1);
                    continue;
                }
                plan.kept.reset(); // doubtful: rendered instead
                const auto banded = source.bandedSize(index, _job.dpi);
                if (banded) {
                    const auto [width, height] = *banded;
                    pageSize(width, height, _job.dpi, index + 1);
                    BandedJpeg jpeg(width, height);
                    source.renderBands(
                        index, _job.dpi, plan.band,
                        [&jpeg](const std::uint8_t* data, int w, int rows, qsizetype stride) {
                            jpeg.add(data, w, rows, stride);
                        });
                    const QByteArray bytes = jpeg.finish();
                    plan.width = width;
                    plan.height = height;
                    plan.jpegStream = _spool.add(bytes.constData(), bytes.size());
                    _started[slot].store(-1);
                    continue;
                }
                if (!tj) tj = newEncoder();
                PageImage image = source.render(index, _job.dpi);
                checkImage(image);
                pageSize(image.width, image.height, _job.dpi, index + 1);
                const QByteArray jpeg = encodePage(tj.get(), image, grey);
                plan.width = image.width;
                plan.height = image.height;
                image = PageImage{}; // the raw pixels go before the next page is rendered
                plan.jpegStream = _spool.add(jpeg.constData(), jpeg.size());
            } catch (...) {
                const std::lock_guard lock(_errorLock);
                _errors[index] = std::current_exception();
                if (index < _failedAt.load()) _failedAt.store(index);
            }
            _started[slot].store(-1);
        }
    }

    // A page over its time ends the whole stamp: nothing else can stop poppler.
    void watch() {
        std::unique_lock lock(_doneLock);
        while (
            !_doneChanged.wait_for(lock, std::chrono::milliseconds(50), [this] { return _done; }))
            for (std::size_t slot = 0; slot < _started.size(); ++slot) {
                const auto started = _started[slot].load();
                if (started >= 0 &&
                    Clock::now() - Clock::time_point(Clock::duration(started)) > _job.pageTime)
                    _job.pageTimedOut(_pageOf[slot] + 1, _job.pageTime);
            }
    }

    std::vector<std::unique_ptr<PageSource>> _sources;
    std::vector<PagePlan>& _plan;
    const int _pages;
    const StampJob& _job;
    Spool& _spool;
    std::atomic<int> _next{0};
    std::atomic<int> _failedAt{INT_MAX};
    std::mutex _errorLock;
    std::map<int, std::exception_ptr> _errors;
    // Per thread: when its page started (steady clock ticks, -1 when idle), and which page.
    std::vector<std::atomic<Clock::rep>> _started;
    std::array<std::atomic<int>, 64> _pageOf{};
    std::mutex _doneLock;
    std::condition_variable _doneChanged;
    bool _done = false;
};

std::string number(double value) {
    return pdfNumber(value);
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
// A rendered page's image fills the page; a kept image is placed as its own page had it.
std::string pageContent(PageSize size, const std::string& footer,
                        const std::optional<KeptPage>& kept) {
    const double s = (size.height - bandHeight) / size.height;
    const double x = (size.width - size.width * s) / 2;
    const double footerX = (size.width - textWidth(footer)) / 2;
    const std::string image = kept ? number(s) + " 0 0 " + number(s) + " " + number(x) + " " +
                                         number(bandHeight) + " cm\n" + kept->placement
                                   : number(size.width * s) + " 0 0 " + number(size.height * s) +
                                         " " + number(x) + " " + number(bandHeight) + " cm\n";
    return "q\n" + image + "/Im1 Do\nQ\n" + number(107.0 / 255) + " " + number(114.0 / 255) + " " +
           number(128.0 / 255) + " rg\nBT\n/F1 " + number(footerFontSize) + " Tf\n" +
           number(footerX) + " " + number(footerBaseline) + " Td\n" + pdfString(footer) +
           " Tj\nET\n";
}

void writePdf(Spool& spool, const std::vector<PagePlan>& plan, const StampJob& job,
              std::FILE* out) {
    const int pages = int(plan.size());
    std::vector<ImagePage> layout;
    layout.reserve(std::size_t(pages));
    for (int k = 0; k < pages; ++k) {
        const PagePlan& page = plan[std::size_t(k)];
        const std::string footer =
            toWinAnsi(footerText(job.fromNumber, k + 1, pages, job.receivedAt));
        if (page.kept) {
            const PageSize size{page.kept->width, page.kept->height};
            layout.push_back(ImagePage{number(size.width), number(size.height),
                                       page.kept->image.width, page.kept->image.height,
                                       pageContent(size, footer, page.kept), page.keptStream,
                                       page.kept->image.entries, page.globalsStream});
        } else {
            const PageSize size = pageSize(page.width, page.height, job.dpi, k + 1);
            layout.push_back(ImagePage{number(size.width),
                                       number(size.height),
                                       page.width,
                                       page.height,
                                       pageContent(size, footer, std::nullopt),
                                       page.jpegStream,
                                       {},
                                       -1});
        }
    }
    writeImagePdf(
        layout,
        [&spool](int stream, const std::function<void(const unsigned char*, std::size_t)>& sink) {
            spool.copyTo(stream, sink);
            spool.release(stream);
        },
        out);
}

// The pages that may keep their image, with their images' bytes in the spool; a page whose
// bytes cannot be had is rendered.
std::vector<PagePlan> planPages(int pages, const StampJob& job, const ImagePages* images,
                                Spool& spool) {
    std::vector<PagePlan> plan(static_cast<std::size_t>(pages));
    if (!images) return plan;
    std::map<long long, int> spooled; // source stream -> spool stream
    const auto spoolOnce = [&](long long id) {
        auto it = spooled.find(id);
        if (it != spooled.end()) return it->second;
        const std::string data = images->streamData(id);
        return spooled[id] = spool.add(data.data(), qint64(data.size()));
    };
    for (int k = 0; k < pages; ++k) {
        PagePlan& page = plan[std::size_t(k)];
        page.kept = images->page(k, job.dpi);
        if (!page.kept) continue;
        try {
            page.keptStream = spoolOnce(page.kept->image.id);
            if (page.kept->image.globalsId >= 0)
                page.globalsStream = spoolOnce(page.kept->image.globalsId);
        } catch (const std::exception&) {
            page.kept.reset();
        }
    }
    return plan;
}

// Each band of a page larger than job.bandPixels draws the page's images again at their size
// on the page, beside the band, so a band costs about what the whole page does: such a page
// takes as few bands as its one render thread's budget allows. While an image is drawn, a band
// holds its bitmap and alpha plane (two bytes a pixel) beside a page-sized grey image; at the
// end, three bytes a pixel (poppler's copy). A band is at most a quarter of the budget, as one
// of several threads is, and never smaller than job.bandPixels.
qint64 bandOfLargePage(qint64 pagePixels, const StampJob& job) {
    const qint64 besideTheImage = (job.renderMemory - pagePixels) / 2;
    return std::max(job.bandPixels, std::min(besideTheImage, job.renderMemory / 4));
}

} // namespace

int stampPages(const PageSources& sources, const StampJob& job, std::FILE* out,
               const ImagePages* images) {
    std::vector<std::unique_ptr<PageSource>> renderers;
    renderers.push_back(sources());
    const int pages = renderers.front()->pageCount();
    if (pages > job.maxPages) throw PageLimitExceeded(job.maxPages);
    if (pages <= 0) throw Error(QStringLiteral("The fax has no pages"));
    // The threads share the memory budget, each holding about four times its largest band.
    // A page larger than a band also draws its images at full size once per band, beside the
    // band: such a fax gets one thread, and its large pages fewer, larger bands (see
    // bandOfLargePage). The bands, and so the output, are the same however many threads there
    // are.
    std::vector<qint64> pagePixels(static_cast<std::size_t>(pages), 0);
    qint64 largestBand = 0;
    bool oversized = false;
    for (int k = 0; k < pages; ++k)
        if (const auto size = renderers.front()->bandedSize(k, job.dpi)) {
            const qint64 pixels = qint64(size->first) * size->second;
            pagePixels[std::size_t(k)] = pixels;
            largestBand = std::max(largestBand, std::min(pixels, job.bandPixels));
            oversized = oversized || pixels > job.bandPixels;
        }
    qint64 threads = std::clamp(job.threads, 1, std::min(pages, 64));
    if (largestBand > 0)
        threads = std::clamp<qint64>(job.renderMemory / (4 * largestBand), 1, threads);
    if (oversized) {
        threads = 1;
        if (job.largePages) job.largePages();
    }
    while (int(renderers.size()) < threads)
        renderers.push_back(sources());

    Spool spool;
    std::vector<PagePlan> plan = planPages(pages, job, images, spool);
    for (int k = 0; k < pages; ++k) {
        const qint64 pixels = pagePixels[std::size_t(k)];
        plan[std::size_t(k)].band =
            pixels > job.bandPixels ? bandOfLargePage(pixels, job) : job.bandPixels;
    }
    PageRenderers(std::move(renderers), plan, job, spool).run();
    try {
        writePdf(spool, plan, job, out);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        failWriting(QString::fromLocal8Bit(e.what()));
    }
    return int(std::count_if(plan.begin(), plan.end(),
                             [](const PagePlan& page) { return page.kept.has_value(); }));
}

QByteArray encodePageJpeg(const PageImage& page) {
    checkImage(page);
    TjHandle tj = newEncoder();
    std::vector<std::uint8_t> grey;
    return encodePage(tj.get(), page, grey);
}

} // namespace quorvel
