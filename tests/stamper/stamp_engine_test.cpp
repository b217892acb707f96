// The stamping engine of quorvel-stamper, driven in-process with generated pages: page sizes,
// the content stream, the footer, the page limit and errors.

#include "printing/pdf_tools.h"
#include "stamp_engine.h"
#include "stamper/stamp_output.h"
#include "support/time_zone.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

// QString lives in the global namespace, so this overload must too: GoogleTest finds it by
// argument-dependent lookup and then prints readable text in failed comparisons.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

using namespace std::chrono;
using quorvel::test::PagePoints;
using quorvel::test::pageSizes;
using quorvel::test::pageTexts;

namespace quorvel {
namespace {

// Generated pages, shared by every source the engine asks for; counts the renders.
struct FakePages {
    // With several render threads this is called from all of them at once, so a test's function
    // must not change shared state.
    std::function<PageImage(int index)> page;
    int pageTotal = 0;
    // Zero-based. The default of -1 matches no index, so nothing fails unless a test asks for it.
    int failAtIndex = -1;
    // Atomic because render threads may count at the same moment.
    std::atomic<int> renders{0};
    std::atomic<int> sources{0};
    double lastDpi = 0;
};

class FakePageSource : public PageSource {
public:
    // Keeps a reference, so the FakePages must outlive every source made from it.
    explicit FakePageSource(FakePages& pages)
        : _pages(pages) {}
    int pageCount() override { return _pages.pageTotal; }
    PageImage render(int index, double dpi) override {
        // Counted before the failure check, so a render that throws is included in the total.
        ++_pages.renders;
        _pages.lastDpi = dpi;
        if (index == _pages.failAtIndex)
            throw MalformedDataError(QStringLiteral("The document is damaged"));
        return _pages.page(index);
    }

private:
    FakePages& _pages;
};

// Four bytes per pixel in RGBA order. The width is widened to qsizetype before multiplying, so the
// byte count is not computed in int.
PageImage solidPage(int width, int height, std::array<std::uint8_t, 4> rgba) {
    // Left uninitialized because the loop below writes every byte.
    PageImage page{width, height, QByteArray(qsizetype(width) * height * 4, Qt::Uninitialized)};
    auto* p = reinterpret_cast<std::uint8_t*>(page.pixels.data());
    for (qsizetype i = 0; i < qsizetype(width) * height; ++i)
        std::copy(rgba.begin(), rgba.end(), p + i * 4);
    return page;
}

PageImage whitePage(int width, int height) {
    return solidPage(width, height, {255, 255, 255, 255});
}

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    int subsampling = -1;
    std::vector<std::uint8_t> grey;
};

// Decodes to one grey byte per pixel. The header is read first because its width and height size
// the buffer that the second call fills.
DecodedJpeg decodeJpeg(const QByteArray& jpeg) {
    tjhandle tj = tjInitDecompress();
    DecodedJpeg out;
    int colorspace = 0;
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.constData());
    if (tjDecompressHeader3(tj, data, jpeg.size(), &out.width, &out.height, &out.subsampling,
                            &colorspace) != 0) {
        tjDestroy(tj);
        throw std::runtime_error("not a JPEG");
    }
    out.grey.resize(std::size_t(out.width) * out.height);
    // A pitch of 0 means rows are packed without padding, so pixel (x, y) is at y * width + x.
    const int rc = tjDecompress2(tj, data, jpeg.size(), out.grey.data(), out.width, 0, out.height,
                                 TJPF_GRAY, 0);
    // Released before the result is checked, so the handle is freed on success and failure alike.
    tjDestroy(tj);
    if (rc != 0) throw std::runtime_error("JPEG does not decode");
    return out;
}

// "pdftotext-bbox" is not a program but an alias that runs pdftotext without losing the "-"
// argument. That argument must follow the file name and sends the text to standard output. The
// file is a local, so it stays in place while the tool runs.
QString runTool(const QString& tool, QStringList args, const QByteArray& pdf) {
    const test::PdfFile file(pdf);
    args << file.path();
    if (tool == QStringLiteral("pdftotext") || tool == QStringLiteral("pdftotext-bbox"))
        args << QStringLiteral("-");
    return test::runTool(
        tool == QStringLiteral("pdftotext-bbox") ? QStringLiteral("pdftotext") : tool, args);
}

using test::TimeZoneGuard;

const QString dot = QStringLiteral(" \u00B7 ");

// --- Grey JPEG ---------------------------------------------------------------------------

TEST(EncodePageJpeg, GreyIsLuminancePlusTransparency) {
    // The expected grey is 0.299 R + 0.587 G + 0.114 B, plus 255 minus alpha, truncated and capped
    // at 255. Green gives 149.685, hence 149 and not 150. Black at alpha 128 gives 0 + 127.
    // Transparent red gives 76 + 255 = 331, hence 255.
    struct Case {
        std::array<std::uint8_t, 4> rgba;
        int grey;
        const char* what;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 255, "transparent"},
        {{0, 0, 0, 255}, 0, "opaque black"},
        {{255, 0, 0, 255}, 76, "opaque red (76.245 truncated)"},
        {{0, 255, 0, 255}, 149, "opaque green"},
        {{0, 0, 255, 255}, 29, "opaque blue"},
        {{255, 255, 255, 255}, 255, "opaque white stays white"},
        {{0, 0, 0, 128}, 127, "half-transparent black"},
        {{255, 0, 0, 0}, 255, "transparent red is clamped to white"},
    };
    for (const Case& c : cases) {
        // A flat image survives JPEG exactly, so the decoded value is the grey value itself.
        const DecodedJpeg jpeg = decodeJpeg(encodePageJpeg(solidPage(16, 16, c.rgba)));
        // Fatal checks, because the reads of grey[255] below need all 256 pixels.
        ASSERT_EQ(jpeg.width, 16);
        ASSERT_EQ(jpeg.height, 16);
        EXPECT_EQ(jpeg.subsampling, TJSAMP_GRAY) << c.what;
        EXPECT_EQ(jpeg.grey[0], c.grey) << c.what;
        // The last pixel of the 16 by 16 image; together with the first it shows the fill reaches
        // both ends.
        EXPECT_EQ(jpeg.grey[255], c.grey) << c.what;
    }
}

TEST(EncodePageJpeg, KeepsThePixelSizeAndRejectsMalformedImages) {
    const DecodedJpeg jpeg = decodeJpeg(encodePageJpeg(whitePage(170, 220)));
    EXPECT_EQ(jpeg.width, 170);
    EXPECT_EQ(jpeg.height, 220);

    PageImage shortPixels = whitePage(10, 10);
    // Leaves 399 of the 400 bytes that 10 by 10 RGBA needs, the smallest possible shortfall.
    shortPixels.pixels.chop(1);
    EXPECT_THROW(encodePageJpeg(shortPixels), Error);
    EXPECT_THROW(encodePageJpeg(PageImage{}), Error);
    // The two negative sides multiply to 16 pixels, or 64 bytes, which matches the buffer. Only a
    // check of the sides themselves can refuse this image.
    EXPECT_THROW(encodePageJpeg(PageImage{-4, -4, QByteArray(64, '\0')}), Error);
    // Sizes whose byte count does not fit in 64 bits are refused, not overflowed.
    EXPECT_THROW(encodePageJpeg(PageImage{INT_MAX, INT_MAX, {}}), Error);
    // A grey image holds one byte per pixel, not four.
    EXPECT_THROW(encodePageJpeg(PageImage{10, 10, QByteArray(400, '\0'), PixelFormat::grey}),
                 Error);
}

TEST(EncodePageJpeg, GreyPagesEncodeLikeTheirOpaqueRgbaTwin) {
    PageImage grey{64, 48, QByteArray(64 * 48, Qt::Uninitialized), PixelFormat::grey};
    PageImage rgba{64, 48, QByteArray(64 * 48 * 4, Qt::Uninitialized)};
    // Since 7 is odd, i * 7 modulo 256 takes each byte value once in every 256 pixels, so the 3072
    // pixels cover the full range 12 times. A luminance that lost one to rounding at some value
    // would show up as a different JPEG.
    for (int i = 0; i < 64 * 48; ++i) {
        const char v = char((i * 7) % 256);
        grey.pixels[i] = v;
        rgba.pixels[i * 4] = rgba.pixels[i * 4 + 1] = rgba.pixels[i * 4 + 2] = v;
        // Full opacity adds nothing to the luminance, so the grey value stays v.
        rgba.pixels[i * 4 + 3] = char(255);
    }
    EXPECT_EQ(encodePageJpeg(grey), encodePageJpeg(rgba));
}

// --- Stamping ----------------------------------------------------------------------------

class StampEngineTest : public ::testing::Test {
protected:
    FakePages pages;
    StampJob job;
    // The footer prints local time, so the zone is fixed here instead of being taken from the
    // machine that runs the tests.
    TimeZoneGuard tz{"America/New_York"};

    void SetUp() override {
        job.fromNumber = QStringLiteral("(212) 555-0100");
        // 20:07 UTC. New York is still on standard time on this date, five hours behind, so the
        // footer reads 3:07 PM.
        job.receivedAt = sys_days(year(2025) / 3 / 5) + hours(20) + minutes(7);
    }

    void givePages(int total, int width = 1000, int height = 100) {
        pages.pageTotal = total;
        // Captures by value, because the function is called after givePages has returned and its
        // parameters are gone.
        pages.page = [=](int) { return whitePage(width, height); };
    }

    // Runs the engine with the current `pages` and `job`, so tests set both before calling. Errors
    // from the engine pass through to the caller.
    QByteArray stamp() {
        return test::stampOutput([this](std::FILE* out) {
            stampPages(
                [this] {
                    // Counts calls of the factory, which the parallel test uses to see how many
                    // sources were asked for.
                    ++pages.sources;
                    return std::make_unique<FakePageSource>(pages);
                },
                job, out);
        });
    }

    // Compares the whole message. Only Error and types derived from it are caught; anything else
    // escapes and fails the test by itself.
    void expectError(const QString& message) {
        try {
            stamp();
            ADD_FAILURE() << "no error; expected " << message.toStdString();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
};

TEST_F(StampEngineTest, PagesKeepTheirSizesAndCarryTheFooter) {
    // Letter then A4 at 200 dpi.
    pages.pageTotal = 2;
    // A pixel is 72 / 200 = 0.36 points, so 1700 by 2200 becomes 612 by 792 and 1654 by 2339
    // becomes 595.44 by 842.04.
    pages.page = [](int i) { return i == 0 ? whitePage(1700, 2200) : whitePage(1654, 2339); };
    const QByteArray pdf = stamp();
    EXPECT_EQ(pages.lastDpi, 200);

    const auto sizes = pageSizes(pdf);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_NEAR(sizes[0].width, 612, 0.01);
    EXPECT_NEAR(sizes[0].height, 792, 0.01);
    EXPECT_NEAR(sizes[1].width, 595.44, 0.01);
    EXPECT_NEAR(sizes[1].height, 842.04, 0.01);

    const QStringList texts = pageTexts(pdf);
    ASSERT_EQ(texts.size(), 2);
    for (int k = 1; k <= 2; ++k)
        EXPECT_EQ(texts[k - 1], QStringLiteral("From +1 (212) 555-0100") + dot +
                                    QStringLiteral("Received Mar 5, 2025 3:07 PM") + dot +
                                    QStringLiteral("Page ") + QString::number(k) +
                                    QStringLiteral(" of 2"));
}

TEST_F(StampEngineTest, ContentStreamDrawsTheImageAboveTheBandAndCentresTheFooter) {
    givePages(1, 1700, 2200);
    const QByteArray pdf = stamp();

    // The writer leaves content streams uncompressed, so the operators can be read directly.
    static const QRegularExpression content(QStringLiteral(
        "q\\s+([-0-9.]+) 0 0 ([-0-9.]+) ([-0-9.]+) ([-0-9.]+) cm\\s+/\\S+ Do\\s+Q\\s+"
        "([0-9.]+) ([0-9.]+) ([0-9.]+) rg\\s+BT\\s+/\\S+ 7 Tf\\s+([-0-9.]+) ([-0-9.]+) Td\\s+"
        "[(<].*[)>] Tj\\s+ET"));
    // Latin-1 maps each byte to one character, so the binary JPEG data in the file cannot break
    // the conversion. Captures 1 to 4 are the image's width, height, x and y, 5 to 7 the text
    // colour, 8 and 9 the text position.
    const auto m = content.match(QString::fromLatin1(pdf));
    ASSERT_TRUE(m.hasMatch()) << pdf.left(4000).toStdString();
    // The 16-point band leaves 792 - 16 = 776 points of height. The width shrinks by the same
    // factor, 612 * 776 / 792 = 599.6364, and half of the remaining 12.3636 points is the left
    // margin of 6.1818.
    EXPECT_NEAR(m.captured(1).toDouble(), 599.6364, 0.001);
    EXPECT_NEAR(m.captured(2).toDouble(), 776, 0.001);
    EXPECT_NEAR(m.captured(3).toDouble(), 6.1818, 0.001);
    // The image starts where the band ends, 16 points above the bottom edge, since PDF coordinates
    // grow upwards.
    EXPECT_NEAR(m.captured(4).toDouble(), 16, 0.001);
    EXPECT_NEAR(m.captured(5).toDouble(), 107.0 / 255, 0.001);
    EXPECT_NEAR(m.captured(6).toDouble(), 114.0 / 255, 0.001);
    EXPECT_NEAR(m.captured(7).toDouble(), 128.0 / 255, 0.001);
    // The baseline lies inside the band, measured from the bottom of the page.
    EXPECT_NEAR(m.captured(9).toDouble(), 5.5, 0.001);
    EXPECT_TRUE(pdf.contains("/BaseFont /Helvetica")) << "standard font";
    EXPECT_TRUE(pdf.contains("/WinAnsiEncoding"));
    EXPECT_FALSE(pdf.contains("/FontFile")) << "the font is not embedded";
    EXPECT_TRUE(pdf.contains("/DCTDecode"));

    // Centred: the text's box, as poppler measures it, is symmetric about the middle.
    const QString bbox = runTool(QStringLiteral("pdftotext-bbox"), {QStringLiteral("-bbox")}, pdf);
    static const QRegularExpression word(
        QStringLiteral("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\""));
    // Start values that any word replaces. If no word matched, their sum would be far from 612 and
    // the check below would fail.
    double left = 1e9, right = -1;
    for (auto it = word.globalMatch(bbox); it.hasNext();) {
        const auto w = it.next();
        left = std::min(left, w.captured(1).toDouble());
        right = std::max(right, w.captured(2).toDouble());
    }
    // Equal margins put the edges at (612 - w) / 2 and (612 + w) / 2, which add up to the page
    // width whatever the text width w is.
    EXPECT_NEAR(left + right, 612, 1.0);
    // Ties the position written in the content stream to the left edge that poppler measured.
    EXPECT_NEAR(m.captured(8).toDouble(), left, 0.5);
}

TEST_F(StampEngineTest, EmbedsThePagesGreyJpegUnchanged) {
    pages.pageTotal = 1;
    pages.page = [](int) { return solidPage(120, 160, {255, 0, 0, 255}); };
    const QByteArray pdf = stamp();
    const QByteArray jpeg = encodePageJpeg(solidPage(120, 160, {255, 0, 0, 255}));
    // Finding the exact bytes shows the JPEG goes in as encoded, with no second compression or
    // filter over it.
    EXPECT_TRUE(pdf.contains(jpeg));
    EXPECT_TRUE(pdf.contains("/DeviceGray"));
}

// One hundred pages is the largest count accepted; the next test takes one more.
TEST_F(StampEngineTest, StampsAHundredPages) {
    givePages(100);
    const QByteArray pdf = stamp();
    EXPECT_EQ(pages.renders, 100);
    const QStringList texts = pageTexts(pdf);
    ASSERT_EQ(texts.size(), 100);
    EXPECT_TRUE(texts[99].endsWith(QStringLiteral("Page 100 of 100")));
}

TEST_F(StampEngineTest, AHundredAndOnePagesAreRefusedBeforeAnyIsRendered) {
    givePages(101);
    try {
        stamp();
        FAIL() << "stamped 101 pages";
    } catch (const PageLimitExceeded& e) {
        EXPECT_EQ(e.message(), QStringLiteral("More than 100 pages: printed without the stamp"));
    }
    // The count must be checked before rendering starts, so a fax over the limit costs no
    // rendering work.
    EXPECT_EQ(pages.renders, 0);
}

TEST_F(StampEngineTest, AFaxWithoutPagesIsAnError) {
    givePages(0);
    expectError(QStringLiteral("The fax has no pages"));
    EXPECT_EQ(pages.renders, 0);
}

TEST_F(StampEngineTest, ASourceErrorPropagatesWithItsKind) {
    givePages(5);
    pages.failAtIndex = 2;
    // The type matters as well as the failure: wrapping it in a plain Error would fail here.
    EXPECT_THROW(stamp(), MalformedDataError);
    // Indexes 0, 1 and 2; the failing render is counted too.
    EXPECT_EQ(pages.renders, 3) << "no page after the failing one is rendered";
}

// The unsuitable page is always the second of three, so messages name page 2 and the render count
// shows whether the engine went on to the third.
TEST_F(StampEngineTest, UnsuitablePagesEndStampingWithAnError) {
    struct Case {
        PageImage page;
        const char* message;
    };
    PageImage truncated = whitePage(100, 100);
    // Keeps 100 of the 40,000 bytes that the stated size needs.
    truncated.pixels.truncate(100);
    const Case cases[] = {
        // 44 px at 200 dpi is 15.84 pt: no room for the 16-point band.
        {whitePage(100, 44), "Page 2 is too small to stamp"},
        {whitePage(100, 45), nullptr},
        {whitePage(1, 100), "Page 2 is too small to stamp"},
        {PageImage{0, 0, {}}, "The page image is malformed"},
        {std::move(truncated), "The page image is malformed"},
        // Wider than any PDF page may be (200 inches).
        {PageImage{40001, 1, {}}, "The page image is malformed"},
        {whitePage(40001, 50), "Page 2 is too large to stamp"},
    };
    for (const Case& c : cases) {
        pages.renders = 0;
        pages.pageTotal = 3;
        // Capturing the case by reference is fine because each stamp() call ends within its own
        // pass of the loop.
        pages.page = [&](int i) { return i == 1 ? c.page : whitePage(100, 100); };
        // A null message marks a page that must be accepted: 45 pixels are 16.2 points, just more
        // than the band.
        if (!c.message) {
            EXPECT_NO_THROW(stamp());
            continue;
        }
        expectError(QString::fromUtf8(c.message));
        // The good first page and the bad second one; the third is not rendered.
        EXPECT_EQ(pages.renders, 2) << c.message;
    }
}

TEST_F(StampEngineTest, ParallelRenderingWritesTheSameDocument) {
    pages.pageTotal = 7;
    // Each page has its own width and shade, so pages written in the wrong order would change the
    // output. The largest shade is 6 * 30 = 180, which fits in a byte.
    pages.page = [](int i) { return solidPage(200 + i, 300, {std::uint8_t(i * 30), 0, 0, 255}); };
    const QByteArray one = stamp();
    job.threads = 3;
    // The single-threaded run above has already counted its source, so the count starts again.
    pages.sources = 0;
    EXPECT_EQ(stamp(), one);
    EXPECT_EQ(pages.sources, 3) << "one source per render thread";
}

// Pages 8 and 31 both fail, and with three threads their order of completion is not fixed. The
// error must still name the earlier page, as it would on one thread.
TEST_F(StampEngineTest, InParallelTheFirstFailingPageIsReported) {
    job.threads = 3;
    pages.pageTotal = 40;
    pages.page = [](int i) {
        if (i == 7 || i == 30) return whitePage(100, 10);
        return whitePage(100, 100);
    };
    expectError(QStringLiteral("Page 8 is too small to stamp"));
}

TEST_F(StampEngineTest, AScratchFileThatCannotBeMadeIsAnError) {
    givePages(1);
    // A temporary directory that is a plain file: nothing can be created in it, even as root.
    QTemporaryFile notADirectory;
    ASSERT_TRUE(notADirectory.open());
    const QByteArray old = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(notADirectory.fileName()));
    // Only the engine's own scratch file may fail here. If stampOutput could not make its file it
    // would throw a std::runtime_error, which this handler does not take.
    try {
        stamp();
        ADD_FAILURE() << "stamped without anywhere to write";
    } catch (const Error& e) {
        // Only the start is compared, leaving room for a reason after it.
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("The stamped PDF could not be written")))
            << e.message().toStdString();
    }
    // A variable that was unset is removed again, not left behind as an empty one, so later tests
    // see the original environment.
    if (old.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", old);
}

// A missing sender is replaced by "unknown", while a missing time drops out together with its
// separator.
TEST_F(StampEngineTest, FooterWithoutSenderOrTime) {
    givePages(1);
    job.fromNumber.reset();
    job.receivedAt.reset();
    EXPECT_EQ(pageTexts(stamp()),
              QStringList{QStringLiteral("From: unknown") + dot + QStringLiteral("Page 1 of 1")});
}

// A locale with a decimal comma must not leak into the PDF's numbers or the footer.
TEST_F(StampEngineTest, OutputDoesNotDependOnTheLocale) {
    pages.pageTotal = 2;
    pages.page = [](int i) { return i == 0 ? whitePage(1700, 2200) : whitePage(1654, 2339); };
    const QByteArray plain = stamp();

    QTemporaryDir locales;
    // Copied into a string because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    const std::string oldLocale = std::setlocale(LC_ALL, nullptr);
    const char* old = std::getenv("LOCPATH");
    // Also copied, since setenv below may invalidate the pointer from getenv. An empty optional
    // records that the variable was unset.
    const std::optional<std::string> oldPath = old ? std::optional<std::string>(old) : std::nullopt;
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        // No German locale installed: build one from the glibc sources into a private path.
        const int rc = QProcess::execute(QStringLiteral("localedef"),
                                         {QStringLiteral("-i"), QStringLiteral("de_DE"),
                                          QStringLiteral("-f"), QStringLiteral("UTF-8"),
                                          locales.filePath(QStringLiteral("de_DE.UTF-8"))});
        // localedef exits with 1 when it gave warnings but still wrote the locale, so that counts
        // as success.
        ASSERT_TRUE(rc == 0 || rc == 1) << "localedef failed: " << rc;
        // glibc looks for compiled locales in this directory, so the second setlocale call can
        // find the new one.
        setenv("LOCPATH", locales.path().toUtf8().constData(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    }
    char buffer[16];
    // Proves the comma is really in force; otherwise the comparison at the end could pass without
    // testing anything.
    std::snprintf(buffer, sizeof buffer, "%.1f", 0.5);
    EXPECT_STREQ(buffer, "0,5") << "the locale has a decimal comma";

    QByteArray german;
    // An exception is recorded here instead of leaving the test, so the lines that restore the
    // locale and LOCPATH still run. `german` then stays empty and the final comparison fails.
    EXPECT_NO_THROW(german = stamp());
    std::setlocale(LC_ALL, oldLocale.c_str());
    if (oldPath)
        setenv("LOCPATH", oldPath->c_str(), 1);
    else
        unsetenv("LOCPATH");

    EXPECT_EQ(german, plain);
}

// Pages of given sizes that render in bands; records the band each page was asked for.
class BandedFakeSource : public PageSource {
public:
    // Shared by the sources of one run. Both result vectors must already have one element per
    // page, because they are accessed with at(), which throws when the index is out of range.
    struct Record {
        std::vector<std::pair<int, int>> sizes;
        std::vector<qint64> bandAsked;
        std::vector<int> bands;
        std::atomic<int> sources{0};
    };
    explicit BandedFakeSource(Record& record)
        : _record(record) {}
    int pageCount() override { return int(_record.sizes.size()); }
    // Makes the test fail if the engine renders a page whole instead of in bands.
    PageImage render(int, double) override { throw Error(QStringLiteral("rendered whole")); }
    std::optional<std::pair<int, int>> bandedSize(int index, double) override {
        return _record.sizes.at(std::size_t(index));
    }
    void renderBands(int index, double, qint64 bandPixels, const RowSink& sink) override {
        const auto [width, height] = _record.sizes.at(std::size_t(index));
        _record.bandAsked.at(std::size_t(index)) = bandPixels;
        // Whole rows that fit in the band, at least one and at most the page. For 100,000 pixels,
        // a width of 1000 gives 100 rows, while a width of 200 gives 500, cut to the page's 300.
        const int bandRows = int(std::clamp<qint64>(bandPixels / width, 1, height));
        const std::vector<std::uint8_t> white(std::size_t(width) * std::size_t(bandRows), 255);
        // The last band holds only the rows left over: 2500 rows in bands of 750 come as 750, 750,
        // 750 and 250, so four bands.
        for (int top = 0; top < height; top += bandRows) {
            ++_record.bands.at(std::size_t(index));
            sink(white.data(), width, std::min(bandRows, height - top), width);
        }
    }

private:
    Record& _record;
};

// A page larger than a band is drawn again for each band: a fax with one renders on one
// thread, and such a page takes the largest band the budget leaves beside an image of its
// size, at most a quarter of the budget, never less than a band of several threads.
TEST(StampEngineBands, ALargePageTakesFewerBandsOfTheOneThreadsBudget) {
    // Image sizes count one byte per pixel. A 1000 by 1500 page is capped at a quarter, 1,000,000
    // pixels, so two bands. A 1000 by 2500 page leaves 1,500,000 bytes and gets half that number
    // in pixels. A 2000 by 2000 page uses up the budget and falls back to 100,000 pixels, or 50
    // rows, so 40 bands.
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> sizes;
        std::vector<qint64> bandAsked;
        std::vector<int> bands;
        // Three small pages get three sources although four threads are allowed; a large page
        // brings it down to one.
        int sources;
        int largePages; // calls of the hook
    };
    // A budget of 4,000,000 bytes and bands of 100,000 pixels for several threads.
    const Case cases[] = {
        {"pages within a band",
         {{200, 300}, {200, 300}, {200, 300}},
         {100'000, 100'000, 100'000},
         {1, 1, 1},
         3,
         0},
        {"a quarter of the budget", {{1000, 1500}}, {1'000'000}, {2}, 1, 1},
        {"what a larger page leaves beside its image", {{1000, 2500}}, {750'000}, {4}, 1, 1},
        {"no room left: bands of several threads", {{2000, 2000}}, {100'000}, {40}, 1, 1},
        {"a small page beside a large one",
         {{200, 300}, {1000, 1500}},
         {100'000, 1'000'000},
         {1, 2},
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BandedFakeSource::Record record;
        record.sizes = c.sizes;
        // Sizes the vector for at() and sets 0, which no case expects, so a page that was never
        // asked for shows up.
        record.bandAsked.assign(c.sizes.size(), 0);
        record.bands.assign(c.sizes.size(), 0);
        StampJob job;
        job.threads = 4;
        job.renderMemory = 4'000'000;
        job.bandPixels = 100'000;
        int largePages = 0;
        job.largePages = [&] { ++largePages; };
        const QByteArray pdf = test::stampOutput([&](std::FILE* out) {
            stampPages(
                [&] {
                    ++record.sources;
                    return std::make_unique<BandedFakeSource>(record);
                },
                job, out);
        });
        EXPECT_EQ(pageSizes(pdf).size(), c.sizes.size());
        EXPECT_EQ(record.bandAsked, c.bandAsked);
        EXPECT_EQ(record.bands, c.bands);
        EXPECT_EQ(record.sources, c.sources);
        EXPECT_EQ(largePages, c.largePages);
    }
}

} // namespace
} // namespace quorvel
