#pragma once

// Plain C++17: used by the parts built as C++17 and by the engine alike.

#include <array>
#include <charconv>
#include <string>

namespace quorvel {

// A number as PDF operators take it: fixed notation, at most `decimals` decimals, no trailing
// zeros, whatever the locale.
inline std::string pdfNumber(double value, int decimals = 4) {
    std::array<char, 64> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, decimals);
    std::string text(buffer.data(), result.ptr);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

} // namespace quorvel
