// What a server sends back, and the links the service hands out: the header lines this
// client reads itself and the link parser must never crash, hang or accept something that
// could split the request line; a body must decode by whatever charset the answer names.
#include "api/http_date.h"
#include "api/http_transport.h"
#include "common/error.h"

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    // The head line by line, as libcurl hands it over, then the rest as the body.
    HttpHeaderLines lines;
    qsizetype at = 0;
    bool accepted = true;
    while (at < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', at);
        const qsizetype next = end < 0 ? bytes.size() : end + 1;
        const QByteArrayView line(bytes.constData() + at, next - at);
        at = next;
        if (!lines.add(line)) {
            accepted = false;
            break;
        }
        if (line.trimmed().isEmpty()) break;
    }
    HttpResponse response = lines.take();
    if (accepted && response.status != 0 && (response.status < 100 || response.status > 999))
        std::abort();
    for (const auto& [name, value] : response.headers)
        if (name.isEmpty() || name.contains(':') || value.contains('\n')) std::abort();
    response.body = bytes.mid(at);
    response.text();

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
