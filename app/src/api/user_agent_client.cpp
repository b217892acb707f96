/*
 * Puts one User-Agent on outgoing requests and hands them to a shared transport, which does the
 * transfer and holds the open or closed state. get and post only build an HttpRequest and pass it
 * to send, so the header rule lives in one place. The time limit and byte budget go through
 * unchanged for the transport to apply.
 */
#include "api/user_agent_client.h"

namespace quorvel {

UserAgentClient::UserAgentClient(std::shared_ptr<HttpTransport> inner, QString userAgent)
    : _inner(std::move(inner))
    , _userAgent(std::move(userAgent)) {}

void UserAgentClient::close() {
    _inner->close();
}

bool UserAgentClient::isClosed() const {
    return _inner->isClosed();
}

const QString& UserAgentClient::userAgent() const {
    return _userAgent;
}

QCoro::Task<HttpResponse> UserAgentClient::get(WireUrl url, HttpHeaders headers,
                                               std::chrono::milliseconds timeout, qint64 budget) {
    return send(HttpRequest{QByteArrayLiteral("GET"), std::move(url), std::move(headers), {}},
                timeout, budget);
}

QCoro::Task<HttpResponse> UserAgentClient::post(WireUrl url, HttpHeaders headers, QByteArray body,
                                                std::chrono::milliseconds timeout, qint64 budget) {
    return send(
        HttpRequest{QByteArrayLiteral("POST"), std::move(url), std::move(headers), std::move(body)},
        timeout, budget);
}

// Not a coroutine: the request task holds the transport's state itself, so nothing here is
// used once it is under way.
QCoro::Task<HttpResponse> UserAgentClient::send(HttpRequest request,
                                                std::chrono::milliseconds timeout, qint64 budget) {
    // Header names are case-insensitive, so a caller's "user-agent" is removed too, as is a
    // repeated one. Without this the request would carry two.
    request.headers.removeIf([](const auto& header) {
        return header.first.compare("User-Agent", Qt::CaseInsensitive) == 0;
    });
    request.headers.prepend({QByteArrayLiteral("User-Agent"), _userAgent.toUtf8()});
    return _inner->send(std::move(request), timeout, budget);
}

} // namespace quorvel
