// Stamps fax-like PDFs (tests/fixtures/make_fax_fixtures.sh) with the real stamping helper
// and prints stamped faxes on the private cupsd of tests/env/services.sh.

#include "pdf_tools.h"
#include "printing/fax_printer.h"
#include "printing/page_stamp.h"
#include "printing/pdf_queue.h"
#include "printing_service/cups_printing_service.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

// GoogleTest finds this by argument-dependent lookup, so it must stay in the global namespace,
// where QString is declared. It makes failed comparisons show readable text.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

using namespace std::chrono;
using quorvel::test::runTask;
using namespace quorvel::test;

namespace quorvel {
namespace {

QByteArray fixture(const char* name) {
    QFile file(QStringLiteral(QUORVEL_FAX_FIXTURES "/") + QString::fromUtf8(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture (build the fax_fixtures target): " +
                                 file.fileName().toStdString());
    return file.readAll();
}

// The file name is fixed, so a second call with the same directory replaces the first PDF. The
// path is good only as long as dir lives.
QString writeTemp(QTemporaryDir& dir, const QByteArray& pdf) {
    const QString path = dir.filePath(QStringLiteral("stamped.pdf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        throw std::runtime_error("cannot write the PDF");
    return path;
}

// The first page's JPEG, decoded: the stamper embeds each page's JPEG as it is.
struct GreyImage {
    int width = 0;
    int height = 0;
    // One byte per pixel, 0 black to 255 white, in rows from the top without padding.
    std::vector<std::uint8_t> pixels;
    // Takes fractions of the width and height from the top left, from 0 up to but not including 1.
    // On a 1700 x 2200 page, at(0.9, 0.1) reads column 1530 of row 220, which is index 220 * 1700
    // + 1530 = 375530.
    int at(double fx, double fy) const {
        return pixels[std::size_t(int(fy * height)) * width + int(fx * width)];
    }
};

GreyImage firstJpeg(const QByteArray& pdf) {
    // A JPEG begins with FF D8, followed by the FF of its next marker. The slice runs up to the
    // PDF's endstream keyword, so it may carry a line break after the JPEG's own end.
    const qsizetype start = pdf.indexOf("\xFF\xD8\xFF");
    const qsizetype end = pdf.indexOf("endstream", start);
    if (start < 0 || end < 0) throw std::runtime_error("no JPEG in the PDF");
    const QByteArray jpeg = pdf.mid(start, end - start);
    GreyImage out;
    tjhandle tj = tjInitDecompress();
    int subsampling = 0, colorspace = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.constData());
    int rc = tjDecompressHeader3(tj, data, jpeg.size(), &out.width, &out.height, &subsampling,
                                 &colorspace);
    // The header gives the size that the buffer needs, so decoding waits for it. Failures of both
    // steps stay in rc until after tjDestroy, which frees the decoder before the throw.
    if (rc == 0) {
        out.pixels.resize(std::size_t(out.width) * out.height);
        // A pitch of 0 means rows packed at the image width, which is the layout that
        // GreyImage::at indexes.
        rc = tjDecompress2(tj, data, jpeg.size(), out.pixels.data(), out.width, 0, out.height,
                           TJPF_GRAY, 0);
    }
    tjDestroy(tj);
    if (rc != 0) throw std::runtime_error("the embedded JPEG does not decode");
    return out;
}

const QString dot = QStringLiteral(" \u00B7 ");

class StampedFaxTest : public ::testing::Test {
protected:
    CupsPrintingService service;
    PageStamper stamper{QStringLiteral(QUORVEL_STAMPER_PATH)};
    QTemporaryDir dir;
    Instant receivedAt;
    // Null when TZ was not set at all, and empty but not null when it was set to nothing; TearDown
    // uses the difference to unset or restore it.
    QString zone;

    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) zone = QString::fromUtf8(tz);
        // The footer shows local time, so the zone is pinned. New York is at UTC-5 on 5 March,
        // before daylight saving begins, and 20:07 UTC becomes 3:07 PM.
        setenv("TZ", "America/New_York", 1);
        tzset();
        // 2025-03-05 15:07 in New York.
        receivedAt = sys_days(year(2025) / 3 / 5) + hours(20) + minutes(7);
    }
    void TearDown() override {
        if (zone.isNull())
            unsetenv("TZ");
        else
            setenv("TZ", zone.toUtf8().constData(), 1);
        tzset();
    }

    PdfDocument stampDocument(const char* name) {
        return runTask(stamper.stamp(fixture(name), std::nullopt, QStringLiteral("(212) 555-0100"),
                                     receivedAt),
                       minutes(4));
    }
    QByteArray stamp(const char* name) { return stampDocument(name).toBytes(); }

    // The footer as pdftotext should return it: footer(2, 3) ends in "Page 2 of 3". The sender was
    // given to the stamper without a country code, so the +1 here has to come from the stamper's
    // formatting.
    QString footer(int page, int total) const {
        return QStringLiteral("From +1 (212) 555-0100") + dot +
               QStringLiteral("Received Mar 5, 2025 3:07 PM") + dot + QStringLiteral("Page ") +
               QString::number(page) + QStringLiteral(" of ") + QString::number(total);
    }
};

TEST_F(StampedFaxTest, StampsAG4FaxScan) {
    const QString path = writeTemp(dir, stamp("g4_fax.pdf"));
    const auto sizes = pageSizes(path);
    ASSERT_EQ(sizes.size(), 2u);
    // 1728 fax pixels at 204 dpi: 609.88 x 792 points, within one 200-dpi pixel.
    for (const PagePoints& size : sizes) {
        // One pixel at 200 dpi is 72 / 200 = 0.36 points, hence the tolerance of 0.4.
        EXPECT_NEAR(size.width, 609.88, 0.4);
        EXPECT_NEAR(size.height, 792, 0.4);
    }
    // The comparison is with the page's whole text, so it also shows that a scanned page yields no
    // text but the footer.
    EXPECT_EQ(pageTexts(path), (QStringList{footer(1, 2), footer(2, 2)}));
}

TEST_F(StampedFaxTest, MixedPageSizesKeepTheirOwnSizes) {
    const QString path = writeTemp(dir, stamp("mixed_sizes.pdf"));
    const auto sizes = pageSizes(path);
    ASSERT_EQ(sizes.size(), 3u);
    // Letter, A4, then Letter again, so a size carried over from the page before would show on
    // page 2 or 3.
    const PagePoints expected[] = {{612, 792}, {595, 842}, {612, 792}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(sizes[i].width, expected[i].width, 0.4) << "page " << i + 1;
        EXPECT_NEAR(sizes[i].height, expected[i].height, 0.4) << "page " << i + 1;
    }
    const QStringList texts = pageTexts(path);
    ASSERT_EQ(texts.size(), 3);
    EXPECT_EQ(texts[2], footer(3, 3));
}

TEST_F(StampedFaxTest, TransparentAreasComeOutWhite) {
    const GreyImage page = firstJpeg(stamp("transparency.pdf"));
    // Letter at 200 dpi: 612 / 72 * 200 = 1700 and 792 / 72 * 200 = 2200.
    ASSERT_EQ(page.width, 1700);
    ASSERT_EQ(page.height, 2200);
    // JPEG has no transparency, so an unpainted spot is white only if the page was drawn over
    // white. The limits leave a few grey levels for JPEG loss. For the red area the grey is 0.299
    // * 255 + 0.701 * 128, about 166.
    EXPECT_GE(page.at(0.9, 0.1), 250) << "nothing drawn";
    EXPECT_LE(page.at(0.2, 0.85), 5) << "opaque black square";
    // Half-transparent red over white: R 255, G and B about 128, luminance about 166.
    EXPECT_NEAR(page.at(0.2, 0.3), 166, 6);
}

TEST_F(StampedFaxTest, TheHundredAndFirstPageRaises) {
    // Caught by hand rather than with EXPECT_THROW because the limit carried by the exception is
    // checked too. An exception of another type leaves the test and fails it.
    try {
        stamp("pages_101.pdf");
        FAIL() << "a 101-page fax was stamped";
    } catch (const TooManyPagesToStamp& e) {
        EXPECT_EQ(e.limit(), 100);
    }
}

TEST_F(StampedFaxTest, BadDocumentsEndWithAnErrorNotACrash) {
    for (const char* name : {"oversized.pdf", "encrypted.pdf", "garbage.pdf", "zero_pages.pdf"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(stamp(name), Error);
    }
    // Keeping the first third cuts off the end of the file, where a PDF says how to find its
    // cross-reference table. The optional arguments are all left out, so the document alone must
    // cause the error.
    QByteArray truncated = fixture("g4_fax.pdf");
    truncated.truncate(truncated.size() / 3);
    EXPECT_THROW(
        runTask(stamper.stamp(truncated, std::nullopt, std::nullopt, std::nullopt), minutes(2)),
        Error);
}

// --- On the private cupsd --------------------------------------------------------------

class StampedFaxPrintTest : public StampedFaxTest {
protected:
    QString cupsDir;
    // The process id keeps test runs that share one cupsd from using the same queue and output
    // file.
    QString queue = QStringLiteral("stamped-fax-%1").arg(QCoreApplication::applicationPid());
    QString output;

    void SetUp() override {
        StampedFaxTest::SetUp();
        cupsDir = QString::fromUtf8(qgetenv("QUORVEL_TEST_CUPS_DIR"));
        // Without CUPS_SERVER the CUPS tools would turn to the machine's default print server
        // instead of the private one.
        ASSERT_FALSE(cupsDir.isEmpty() || qgetenv("CUPS_SERVER").isEmpty())
            << "run under tests/env/services.sh (services_start): CUPS_SERVER and "
               "QUORVEL_TEST_CUPS_DIR are not set";
        output = cupsDir + QStringLiteral("/out/") + queue + QStringLiteral(".pdf");
        QFile::remove(output);
        // The -E has to follow -p: there it enables the queue and makes it accept jobs, while
        // before -p it asks for encryption. The file: device makes the queue write its result to
        // output.
        runTool(QStringLiteral("lpadmin"),
                {QStringLiteral("-p"), queue, QStringLiteral("-E"), QStringLiteral("-v"),
                 QStringLiteral("file://") + output, QStringLiteral("-o"),
                 QStringLiteral("PageSize=Letter"), QStringLiteral("-P"), test::pdfPrinterPpd()});
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when the assertion in SetUp failed, and an empty cupsDir
        // means that no queue was made. QProcess::execute does not throw when lpadmin fails, so
        // the base class still gets to restore TZ.
        if (!cupsDir.isEmpty())
            QProcess::execute(QStringLiteral("lpadmin"), {QStringLiteral("-x"), queue});
        StampedFaxTest::TearDown();
    }

    bool queueIsEmpty() {
        // lpstat -o lists the jobs not yet completed, so no output means that the queue has
        // finished.
        return runTool(QStringLiteral("lpstat"), {QStringLiteral("-o"), queue}).trimmed().isEmpty();
    }
};

// Both a Letter fax and a fine-resolution one (609.9 x 808.2 points, longer than Letter) come
// out on the queue's Letter paper with every footer whole: the page is fitted to the paper, not
// centred and cropped, which would cut the footer in half.
TEST_F(StampedFaxPrintTest, AStampedFaxComesOutOfTheQueueWithItsFooterOnEveryPage) {
    struct Case {
        const char* fixture;
        int pages;
    };
    for (const Case& c : {Case{"g4_fax.pdf", 2}, Case{"fine_fax.pdf", 3}}) {
        SCOPED_TRACE(c.fixture);
        // Both cases write to the same path. A file left from the first would already satisfy the
        // size check in the second.
        QFile::remove(output);
        const PdfDocument stamped = stampDocument(c.fixture);
        PrintingPackagePrinter printer(service);
        EXPECT_EQ(runTask(printer.printPdf(queue, stamped, QStringLiteral("Quorvel received fax")))
                      .outcome,
                  PrintOutcome::printed);

        // The file: backend writes the output while the job runs; it is whole once the job is
        // done.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return queueIsEmpty() && QFileInfo(output).size() > 0; }, 60000))
            << "the job did not complete; see " << cupsDir.toStdString() << "/log";

        // The queue prints on its own paper, as the printer's settings say.
        const auto sizes = pageSizes(output);
        // The page count must hold before the footers are compared. The sizes below are the
        // paper's: a fine page of 808.2 points has to come out at 792.
        ASSERT_EQ(sizes.size(), std::size_t(c.pages));
        for (const PagePoints& size : sizes) {
            EXPECT_NEAR(size.width, 612, 0.5);
            EXPECT_NEAR(size.height, 792, 0.5);
        }
        QStringList footers;
        for (int k = 1; k <= c.pages; ++k)
            footers << footer(k, c.pages);
        EXPECT_EQ(pageTexts(output), footers);
    }
}

} // namespace
} // namespace quorvel
