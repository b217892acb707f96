#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

namespace quorvel {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One complete HTTP answer, whatever its status.
struct HttpResponse {
    int status = 0;
    QByteArray body;
    QByteArray contentType; // Content-Type as sent, may be empty
    // The first header of that name (compared without case); empty when absent.
    QByteArray header(const QByteArray& name) const;
    HttpHeaders headers;
    // The body decoded by its declared charset; JSON without one as UTF-8, other content
    // without a known charset as Latin-1.
    QString text() const;
};

// The HTTP client of one connection: every request carries the application's User-Agent
// (replacing any the caller set), follows no redirect (a 3xx is returned like any other
// status, so a bearer token never travels to another origin) and must finish, body
// included, within its time limit.
//
// Every status is returned, never thrown. Errors: TimeoutError when the limit passes (the
// late answer is dropped), NetworkError when the transfer fails or the client is closed.
// Their messages name the host only, never a header, a token or the URL's query.
// Lives on the thread of the event loop; a request still running when the client is closed
// or destroyed fails with NetworkError.
class UserAgentClient {
public:
    UserAgentClient(std::unique_ptr<QNetworkAccessManager> inner, QString userAgent);
    ~UserAgentClient();
    UserAgentClient(const UserAgentClient&) = delete;
    UserAgentClient& operator=(const UserAgentClient&) = delete;

    QCoro::Task<HttpResponse> get(QUrl url, HttpHeaders headers, std::chrono::milliseconds timeout);
    QCoro::Task<HttpResponse> post(QUrl url, HttpHeaders headers, QByteArray body,
                                   std::chrono::milliseconds timeout);
    QCoro::Task<HttpResponse> send(QNetworkRequest request, QByteArray method, QByteArray body,
                                   std::chrono::milliseconds timeout);

    // Aborts running requests (they fail with NetworkError) and refuses new ones.
    void close();
    bool isClosed() const;

    const QString& userAgent() const;

private:
    struct State;
    static QCoro::Task<HttpResponse> _send(std::shared_ptr<State> state, QNetworkRequest request,
                                           QByteArray method, QByteArray body,
                                           std::chrono::milliseconds timeout);

    std::unique_ptr<QNetworkAccessManager> _inner;
    QString _userAgent;
    std::shared_ptr<State> _state;
};

} // namespace quorvel
