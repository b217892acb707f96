#pragma once

#include "common/clock.h"
#include "config/environment.h"
#include "inbox/received_fax.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel {

class AuthSession;
class UserAgentClient;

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
    // The service's clock: the time its last successful listing answer carried (HTTP Date,
    // whole seconds); absent before one, or when that answer carried none that reads.
    virtual std::optional<Instant> lastServiceTime() const { return std::nullopt; }
};

// The inbox API over HTTP with the session's bearer token: one refresh-and-repeat on 401,
// 403 "token_revoked" ends the session. Shares the connection's HTTP client and session;
// each call holds what it uses until it ends, so the object may be dropped while its calls
// run, and a call whose connection was closed fails with NetworkError. PDFs are fetched
// only over https (plain http only on loopback) within kPdfBudget bytes; a bigger one fails
// with ResponseTooLarge. Event-loop thread only.
class HttpInboxApi final : public InboxApi {
public:
    HttpInboxApi(AppEnvironment environment, std::shared_ptr<UserAgentClient> http,
                 std::shared_ptr<AuthSession> session,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30),
                 std::chrono::milliseconds downloadTimeout = std::chrono::seconds(120));

    QCoro::Task<QList<ReceivedFax>> list(int limit) override;
    QCoro::Task<int> unreadCount() override;
    QCoro::Task<std::optional<FaxDetail>> detail(QString id) override;
    QCoro::Task<QByteArray> fetchPdf(QString downloadUrl) override;
    QCoro::Task<ReceivingInfo> receivingInfo() override;
    std::optional<Instant> lastServiceTime() const override;

    // The id as one URI component: everything but ASCII letters, digits and - _ . ! ~ * ' ( )
    // as UTF-8 percent-escapes.
    static QByteArray encodeComponent(const QString& text);

    struct Parts;

private:
    QUrl _u(const QByteArray& encodedPath,
            const QList<std::pair<QString, QString>>& query = {}) const;

    // What the calls share; each call keeps it alive until it ends.
    std::shared_ptr<Parts> _parts;
};

} // namespace quorvel
