#include "ui/appearance.h"
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvel {
namespace {

// Contrast ratio of two opaque colours as the WCAG defines it.
double contrast(QRgb a, QRgb b) {
    const auto luminance = [](QRgb c) {
        const auto linear = [](int v) {
            const double s = v / 255.0;
            return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(ThemeTest, DerivedBrandColoursKeepTextReadable) {
    // White on filled buttons, and the strong colour as text on white and on the tint.
    EXPECT_GE(contrast(theme::white, theme::brandStrong), 4.5);
    EXPECT_GE(contrast(theme::brandStrong, theme::brandTint), 4.5);
    EXPECT_GE(contrast(theme::text, theme::brandTint), 7.0);
    // The seed alone would not do for white text.
    EXPECT_LT(contrast(theme::white, theme::brand), 4.5);
}

TEST(ThemeTest, MixMovesEachChannelTheGivenShareOfTheWay) {
    EXPECT_EQ(theme::mix(0xFF000000, 0xFFFFFFFF, 0), 0xFF000000u);
    EXPECT_EQ(theme::mix(0xFF000000, 0xFFFFFFFF, 100), 0xFFFFFFFFu);
    EXPECT_EQ(theme::mix(0xFF000000, 0xFFFFFFFF, 50), 0xFF808080u);
    EXPECT_EQ(theme::mix(0xFF0EA5E9, 0xFF000000, 30), 0xFF0A74A3u);
}

QPalette darkDesktop() {
    QPalette p(QColor(0x35, 0x35, 0x35), QColor(0x2a, 0x2a, 0x2a));
    p.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    return p;
}

// Every text colour the window uses, on both backgrounds text stands on (the window and a
// card), for a light and a dark desktop.
TEST(ThemeTest, EveryTextColourReadsOnLightAndDarkPalettes) {
    using appearance::TextRole;
    const struct {
        const char* name;
        QPalette desktop;
    } schemes[] = {{"light", QPalette(Qt::white)}, {"dark", darkDesktop()}};
    for (const auto& scheme : schemes) {
        SCOPED_TRACE(scheme.name);
        const QPalette p = appearance::palette(scheme.desktop);
        EXPECT_EQ(appearance::isDark(p), std::string(scheme.name) == "dark");
        const QRgb backgrounds[] = {p.color(QPalette::Window).rgb(), p.color(QPalette::Base).rgb()};
        struct Named {
            std::string name;
            QColor colour;
        };
        std::vector<Named> texts;
        for (const auto role :
             {TextRole::title, TextRole::heading, TextRole::body, TextRole::secondary,
              TextRole::caption, TextRole::notice, TextRole::warning, TextRole::error})
            texts.push_back({"role " + std::to_string(int(role)), appearance::roleColour(role, p)});
        for (const auto tone : {StatusTone::normal, StatusTone::attention, StatusTone::error})
            texts.push_back(
                {"tone " + std::to_string(int(tone)), appearance::statusColour(tone, p)});
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                                QPalette::PlaceholderText, QPalette::Link})
            texts.push_back({"palette " + std::to_string(int(role)), p.color(role)});
        for (const Named& text : texts)
            for (const QRgb background : backgrounds)
                EXPECT_GE(contrast(text.colour.rgb(), background), 4.5)
                    << text.name << " on " << QColor(background).name().toStdString();
        // White on the filled buttons and the selection.
        EXPECT_GE(
            contrast(p.color(QPalette::HighlightedText).rgb(), p.color(QPalette::Highlight).rgb()),
            4.5);
    }
}

// The colours that say something stay apart from each other, whatever the palette.
TEST(ThemeTest, StatusTonesDiffer) {
    for (const QPalette& desktop : {QPalette(Qt::white), darkDesktop()}) {
        const QPalette p = appearance::palette(desktop);
        const QColor normal = appearance::statusColour(StatusTone::normal, p);
        const QColor attention = appearance::statusColour(StatusTone::attention, p);
        const QColor error = appearance::statusColour(StatusTone::error, p);
        EXPECT_NE(normal, attention);
        EXPECT_NE(normal, error);
        EXPECT_NE(attention, error);
    }
}

// A colour already readable stays as it is; one that is not moves only as far as it must.
TEST(ThemeTest, ReadableOnMovesAColourJustEnough) {
    const QColor white(Qt::white), black(Qt::black);
    EXPECT_EQ(appearance::readableOn(QColor(0x11, 0x18, 0x27), {white}), QColor(0x11, 0x18, 0x27));
    const QColor amber = QColor::fromRgba(theme::amber);
    ASSERT_LT(contrast(amber.rgb(), white.rgb()), 4.5);
    const QColor onWhite = appearance::readableOn(amber, {white});
    EXPECT_GE(contrast(onWhite.rgb(), white.rgb()), 4.6);
    EXPECT_LT(contrast(onWhite.rgb(), white.rgb()), 5.2);
    EXPECT_LT(onWhite.lightness(), amber.lightness()) << "darker on white";
    const QColor red = QColor::fromRgba(theme::red);
    const QColor onBlack = appearance::readableOn(red, {black, QColor(0x1f, 0x29, 0x37)});
    EXPECT_GE(contrast(onBlack.rgb(), 0xFF1F2937), 4.6);
    EXPECT_GE(onBlack.lightness(), red.lightness()) << "lighter on dark";
}

} // namespace
} // namespace quorvel
