#pragma once

#include <QRgb>

namespace quorvel::theme {

// Each channel of `from` moved `percent` of the way to `to`, alpha included.
constexpr QRgb mix(QRgb from, QRgb to, int percent) {
    const auto channel = [percent](int a, int b) {
        return (a * (100 - percent) + b * percent + 50) / 100;
    };
    return qRgba(channel(qRed(from), qRed(to)), channel(qGreen(from), qGreen(to)),
                 channel(qBlue(from), qBlue(to)), channel(qAlpha(from), qAlpha(to)));
}

inline constexpr QRgb white = 0xFFFFFFFF;
inline constexpr QRgb black = 0xFF000000;

// The brand's seed colour, used as it is by the sign-in progress indicator.
inline constexpr QRgb brand = 0xFF0EA5E9;
// Filled buttons, links, focus rings and selections: the seed darkened until white text on it
// is comfortably readable (the seed itself gives white text too little contrast).
inline constexpr QRgb brandStrong = mix(brand, black, 30);
// Hover and selected-row backgrounds behind dark text.
inline constexpr QRgb brandTint = mix(brand, white, 90);

// Colours that carry meaning: a notice that needs the user, an error, secondary text. They are
// hues: on screen each is moved toward black or white until it reads on the palette at hand.
inline constexpr QRgb amber = 0xFFF59E0B;
inline constexpr QRgb red = 0xFFEF4444;
inline constexpr QRgb grey = 0xFF6B7280;
// The signed-in check mark.
inline constexpr QRgb green = 0xFF22C55E;

// The neutral frame: the window's light grey, white cards with a thin grey border, body text.
inline constexpr QRgb windowBackground = 0xFFF3F4F6;
inline constexpr QRgb cardBackground = white;
inline constexpr QRgb cardBorder = 0xFFE5E7EB;
inline constexpr QRgb text = 0xFF111827;

// The same frame for a desktop with a dark colour scheme.
inline constexpr QRgb darkWindowBackground = 0xFF111827;
inline constexpr QRgb darkCardBackground = 0xFF1F2937;
inline constexpr QRgb darkCardBorder = 0xFF374151;
inline constexpr QRgb darkText = 0xFFF3F4F6;

} // namespace quorvel::theme
