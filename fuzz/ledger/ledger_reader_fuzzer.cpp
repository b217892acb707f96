// Bytes → JSON → PrintLedger::fromJson → toJson → fromJson again must give an equal ledger,
// and every operation on a ledger that was read must be safe.
#include "ledger/print_ledger.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    const auto value =
        boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
    if (ec) return 0;
    try {
        // A value of any JSON kind is passed on, not just an object. A LedgerFormatError ends the
        // run quietly; any other exception escapes and counts as a crash.
        PrintLedger ledger = PrintLedger::fromJson(value);
        const std::string text = boost::json::serialize(ledger.toJson());
        const PrintLedger again = PrintLedger::fromJson(boost::json::parse(text));
        // The texts are compared as well, so a field that the equality test does not look at still
        // has to survive the round trip.
        if (!(again == ledger) || boost::json::serialize(again.toJson()) != text) std::abort();

        // A fixed time, not the clock, so that an input takes the same path on every run.
        const Instant now{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}};
        for (const FaxRef& ref : ledger.due(now)) {
            ledger.markDownloadFailed(ref, now);
            ledger.markPrintFailed(ref, now);
            if (!ledger.knows(ref.faxId)) std::abort();
        }
        ledger.printedHistory();
        ledger.recoverInterruptedClaims(now);
        ledger.jobsUnderWay();
        ledger.prune(now);
        ledger.select({}, now);
    } catch (const LedgerFormatError&) {
    }
    return 0;
}
