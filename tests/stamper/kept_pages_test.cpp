// Pages that are one fax image keep it: the engine with poppler and qpdf on the fax-like
// fixtures (tests/fixtures/make_fax_fixtures.sh) and on small hand-made variants.

#include "poppler_page_source.h"
#include "printing/pdf_tools.h"
#include "printing/test_pdf.h"
#include "stamp_engine.h"
#include "stamper/stamp_output.h"
#include "support/time_zone.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

using namespace std::chrono;
using quorvel::test::pageSizes;
using quorvel::test::pageTexts;

namespace quorvel {
namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture (build the fax_fixtures target): " +
                                 path.toStdString());
    return file.readAll();
}

QByteArray fixture(const QString& name) {
    return readFile(QStringLiteral(QUORVEL_FAX_FIXTURES "/") + name);
}

// Stamps in-process as the helper does; without `keep`, every page is rendered. `kept`, when
// given, receives how many pages kept their image.
QByteArray stampPdf(const QByteArray& pdf, bool keep = true, int threads = 1, int* kept = nullptr) {
    auto bytes = std::make_shared<const QByteArray>(pdf);
    StampJob job;
    job.threads = threads;
    job.fromNumber = QStringLiteral("(212) 555-0100");
    job.receivedAt = sys_days(year(2025) / 3 / 5) + hours(20) + minutes(7);
    const FaxImagePages images(bytes);
    return test::stampOutput([&](std::FILE* out) {
        const int keptPages = stampPages([&] { return std::make_unique<PopplerPageSource>(bytes); },
                                         job, out, keep ? &images : nullptr);
        if (kept) *kept = keptPages;
    });
}

struct Grey {
    int width = 0;
    int height = 0;
    QByteArray pixels;
    int at(int x, int y) const { return quint8(pixels[qsizetype(y) * width + x]); }
};

// Page `page` of the PDF as pdftoppm renders it in grey.
Grey render(const QByteArray& pdf, int page, double dpi) {
    const test::PdfFile file(pdf);
    QTemporaryDir dir;
    const QString prefix = dir.filePath(QStringLiteral("page"));
    test::runTool(QStringLiteral("pdftoppm"),
                  {QStringLiteral("-cropbox"), QStringLiteral("-r"), QString::number(dpi, 'f', 3),
                   QStringLiteral("-gray"), QStringLiteral("-singlefile"), QStringLiteral("-f"),
                   QString::number(page), QStringLiteral("-l"), QString::number(page), file.path(),
                   prefix});
    const QByteArray pgm = readFile(prefix + QStringLiteral(".pgm"));
    // P5, width, height, 255, one white space, pixels.
    const QList<QByteArray> header = pgm.left(64).simplified().split(' ');
    Grey out{header.value(1).toInt(), header.value(2).toInt(), {}};
    out.pixels = pgm.right(qsizetype(out.width) * out.height);
    return out;
}

// The share of 6-pixel blocks whose mean grey differs by more than a quarter between `b` and
// the part of `a` at (ax, ay): next to none for the same picture resampled, many for a moved,
// turned or scaled one.
double blocksApart(const Grey& a, int ax, int ay, const Grey& b) {
    constexpr int block = 6;
    const int w = std::min(a.width - ax, b.width) / block;
    const int h = std::min(a.height - ay, b.height) / block;
    int apart = 0;
    for (int by = 0; by < h; ++by)
        for (int bx = 0; bx < w; ++bx) {
            int sa = 0, sb = 0;
            for (int y = 0; y < block; ++y)
                for (int x = 0; x < block; ++x) {
                    sa += a.at(ax + bx * block + x, ay + by * block + y);
                    sb += b.at(bx * block + x, by * block + y);
                }
            if (std::abs(sa - sb) > 64 * block * block) ++apart;
        }
    return double(apart) / (double(w) * h);
}

const QString dot = QStringLiteral(" \u00B7 ");

class KeptPagesTest : public ::testing::Test {
protected:
    test::TimeZoneGuard tz{"America/New_York"};
};

TEST_F(KeptPagesTest, AFaxImageIsKeptAsItsOwnBytesAtTheRenderedPagesSizeUnderTheFooter) {
    struct Case {
        const char* name;
        bool globals = false;
    };
    const Case cases[] = {
        {"g4_standard"}, {"g4_fine"},    {"g3_standard"}, {"g3_fine"}, {"jbig2_globals", true},
        {"dct_colour"},  {"flate_1bit"}, {"rotated"},     {"cropped"}};
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        SCOPED_TRACE(c.name);
        const QByteArray source = fixture(name + QStringLiteral(".pdf"));
        const QByteArray stamped = stampPdf(source);

        // The image's encoded bytes are in the output as they were, and no JPEG of the page.
        EXPECT_EQ(stamped.count(fixture(name + QStringLiteral(".image"))), 1);
        if (c.globals) EXPECT_TRUE(stamped.contains(fixture(name + QStringLiteral(".globals"))));
        EXPECT_FALSE(stamped.contains("/DeviceGray /Filter /DCTDecode"));

        // The size a rendered page has, and the footer in its band.
        const auto sizes = pageSizes(stamped);
        const auto rendered = pageSizes(stampPdf(source, false));
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_NEAR(sizes[0].width, rendered[0].width, 0.01);
        EXPECT_NEAR(sizes[0].height, rendered[0].height, 0.01);
        EXPECT_EQ(pageTexts(stamped), QStringList{QStringLiteral("From +1 (212) 555-0100") + dot +
                                                  QStringLiteral("Received Mar 5, 2025 3:07 PM") +
                                                  dot + QStringLiteral("Page 1 of 1")});

        // At 300 dpi the page above the band is the source page scaled by s, centred.
        const double s = (sizes[0].height - 16) / sizes[0].height;
        const Grey out = render(stamped, 1, 300);
        const Grey in = render(source, 1, 300 * s);
        const int left = int(std::lround(sizes[0].width * (1 - s) / 2 * 300 / 72));
        const double same = blocksApart(out, left, 0, in);
        const double moved = blocksApart(out, left + 30, 0, in);
        EXPECT_LT(same, 0.001);
        // The measure tells a picture moved by a tenth of an inch.
        EXPECT_GT(moved, 0.01);
    }
}

TEST_F(KeptPagesTest, AFaxMixesKeptAndRenderedPages) {
    const QByteArray stamped = stampPdf(fixture(QStringLiteral("mixed.pdf")));
    EXPECT_EQ(stamped.count(fixture(QStringLiteral("g4_fine.image"))), 1);
    EXPECT_EQ(stamped.count(fixture(QStringLiteral("dct_colour.image"))), 1);
    EXPECT_EQ(stamped.count("/DeviceGray /Filter /DCTDecode"), 1) << "the text page is rendered";
    const QStringList texts = pageTexts(stamped);
    ASSERT_EQ(texts.size(), 3);
    // Rendered, the text page keeps no text of its own, only the footer.
    EXPECT_TRUE(texts[1].startsWith(QStringLiteral("From +1 (212) 555-0100")));
    EXPECT_TRUE(texts[1].endsWith(QStringLiteral("Page 2 of 3")));
    EXPECT_TRUE(texts[2].endsWith(QStringLiteral("Page 3 of 3")));
}

// The helper looks at its output again only when something of the fax is in it.
TEST_F(KeptPagesTest, TheStampSaysHowManyPagesKeptTheirImage) {
    struct Case {
        const char* fixture;
        bool keep;
        int kept;
    };
    const Case cases[] = {
        {"mixed.pdf", true, 2},       {"mixed.pdf", false, 0},     {"g4_fax.pdf", true, 2},
        {"mixed_sizes.pdf", true, 0}, {"extra_mark.pdf", true, 0}, {"truncated_g4.pdf", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        int kept = -1;
        stampPdf(fixture(QString::fromUtf8(c.fixture)), c.keep, 1, &kept);
        EXPECT_EQ(kept, c.kept) << (c.keep ? "kept where it can" : "every page rendered");
    }
}

TEST_F(KeptPagesTest, TheSameFaxGivesTheSameBytesOnAnyNumberOfThreads) {
    const QByteArray source = fixture(QStringLiteral("mixed.pdf"));
    const QByteArray one = stampPdf(source, true, 1);
    for (const int threads : {2, 8})
        EXPECT_EQ(stampPdf(source, true, threads), one) << threads << " threads";
}

TEST_F(KeptPagesTest, PagesSharingAnImageShareItInTheOutput) {
    // One noise image drawn by 100 pages: kept once, not a hundred times.
    const QByteArray source = fixture(QStringLiteral("dense_grey_100.pdf"));
    const QByteArray stamped = stampPdf(source);
    EXPECT_EQ(pageTexts(stamped).size(), 100);
    EXPECT_LT(stamped.size(), source.size() * 6 / 5);
}

// Hostile pages: refused when read, or when their data is decoded; none is kept.
TEST_F(KeptPagesTest, HostileImagesAreNeverKept) {
    struct Case {
        const char* name;
        bool candidate; // read as one image; its data must then fail the check
    };
    const Case cases[] = {
        {"huge_declared.pdf", false}, {"painted_twice.pdf", false}, {"extra_mark.pdf", false},
        {"truncated_g4.pdf", true},   {"jbig2_bomb.pdf", true},     {"memory_hungry.pdf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = std::make_shared<const QByteArray>(fixture(QString::fromUtf8(c.name)));
        const FaxImagePages images(bytes);
        const std::optional<KeptPage> page = images.page(0, 200);
        ASSERT_EQ(page.has_value(), c.candidate);
        if (!page) continue;
        const QByteArray data = QByteArray::fromStdString(images.streamData(page->image.id));
        const QByteArray globals =
            page->image.globalsId >= 0
                ? QByteArray::fromStdString(images.streamData(page->image.globalsId))
                : QByteArray();
        EXPECT_FALSE(keptImageDecodes(*page, data, globals));
    }
    // Damage that shows only when decoding falls back to rendering the page.
    const QByteArray stamped = stampPdf(fixture(QStringLiteral("truncated_g4.pdf")));
    EXPECT_EQ(stamped.count("/DeviceGray /Filter /DCTDecode"), 1);
}

// A page rendered in bands is the page rendered whole, to the pixel and to the JPEG byte;
// only an image drawn larger than its pixels is interpolated a little differently at the
// bands' edges. Which pages are banded depends on their size alone, so a fax stamps the same
// on any number of threads.
TEST(BandedRendering, GivesThePageRenderedWhole) {
    struct Case {
        const char* fixture;
        int page;
        bool exact = true;
    };
    const Case cases[] = {{"mixed_sizes.pdf", 2}, {"transparency.pdf", 1},
                          {"rotated.pdf", 1},     {"cropped.pdf", 1},
                          {"fine_fax.pdf", 1},    {"dct_colour.pdf", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        PopplerPageSource source(
            std::make_shared<const QByteArray>(fixture(QString::fromUtf8(c.fixture))));
        const PageImage whole = source.render(c.page - 1, 200);
        const auto size = source.bandedSize(c.page - 1, 200);
        ASSERT_TRUE(size.has_value());
        ASSERT_EQ(*size, std::pair(whole.width, whole.height));

        QByteArray banded;
        int bands = 0;
        BandedJpeg jpeg(whole.width, whole.height);
        source.renderBands(c.page - 1, 200, 700'000,
                           [&](const std::uint8_t* data, int width, int rows, qsizetype stride) {
                               ++bands;
                               for (int y = 0; y < rows; ++y)
                                   banded.append(reinterpret_cast<const char*>(data) + y * stride,
                                                 width);
                               jpeg.add(data, width, rows, stride);
                           });
        EXPECT_GT(bands, 4);
        ASSERT_EQ(banded.size(), whole.pixels.size());
        qsizetype differ = 0;
        for (qsizetype i = 0; i < banded.size(); ++i)
            differ += banded[i] != whole.pixels[i];
        if (c.exact) {
            EXPECT_EQ(differ, 0);
            EXPECT_TRUE(jpeg.finish() == encodePageJpeg(whole)) << "the JPEGs differ";
        } else {
            EXPECT_LT(differ, banded.size() / 200);
        }
    }
}

TEST(BandedRendering, AStampIsTheSameInBandsOrWhole) {
    const QByteArray source = fixture(QStringLiteral("mixed_sizes.pdf"));
    const auto stamp = [&](qint64 bandPixels) {
        auto bytes = std::make_shared<const QByteArray>(source);
        StampJob job;
        job.bandPixels = bandPixels;
        job.renderMemory = 4 * bandPixels; // bands no larger for a page over bandPixels
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose);
        stampPages([&] { return std::make_unique<PopplerPageSource>(bytes); }, job, out.get());
        QByteArray result(std::ftell(out.get()), Qt::Uninitialized);
        std::rewind(out.get());
        return std::fread(result.data(), 1, std::size_t(result.size()), out.get()) ==
                       std::size_t(result.size())
                   ? result
                   : QByteArray();
    };
    const QByteArray banded = stamp(1'000'000);
    EXPECT_FALSE(banded.isEmpty());
    EXPECT_TRUE(banded == stamp(50'000'000));
}

// --- Hand-made variants of one small image page --------------------------------------------

QByteArray streamObject(const QByteArray& dict, const QByteArray& data) {
    return "<< " + dict + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

// A 64 x 64 bilevel checkerboard, Flate-compressed.
QByteArray checkerboard() {
    QByteArray bits;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 8; ++x)
            bits.append(char((y / 8) % 2 ? 0xF0 : 0x0F));
    uLongf size = compressBound(uLong(bits.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(bits.constData()), uLong(bits.size()));
    out.truncate(qsizetype(size));
    return out;
}

struct Variant {
    const char* what;
    QByteArray page = "";  // extra page entries
    QByteArray image = ""; // extra image entries
    QByteArray content = "q 612 0 0 792 0 0 cm /I Do Q";
    QByteArray space = "/DeviceGray";
    QByteArray filter = "/FlateDecode";
    QByteArray extraObject = "<< >>"; // object 6, for entries to refer to
};

QByteArray variantPdf(const Variant& v) {
    return test::pdfOfObjects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
         "/Resources << /XObject << /I 5 0 R >> >> " +
             v.page + " >>",
         streamObject("", v.content),
         streamObject("/Type /XObject /Subtype /Image /Width 64 /Height 64 "
                      "/BitsPerComponent 1 /ColorSpace " +
                          v.space + " /Filter " + v.filter + " " + v.image,
                      checkerboard()),
         v.extraObject});
}

TEST(FaxImagePages, OnlyAPageThatIsOneImageAndNothingElseIsKept) {
    const QByteArray form = streamObject(
        "/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << >>", "0 g 0 0 1 1 re f");
    const Variant kept[] = {
        {"plain"},
        {"inside nested q and cm", "", "", "q 1 0 0 1 0 0 cm q 612 0 0 792 0 0 cm /I Do Q Q"},
        {"a filter array of one", "", "", "q 612 0 0 792 0 0 cm /I Do Q", "/DeviceGray",
         "[/FlateDecode]"},
        {"a decode array", "", "/Decode [1 0]"},
        {"the colour space by reference", "", "", "q 612 0 0 792 0 0 cm /I Do Q", "6 0 R",
         "/FlateDecode", "/DeviceGray"},
        {"no annotations", "/Annots []"},
    };
    const Variant rendered[] = {
        {"a soft mask", "", "/SMask 6 0 R", "q 612 0 0 792 0 0 cm /I Do Q", "/DeviceGray",
         "/FlateDecode",
         streamObject("/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                      "/ColorSpace /DeviceGray",
                      "\x80")},
        {"a colour key mask", "", "/Mask [0 0]"},
        {"a stencil mask", "", "/ImageMask true"},
        {"a transparency group", "/Group << /S /Transparency >>"},
        {"an annotation", "/Annots [6 0 R]", "", "q 612 0 0 792 0 0 cm /I Do Q", "/DeviceGray",
         "/FlateDecode", "<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] >>"},
        {"the image painted twice", "", "", "q 612 0 0 792 0 0 cm /I Do /I Do Q"},
        {"a mark beside it", "", "", "q 612 0 0 792 0 0 cm /I Do Q 0 0 10 10 re f"},
        {"a graphics state", "", "", "/G gs q 612 0 0 792 0 0 cm /I Do Q"},
        {"an inline image", "", "", "q 612 0 0 792 0 0 cm BI /W 1 /H 1 /BPC 1 /CS /G ID \x80 EI Q"},
        {"nothing painted", "", "", "q Q"},
        {"a flat image", "", "", "q 612 0 0 0 0 0 cm /I Do Q"},
        {"an ICC colour space", "", "", "q 612 0 0 792 0 0 cm /I Do Q", "[/ICCBased 6 0 R]",
         "/FlateDecode", streamObject("/N 1", "icc")},
        {"two filters", "", "", "q 612 0 0 792 0 0 cm /I Do Q", "/DeviceGray",
         "[/ASCIIHexDecode /FlateDecode]"},
        {"another filter", "", "", "q 612 0 0 792 0 0 cm /I Do Q", "/DeviceGray",
         "/RunLengthDecode"},
        {"a bilevel filter on colour", "", "", "q 612 0 0 792 0 0 cm /I Do Q", "/DeviceRGB",
         "/CCITTFaxDecode"},
        {"an unknown decode parameter", "", "/DecodeParms << /Whatever 1 >>"},
        {"a form instead of an image", "", "", "q 612 0 0 792 0 0 cm /F Do Q", "/DeviceGray",
         "/FlateDecode", form},
        {"a page too small for the band", "/CropBox [0 0 612 10]"},
        {"optional content", "", "/OC 6 0 R"},
    };
    for (const Variant& v : kept) {
        auto bytes = std::make_shared<const QByteArray>(variantPdf(v));
        EXPECT_TRUE(FaxImagePages(bytes).page(0, 200).has_value()) << v.what;
    }
    for (const Variant& v : rendered) {
        auto bytes = std::make_shared<const QByteArray>(variantPdf(v));
        EXPECT_FALSE(FaxImagePages(bytes).page(0, 200).has_value()) << v.what;
    }
}

TEST(FaxImagePages, NothingIsKeptOfADocumentQpdfMustRepairOrCannotRead) {
    QByteArray damaged = variantPdf(Variant{"plain"});
    damaged.replace("startxref\n", "startxref\n9"); // the cross-reference table is not there
    for (const QByteArray& pdf : {damaged, QByteArray("not a PDF")}) {
        const FaxImagePages images(std::make_shared<const QByteArray>(pdf));
        EXPECT_FALSE(images.page(0, 200).has_value());
        EXPECT_THROW(images.streamData(5 << 16), std::exception);
    }
}

} // namespace
} // namespace quorvel
