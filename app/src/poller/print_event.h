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
    canceled,      // a person canceled the job; not retried
    partlyPrinted, // the job ended part-way with pages printed; not retried on its own
    uncertain,     // the scheduler forgot the job before it ended: printedUncertain
    printedAgain,  // the user's own "Print again"; the ledger is not touched
};

// The value name ("printed", "stampSkipped", ...).
QString printEventKindName(PrintEventKind kind);

// One entry of the event log. Made once and never changed; each kind sets only its own fields.
struct PrintEvent {
    Instant time;
    PrintEventKind kind = PrintEventKind::printed;
    std::optional<int> pages;
    std::optional<int> count;                 // seeded; partlyPrinted: pages already printed
    std::optional<SeedReason> seedReason;     // seeded
    std::optional<GaveUpReason> gaveUpReason; // gaveUp
    std::optional<QString> fromNumber;        // events of one fax: the sender as received
    // Events of one fax: which fax, where it went and, for a failure, why and what next.
    std::optional<QString> faxId;
    std::optional<Instant> receivedAt;
    std::optional<QString> printerId;
    std::optional<int> jobId;       // the scheduler's job
    std::optional<QString> reason;  // the scheduler's or the printer's own words
    std::optional<Instant> retryAt; // failed: when the next job goes out

    bool operator==(const PrintEvent&) const = default;
};

} // namespace quorvel
