#pragma once

#include "common/clock.h"
#include "ledger/print_ledger.h"

#include <QString>

#include <optional>

namespace quorvel {

// What happened to a fax, as the event log shows it. The order is the enum's index, which the
// event texts rely on: append new kinds at the end.
enum class PrintEventKind {
    printed,
    failed,
    gaveUp,
    interrupted,
    seeded,
    cacheRebuilt,
    stampSkipped,
    stampFailed,
};

// The value name ("printed", "stampSkipped", ...).
QString printEventKindName(PrintEventKind kind);

// One entry of the event log. Made once and never changed; each kind sets only its own fields.
struct PrintEvent {
    Instant time;
    PrintEventKind kind = PrintEventKind::printed;
    std::optional<int> pages;
    std::optional<int> count;                 // seeded
    std::optional<SeedReason> seedReason;     // seeded
    std::optional<GaveUpReason> gaveUpReason; // gaveUp
    std::optional<QString> fromNumber;        // printed
    std::optional<QString> printerId;         // printed: the queue it went to

    bool operator==(const PrintEvent&) const = default;
};

} // namespace quorvel
