#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "fax_image_pages.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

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

// Grey rows of a page, top to bottom: `rows` rows of `width` pixels, `stride` bytes apart.
using RowSink =
    std::function<void(const std::uint8_t* data, int width, int rows, qsizetype stride)>;

// The pages of one loaded document. One object renders on one thread at a time; the engine
// asks for one object per render thread.
class PageSource {
public:
    virtual ~PageSource() = default;
    virtual int pageCount() = 0;
    // Page `index` (zero-based) at `dpi`, preferably grey. Throws Error when it cannot.
    virtual PageImage render(int index, double dpi) = 0;
    // The pixel size of page `index` at `dpi` when the source can render it in bands, else
    // nullopt (the page is then rendered whole with render()).
    virtual std::optional<std::pair<int, int>> bandedSize(int, double) { return std::nullopt; }
    // Renders page `index` at `dpi` in bands of at most `bandPixels` pixels, top to bottom,
    // handing each band's rows to `sink`. Throws Error when it cannot.
    virtual void renderBands(int, double, qint64, const RowSink&) {
        throw Error(QStringLiteral("This page source renders whole pages only"));
    }
};

using PageSources = std::function<std::unique_ptr<PageSource>()>;

// The document has more pages than the stamper takes.
class PageLimitExceeded : public Error {
public:
    explicit PageLimitExceeded(int limit)
        : Error(QStringLiteral("More than %1 pages: printed without the stamp").arg(limit)) {}
};

struct StampJob {
    double dpi = 200;
    int maxPages = 100;
    int threads = 1; // pages rendered at once, at most; renderMemory may allow fewer
    // What the render threads may hold together. A thread holds a band about four times over
    // (poppler's bitmap, the copy it hands out, a scaled image beside them), so the budget
    // decides how many threads there are, and the helper stays within its data limit
    // whatever the machine's cores or an override ask for.
    qint64 renderMemory = qint64(64) << 20;
    // Pages are rendered and encoded in bands, so that a render thread's memory does not grow
    // with the page: an A3 page at 200 dpi (7.7 million pixels) is one band. A fax with a page
    // larger than this gets one render thread, whose bands may take up to a quarter of
    // renderMemory where the page leaves room: an A1 drawing (31 million pixels) is two bands.
    // Each band renders the whole page's content again, clipped.
    qint64 bandPixels = 8'000'000;
    std::optional<QString> fromNumber;
    std::optional<Instant> receivedAt;
    // Longest a page may take to check, render and encode; over it pageTimedOut is called
    // (from another thread, with the page's number), which must not return: a renderer
    // cannot be stopped in the middle of a page. Without pageTimedOut there is no limit.
    std::chrono::milliseconds pageTime = std::chrono::seconds(15);
    std::function<void(int page, std::chrono::milliseconds limit)> pageTimedOut;
    // Called once before the pages of a fax with a page larger than bandPixels are rendered:
    // their bands and the page-sized images drawn beside them fill the budget, so the process
    // may want such buffers given back whole when freed rather than kept in its heap.
    std::function<void()> largePages;
};

// Writes a PDF of one image a page to `out`, each image scaled into its page above a
// 16-point band that holds the footer. A page that `images` finds to be one fax image keeps
// that image's bytes, once they decode cleanly; every other page is rendered (on job.threads
// threads, each with its own source from `sources`) and encoded as a grey JPEG. The images
// wait on disk, not in memory, until the document is written, so memory stays bounded by a
// few pages whatever the document holds. Throws PageLimitExceeded before rendering a
// document of more than job.maxPages pages, Error for a document without pages or with a
// page it cannot stamp (the error of the first such page), and whatever a source throws.
// Returns how many pages kept their image.
int stampPages(const PageSources& sources, const StampJob& job, std::FILE* out,
               const ImagePages* images = nullptr);

// Whether a kept page's image decodes completely and cleanly: its encoded bytes and JBIG2
// globals, drawn as the stamped page draws them. Thread-safe.
bool keptImageDecodes(const KeptPage& page, const QByteArray& data, const QByteArray& globals);

// Grey JPEG (one channel, quality 85) of a page; transparent areas come out white.
// Throws Error when the image is malformed or the encoder fails.
QByteArray encodePageJpeg(const PageImage& page);

// The same JPEG as encodePageJpeg of a grey page, made from its rows as they come.
class BandedJpeg {
public:
    BandedJpeg(int width, int height);
    ~BandedJpeg();
    BandedJpeg(const BandedJpeg&) = delete;
    BandedJpeg& operator=(const BandedJpeg&) = delete;

    void add(const std::uint8_t* data, int width, int rows, qsizetype stride);
    // The JPEG, once every row has been added. Throws Error otherwise.
    QByteArray finish();

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace quorvel
