// What a server sends back, and the links the service hands out: the answer reader and the
// link parser must never crash, hang, keep more than the budget or accept a link that could
// split the request line.
#include "api/http_date.h"
#include "api/http_transport.h"
#include "common/error.h"

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    constexpr qint64 budget = 64;

    // The same bytes whole and in two pieces must read the same way.
    HttpResponseReader whole(budget);
    HttpResponseReader split(budget);
    auto a = whole.feed(bytes);
    split.feed(bytes.left(bytes.size() / 2));
    auto b = split.feed(bytes.mid(bytes.size() / 2));
    if (a == HttpResponseReader::Status::needMore) a = whole.finish();
    if (b == HttpResponseReader::Status::needMore) b = split.finish();
    if (a != b) std::abort();
    if (a == HttpResponseReader::Status::done) {
        const HttpResponse response = whole.take();
        if (response.body.size() > budget || response.status < 200 || response.status > 999)
            std::abort();
    }

    try {
        const WireUrl url = WireUrl::parse(QString::fromUtf8(bytes));
        for (const char c : url.target())
            if (uchar(c) <= 0x20 || uchar(c) >= 0x7f) std::abort();
        if (url.host().isEmpty() || !url.target().startsWith('/')) std::abort();
    } catch (const MalformedDataError&) {
    }

    parseHttpDate(bytes);
    return 0;
}
