#pragma once

#include "config/environment.h"
#include "inbox/received_fax.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace quorvel {

class AuthSession;
class UserAgentClient;
struct HttpResponse;

// The cloud fax inbox as the rest of the application sees it.
// Errors: SignInRequired (the session is over), ApiException (message shown unchanged);
// TimeoutError, NetworkError and MalformedDataError are transient.
class InboxApi {
public:
    virtual ~InboxApi() = default;
    // Newest first, at most `limit` records.
    virtual QCoro::Task<QList<ReceivedFax>> list(int limit) = 0;
    virtual QCoro::Task<int> unreadCount() = 0;
    // Absent when the service does not know the fax.
    virtual QCoro::Task<std::optional<FaxDetail>> detail(QString id) = 0;
    // The PDF at a detail's download link, fetched without the bearer token.
    virtual QCoro::Task<QByteArray> fetchPdf(QString downloadUrl) = 0;
    virtual QCoro::Task<ReceivingInfo> receivingInfo() = 0;
    // The service's clock at its last listing (from the answer's Date), when it sent one.
    // Listing times are compared with the service's received times, not with the local clock.
    virtual std::optional<Instant> lastServiceTime() const { return std::nullopt; }
};

// The inbox API over HTTP with the session's bearer token: one refresh-and-repeat on 401,
// 403 "token_revoked" ends the session. Holds no state of its own; the HTTP client and the
// session must outlive it, and it must outlive the calls it started. Event-loop thread only.
class HttpInboxApi final : public InboxApi {
public:
    HttpInboxApi(AppEnvironment environment, UserAgentClient& http, AuthSession& session,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30),
                 std::chrono::milliseconds downloadTimeout = std::chrono::seconds(120));

    QCoro::Task<QList<ReceivedFax>> list(int limit) override;
    QCoro::Task<int> unreadCount() override;
    QCoro::Task<std::optional<FaxDetail>> detail(QString id) override;
    QCoro::Task<QByteArray> fetchPdf(QString downloadUrl) override;
    QCoro::Task<ReceivingInfo> receivingInfo() override;

    // The id as one URI component: everything but ASCII letters, digits and - _ . ! ~ * ' ( )
    // as UTF-8 percent-escapes.
    static QByteArray encodeComponent(const QString& text);

private:
    QUrl _u(const QByteArray& encodedPath,
            const QList<std::pair<QString, QString>>& query = {}) const;
    QCoro::Task<HttpResponse> _authed(QUrl url, QString token);
    // The body of a 200 answer; absent only for a 404 when `allow404`.
    QCoro::Task<std::optional<boost::json::object>> _get(QUrl url, bool allow404 = false);
    static bool _isRevoked(const boost::json::object& body);
    static boost::json::object _decode(const QString& text);

    AppEnvironment _environment;
    UserAgentClient& _http;
    AuthSession& _session;
    std::chrono::milliseconds _timeout;
    std::chrono::milliseconds _downloadTimeout;
};

} // namespace quorvel
