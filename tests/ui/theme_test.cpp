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

} // namespace
} // namespace quorvel
