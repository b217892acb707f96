// Any JSON object either gives a fax record or a MalformedDataError, nothing else.
#include "common/error.h"
#include "inbox/received_fax.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

// An exception of another type than MalformedDataError leaves this function and ends the run as a
// crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    // With ec given, text that is not JSON sets it instead of throwing.
    const auto value =
        boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
    if (ec || !value.is_object()) return 0;
    try {
        const FaxDetail detail = FaxDetail::fromJson(value.as_object());
        const ReceivedFax& fax = detail.fax;
        if (fax.isPrintable() && !fax.stored) std::abort();
        if (detail.downloadUrl && detail.downloadUrl->isEmpty()) std::abort();
        // The text form must be 8 characters longer than the id when the first part is empty: a
        // 3-character id gives 11.
        if (FaxRef{QString(), fax.id}.toString().size() != fax.id.size() + 8) std::abort();
    } catch (const MalformedDataError&) {
    }
    return 0;
}
