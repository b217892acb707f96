#pragma once

#include "common/clock.h"

#include <QString>

#include <optional>

namespace quorvel {

// "From +1 (212) 555-0100 · Received Mar 5, 2025 3:07 PM · Page 1 of 2"
QString footerText(const std::optional<QString>& fromNumber, int page, int total,
                   std::optional<Instant> receivedAt);

// Local time as "Mar 5, 2025 3:07 PM", the same in every process locale.
QString formatReceivedTime(Instant at);

// North American numbers as "+1 (212) 555-0100", others as "+" and their digits;
// absent when the text holds no digit.
std::optional<QString> formatFaxNumber(const std::optional<QString>& number);

} // namespace quorvel
