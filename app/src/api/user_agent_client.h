#pragma once

#include "api/http_transport.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>

namespace quorvel {

// Byte budgets of one answer's body. API and sign-in answers are JSON documents, the largest
// an inbox listing at the most faxes the service lists at once; a fax's PDF may be a few tens
// of megabytes. Anything bigger is refused while it arrives, so a hostile or broken answer
// cannot take the program's memory.
inline constexpr qint64 kAnswerBudget = 32 * 1024 * 1024;
inline constexpr qint64 kPdfBudget = 64 * 1024 * 1024;

// The HTTP client of one connection: every request carries the application's User-Agent
// (replacing any the caller set), goes out exactly once, follows no redirect (a 3xx is
// returned like any other status, so a bearer token never travels to another origin) and
// must finish, body included, within its time limit and byte budget.
//
// Every status is returned, never thrown. Errors: TimeoutError when the limit passes (the
// late answer is dropped), ResponseTooLarge past the budget, NetworkError when the transfer
// fails or the client is closed. Their messages name the host only, never a header, a token
// or the URL's query. Held by std::shared_ptr by everything that uses the connection; a
// request in flight holds what it needs itself. Event-loop thread only.
class UserAgentClient {
public:
    UserAgentClient(std::shared_ptr<HttpTransport> inner, QString userAgent);
    UserAgentClient(const UserAgentClient&) = delete;
    UserAgentClient& operator=(const UserAgentClient&) = delete;

    QCoro::Task<HttpResponse> get(WireUrl url, HttpHeaders headers,
                                  std::chrono::milliseconds timeout, qint64 budget = kAnswerBudget);
    QCoro::Task<HttpResponse> post(WireUrl url, HttpHeaders headers, QByteArray body,
                                   std::chrono::milliseconds timeout,
                                   qint64 budget = kAnswerBudget);
    QCoro::Task<HttpResponse> send(HttpRequest request, std::chrono::milliseconds timeout,
                                   qint64 budget = kAnswerBudget);

    // Closes the inner client: running requests fail with NetworkError, so do new ones.
    void close();
    bool isClosed() const;

    const QString& userAgent() const;

private:
    std::shared_ptr<HttpTransport> _inner;
    QString _userAgent;
};

} // namespace quorvel
