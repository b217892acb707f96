// poppler as the stamping helper uses it: grey pages at their size, and errors for documents
// it cannot render.

#include "poppler_page_source.h"
#include "printing/test_pdf.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// fontconfig, which poppler starts, keeps a process-wide cache that it never frees.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its name, which is why it needs C linkage. Only leaks
    // with libfontconfig.so in their stack are silenced; others are still reported.
    return "leak:libfontconfig.so\n";
}

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Building the source already reads the document, so tests of unreadable input call only this and
// render nothing.
PopplerPageSource load(const QByteArray& pdf) {
    return PopplerPageSource(std::make_shared<const QByteArray>(pdf));
}

// Rows follow each other without padding, one byte per pixel. The cast to uchar keeps values above
// 127 from turning negative where char is signed.
int grey(const PageImage& image, int x, int y) {
    return int(uchar(image.pixels[qsizetype(y) * image.width + x]));
}

QString errorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const Error& e) {
        return e.message();
    }
    // An empty string means nothing was thrown, so a test expecting a message fails instead of
    // passing by accident.
    return {};
}

TEST(PopplerPageSource, PagesComeAtTheirSizeInGreyOverWhitePaper) {
    // Letter with red, green and blue bands; Legal; Letter landscape.
    const PdfPage bands{.rects = {{0, 0, 204, 792, 1, 0, 0},
                                  {204, 0, 204, 792, 0, 1, 0},
                                  {408, 0, 102, 792, 0, 0, 1}}};
    // The bands end at 510 of 612 points, leaving a blank strip. At 200 dpi pixel 1600 is point
    // 576, inside that strip.
    PopplerPageSource source =
        load(makePdf({bands, PdfPage{.height = 1008}, PdfPage{.width = 792, .height = 612}}));
    ASSERT_EQ(source.pageCount(), 3);

    // Pixels are points x dpi / 72: 612 gives 1700, 792 gives 2200 and 1008 gives 2800.
    const int sizes[3][2] = {{1700, 2200}, {1700, 2800}, {2200, 1700}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const PageImage page = source.render(i, 200);
        EXPECT_EQ(page.format, PixelFormat::grey);
        EXPECT_EQ(page.width, sizes[i][0]);
        EXPECT_EQ(page.height, sizes[i][1]);
        // Fatal on failure, because grey() below indexes the pixels by this layout.
        ASSERT_EQ(page.pixels.size(), qsizetype(page.width) * page.height);
        if (i == 0) {
            // The renderer rounds its own luminance; allow one step either way.
            EXPECT_NEAR(grey(page, 100, 1000), 76, 1);  // 0.299 x 255
            EXPECT_NEAR(grey(page, 700, 1000), 150, 1); // 0.587 x 255
            EXPECT_NEAR(grey(page, 1300, 1000), 29, 1); // 0.114 x 255
            EXPECT_EQ(grey(page, 1600, 1000), 255);     // paper
        }
    }
}

TEST(PopplerPageSource, ResolutionScalesFromPoints) {
    PopplerPageSource source = load(makePdf({PdfPage{}}));
    // At 72 dpi a point is a pixel; at 100 dpi 612 points give exactly 850, so rounding plays no
    // part.
    for (const auto& [dpi, width, height] : {std::tuple{72.0, 612, 792}, {100.0, 850, 1100}}) {
        const PageImage page = source.render(0, dpi);
        EXPECT_EQ(page.width, width);
        EXPECT_EQ(page.height, height);
    }
}

TEST(PopplerPageSource, UnreadableInputIsAnError) {
    for (const QByteArray& pdf : {QByteArray(), QByteArray("This is not a PDF at all.\n"),
                                  QByteArray("%PDF-1.4\n"), QByteArray(4096, '\xa7')}) {
        EXPECT_EQ(errorOf([&] { load(pdf); }),
                  QStringLiteral("The PDF document could not be read."));
    }
}

TEST(PopplerPageSource, PageOverThePixelBudgetIsRefusedBeforeRendering) {
    // 5000 pt squared at 200 dpi is 193 million pixels.
    PopplerPageSource source = load(makePdf({PdfPage{}, PdfPage{.width = 5000, .height = 5000}}));
    // The first page still renders, so one oversized page does not spoil the whole document.
    EXPECT_EQ(source.render(0, 200).width, 1700);
    // Pages are counted from 0 in calls but from 1 in messages, so index 1 is "Page 2".
    EXPECT_EQ(errorOf([&] { source.render(1, 200); }),
              QStringLiteral("Page 2 of the PDF document is too large to rasterize."));
}

// The document rewritten by Ghostscript with the given encryption settings.
QByteArray encrypted(const QByteArray& pdf, const QStringList& settings) {
    QTemporaryDir dir;
    QFile in(dir.filePath(QStringLiteral("in.pdf")));
    if (!in.open(QIODevice::WriteOnly) || in.write(pdf) != pdf.size()) return {};
    // Closing writes out buffered data before Ghostscript opens the file.
    in.close();
    const int rc = QProcess::execute(
        QStringLiteral("gs"),
        QStringList{QStringLiteral("-q"), QStringLiteral("-dNOPAUSE"), QStringLiteral("-dBATCH"),
                    QStringLiteral("-sDEVICE=pdfwrite")}
            << settings
            << (QStringLiteral("-sOutputFile=") + dir.filePath(QStringLiteral("out.pdf")))
            << in.fileName());
    // Records a failure but does not stop; a missing output then comes back as an empty array,
    // which callers check for.
    EXPECT_EQ(rc, 0);
    QFile out(dir.filePath(QStringLiteral("out.pdf")));
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

TEST(PopplerPageSource, PasswordToOpenIsRefusedButPermissionsAloneAreNot) {
    const QByteArray pdf = makePdf({PdfPage{.rects = {{0, 0, 612, 792, 1, 0, 0}}}});
    // A user password is needed to open the file, while the owner password alone, as in the next
    // document, only limits what may be done with it.
    const QByteArray locked = encrypted(
        pdf, {QStringLiteral("-sOwnerPassword=owner"), QStringLiteral("-sUserPassword=user")});
    const QByteArray restricted =
        encrypted(pdf, {QStringLiteral("-sOwnerPassword=owner"), QStringLiteral("-dEncryptionR=3"),
                        QStringLiteral("-dKeyLength=128"), QStringLiteral("-dPermissions=-3904")});
    // Without these two checks a failed Ghostscript run could pass for a wrong message, or an
    // unencrypted copy for a restricted one that opens.
    ASSERT_FALSE(locked.isEmpty());
    ASSERT_TRUE(restricted.contains("/Encrypt")) << "Ghostscript did not encrypt";

    EXPECT_EQ(errorOf([&] { load(locked); }),
              QStringLiteral("The PDF document is password-protected."));
    PopplerPageSource source = load(restricted);
    // The page is all red, so its middle must be 0.299 x 255, about 76; blank paper would give
    // 255.
    EXPECT_NEAR(grey(source.render(0, 200), 850, 1100), 76, 1);
}

} // namespace
