/*
 * Decodes images through Qt's ":/" resource paths, checking format and size for each, then scans
 * the menu bar icon's pixels for colour and coverage.
 */
#include "ui/menu_bar_model.h"

#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(UiAssetsTest, ImagesLoadFromTheCompiledInResources) {
    struct Case {
        QString asset;
        QByteArray format;
        QSize size;
    };
    const Case cases[] = {
        {QStringLiteral("assets/logo_mark.png"), "png", QSize(256, 256)},
        {menuBarIconAsset(), "tiff", QSize(36, 36)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asset.toStdString());
        QImageReader reader(QStringLiteral(":/") + c.asset);
        // Ask for the format before read(): once the image has been consumed, the reader can
        // return an empty format.
        EXPECT_EQ(reader.format(), c.format);
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(image.size(), c.size);
    }
}

// A template icon is one colour (black) whose shape is all in the alpha channel, so the panel
// can paint it in its own colour.
TEST(UiAssetsTest, TrayIconIsBlackOnTransparency) {
    const QImage icon =
        QImage(QStringLiteral(":/") + menuBarIconAsset()).convertToFormat(QImage::Format_ARGB32);
    // Converting a null image gives another null image, so this one check also catches a failed
    // load.
    ASSERT_FALSE(icon.isNull());
    int opaque = 0, clear = 0;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) {
            const QRgb p = icon.pixel(x, y);
            // The colour of a fully transparent pixel is never seen, so it is not checked.
            if (qAlpha(p) != 0) ASSERT_EQ(p & 0xFFFFFF, 0u) << x << "," << y;
            opaque += qAlpha(p) == 255;
            clear += qAlpha(p) == 0;
        }
    // At 36 by 36 the area is 1296 and a fifth is 259, so each count must reach 260; partly
    // transparent edge pixels add to neither.
    const int area = icon.width() * icon.height();
    EXPECT_GT(opaque, area / 5);
    EXPECT_GT(clear, area / 5);
}

} // namespace
} // namespace quorvel
