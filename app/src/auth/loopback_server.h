#pragma once

#include "auth/one_shot.h"
#include "common/error.h"

#include <QAbstractSocket>
#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace quorvel {

// The query parameters of the browser's redirect, URL-decoded; the last occurrence counts.
struct CallbackResult {
    std::optional<QString> code;
    std::optional<QString> state;
    std::optional<QString> error;
    std::optional<QString> errorDescription;

    friend bool operator==(const CallbackResult&, const CallbackResult&) = default;
};

// The listening socket could not be set up; carries the socket layer's own error.
class LoopbackSocketError : public Error {
public:
    LoopbackSocketError(const QString& message, QAbstractSocket::SocketError code)
        : Error(message)
        , _code(code) {}
    QAbstractSocket::SocketError code() const noexcept { return _code; }

private:
    QAbstractSocket::SocketError _code;
};

// One-shot HTTP listener on 127.0.0.1 for the sign-in redirect (RFC 8252 loopback redirect).
// Accepts the first request for "/callback", answers it with the result page and then hands
// its parameters to wait(); answers everything else 404. Requests that are malformed, too
// large or too slow are dropped without touching the outcome. Event-loop thread only.
class LoopbackServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        // Request line and headers together.
        qsizetype maxHeadBytes = 16 * 1024;
        // Time a connection gets to send its request head.
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
        int maxConnections = 16;
    };

    // Listens on 127.0.0.1 at a port the system picks. Throws LoopbackSocketError.
    static std::unique_ptr<LoopbackServer> start(Limits limits);
    static std::unique_ptr<LoopbackServer> start() { return start(Limits{}); }
    ~LoopbackServer() override;

    quint16 port() const;
    // "http://127.0.0.1:<port>/callback"
    QString redirectUri() const;

    // The first accepted callback. Fails with TimeoutError when none is accepted within
    // `limit` of this call, and with LoopbackClosedError when the server is closed first.
    QCoro::Task<CallbackResult> wait(std::chrono::milliseconds limit = std::chrono::seconds(600));

    // Stops listening and drops every open connection at once. Idempotent.
    void close();

    // A callback that reached the user another way (the address the browser was sent back to,
    // pasted by hand): accepted exactly as a request to "/callback" would be, so whichever of
    // the two comes first is the one. False when a callback was accepted already or the server
    // is closed.
    bool deliver(const CallbackResult& result);
    // Whether a callback was accepted (by request or deliver).
    bool hasAccepted() const { return _accepted; }

    // The HTML answer page for a callback with or without a code.
    static QByteArray page(bool success);

private:
    LoopbackServer(Limits limits);
    void _accept();
    void _read(QTcpSocket* socket);
    void _handle(QTcpSocket* socket, const QByteArray& method, const QByteArray& target);
    void _answer(QTcpSocket* socket, QByteArray response);

    Limits _limits;
    QTcpServer* _server;
    bool _accepted = false;
    bool _closed = false;
    OneShot<CallbackResult> _result;
};

// wait() was still running when the server was closed.
class LoopbackClosedError : public Error {
public:
    LoopbackClosedError()
        : Error(QStringLiteral("The sign-in listener was closed")) {}
};

// What the bytes received so far on a connection say about its request head.
struct RequestHead {
    enum class Kind { incomplete, tooLarge, malformed, complete };
    Kind kind = Kind::incomplete;
    QByteArray method; // when complete
    QByteArray target; // when complete: path and query as sent
};
RequestHead parseRequestHead(const QByteArray& received, qsizetype maxHeadBytes);

// The parameters of a query string in application/x-www-form-urlencoded form ("+" is a
// space); the last occurrence of a name counts.
CallbackResult parseCallbackQuery(const QByteArray& query);

} // namespace quorvel
