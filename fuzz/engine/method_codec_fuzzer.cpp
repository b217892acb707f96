// Any bytes decode to nothing or to a message that encodes back to itself.
#include "engine/method_codec.h"

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto call = decodeCall(bytes))
        if (decodeCall(encodeCall(*call)) != call) std::abort();
    if (const auto reply = decodeReply(bytes))
        if (decodeReply(encodeReply(*reply)) != reply) std::abort();
    return 0;
}
