// Everything outside input reaches in sign-in: the loopback request head and its query, the
// access token's payload and the server's metadata. None may crash, hang or throw anything
// but the documented error kinds.
#include "auth/auth_errors.h"
#include "auth/loopback_server.h"
#include "auth/oauth_client.h"
#include "auth/pkce.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    const auto head = parseRequestHead(bytes, 1024);
    if (head.kind == RequestHead::Kind::complete) {
        if (head.method.isEmpty() || head.target.isEmpty() || head.target.contains(' '))
            std::abort();
        const auto queryStart = head.target.indexOf('?');
        if (queryStart >= 0) parseCallbackQuery(head.target.mid(queryStart + 1));
    }
    if (head.kind == RequestHead::Kind::tooLarge && bytes.size() <= 1024) std::abort();
    parseCallbackQuery(bytes);

    const auto subject = jwtSubject(QString::fromLatin1(bytes));
    if (subject && bytes.count('.') != 2) std::abort();

    boost::system::error_code ec;
    const auto doc =
        boost::json::parse(boost::json::string_view(bytes.constData(), std::size_t(size)), ec);
    if (!ec && doc.is_object()) {
        try {
            const auto metadata = AuthServerMetadata::fromJson(doc.get_object());
            if (!metadata.authorizationEndpoint.isValid() || !metadata.tokenEndpoint.isValid())
                std::abort();
        } catch (const OAuthException&) {
        } catch (const MalformedDataError&) {
        }
    }
    return 0;
}
