/*
 * Receives the browser's sign-in redirect over a minimal HTTP listener and turns it into one
 * result. A connection goes from _accept to _read, which looks at the received bytes until
 * parseRequestHead can judge them, and from there to _handle or straight to an error answer. The
 * accepted flag picks the first callback, whether it came by request or through deliver, and a
 * shared one-shot carries it to wait. Closing the server before that fails the one-shot, which
 * ends the wait.
 */
#include "auth/loopback_server.h"

#include "api/errors.h"
#include "auth/form_encoding.h"

#include <QHostAddress>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace quorvel {

namespace {

// The final "\r\n" is the empty line that ends the headers, so the body must follow directly.
const char* const kResponseEnd = "Connection: close\r\nCache-Control: no-store\r\n\r\n";

QByteArray response(const QByteArray& statusLine, const QByteArray& contentType,
                    const QByteArray& body) {
    QByteArray out = "HTTP/1.1 " + statusLine + "\r\n";
    if (!contentType.isEmpty()) out += "Content-Type: " + contentType + "\r\n";
    // Counts bytes, not characters: the dash on the success page alone takes three bytes in UTF-8.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += kResponseEnd;
    return out + body;
}

} // namespace

CallbackResult parseCallbackQuery(const QByteArray& query) {
    CallbackResult result;
    // A parameter that is present but empty, as in "state=", still sets its field, to an empty
    // string; other names are ignored.
    for (const auto& [name, value] : formDecode(query)) {
        if (name == u"code")
            result.code = value;
        else if (name == u"state")
            result.state = value;
        else if (name == u"error")
            result.error = value;
        else if (name == u"error_description")
            result.errorDescription = value;
    }
    return result;
}

// Looks at one byte more than the limit, to tell reaching it from passing it: with a limit of
// 16384, 16384 bytes without an empty line are incomplete, 16385 are too large.
RequestHead parseRequestHead(const QByteArray& received, qsizetype maxHeadBytes) {
    // The head ends at an empty line; bare LF line ends are tolerated.
    const QByteArray head = received.left(maxHeadBytes + 1);
    qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) end = head.indexOf("\n\n");
    if (end < 0)
        return {head.size() > maxHeadBytes ? RequestHead::Kind::tooLarge
                                           : RequestHead::Kind::incomplete,
                {},
                {}};
    // An end was found, so there is a line feed; trimmed() drops a carriage return before it.
    const QByteArray requestLine = head.left(head.indexOf('\n')).trimmed();
    const auto parts = requestLine.split(' ');
    // Single spaces must separate the three parts: a doubled space adds an empty fourth part and
    // makes the request malformed.
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty() ||
        !parts[2].startsWith("HTTP/"))
        return {RequestHead::Kind::malformed, {}, {}};
    return {RequestHead::Kind::complete, parts[0], parts[1]};
}

QByteArray LoopbackServer::page(bool success) {
    QByteArray html = "<!doctype html><html><head><meta charset=\"utf-8\">\n<title>";
    html += "Quorvel Connect";
    html += "</title></head>\n<body style=\"font-family:-apple-system,sans-serif;text-align:center;"
            "padding-top:80px;color:#111827\">\n<h2>";
    html += success ? QStringLiteral("You're signed in \u2014 you can close this tab and return to "
                                     "Quorvel Connect")
                          .toUtf8()
                    : QByteArray("Sign-in did not finish");
    html += "</h2>\n";
    if (!success) html += "<p style=\"color:#6B7280\">Return to Quorvel Connect and try again.</p>";
    html += "\n";
    if (success) html += "<script>setTimeout(function(){window.close();},300);</script>";
    html += "\n</body></html>";
    return html;
}

LoopbackServer::LoopbackServer(Limits limits)
    : _limits(limits)
    , _server(new QTcpServer(this)) {}

LoopbackServer::~LoopbackServer() {
    close();
}

std::unique_ptr<LoopbackServer> LoopbackServer::start(Limits limits) {
    std::unique_ptr<LoopbackServer> server(new LoopbackServer(limits));
    // IPv4 loopback only: nothing off this machine can reach the redirect.
    if (!server->_server->listen(QHostAddress(QHostAddress::LocalHost), 0))
        throw LoopbackSocketError(server->_server->errorString(), server->_server->serverError());
    server->_server->setMaxPendingConnections(limits.maxConnections);
    // Connecting after listen() misses nothing, as new connections are announced from the event
    // loop, which cannot run before this function returns.
    connect(server->_server, &QTcpServer::newConnection, server.get(), &LoopbackServer::_accept);
    return server;
}

quint16 LoopbackServer::port() const {
    return _server->serverPort();
}

QString LoopbackServer::redirectUri() const {
    return QStringLiteral("http://127.0.0.1:%1/callback").arg(port());
}

QCoro::Task<CallbackResult> LoopbackServer::wait(std::chrono::milliseconds limit) {
    // Only locals after the first suspension: the server may be gone when this resumes.
    OneShot<CallbackResult> outcome;
    _result.forwardTo(outcome);
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer ended a 4 s wait at 3.8 s; the user's time in the browser is not cut short.
    timer.setTimerType(Qt::PreciseTimer);
    // The timer fails this call's own outcome, not the server's shared result, and the server goes
    // on listening. The captured copy shares its state with the outcome awaited below.
    QObject::connect(&timer, &QTimer::timeout, [outcome]() mutable {
        outcome.fail(std::make_exception_ptr(
            TimeoutError(QStringLiteral("No sign-in redirect arrived in time"))));
    });
    timer.start(limit);
    co_return co_await outcome;
}

void LoopbackServer::close() {
    if (_closed) return;
    _closed = true;
    _server->close();
    // Accepted sockets are children of the QTcpServer. Cutting only their connections to this
    // object leaves those made in _handle: a callback whose page is still being sent is handed
    // over when abort() emits disconnected, before the failure below.
    for (auto* socket : _server->findChildren<QTcpSocket*>()) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    _result.fail(std::make_exception_ptr(LoopbackClosedError()));
}

bool LoopbackServer::deliver(const CallbackResult& result) {
    if (_closed || _accepted) return false;
    // The same flag _handle checks, so a browser request arriving later gets a 404. There is no
    // page to send here, so the result completes at once.
    _accepted = true;
    _result.complete(result);
    return true;
}

void LoopbackServer::_accept() {
    while (auto* socket = _server->nextPendingConnection()) {
        // The count includes this socket and any aborted but not yet deleted: with a limit of 16,
        // a total of sixteen passes and seventeen does not.
        if (_closed || _server->findChildren<QTcpSocket*>().size() > _limits.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Bounded buffer: a flood stops being read once the head limit is passed.
        socket->setReadBufferSize(_limits.maxHeadBytes + 1);
        // Not stopped once the head is complete, so it bounds the whole connection, including
        // sending the answer. As a child of the socket it is deleted with it.
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        deadline->start(_limits.requestTimeout);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes may have arrived before readyRead was connected; without this call such a request
        // could sit unread until its deadline.
        _read(socket);
    }
}

void LoopbackServer::_read(QTcpSocket* socket) {
    if (_closed || socket->property("answered").toBool()) return;
    // peek() leaves the bytes in the buffer, so each call judges the head from its start and no
    // partial state needs keeping.
    const auto head =
        parseRequestHead(socket->peek(_limits.maxHeadBytes + 1), _limits.maxHeadBytes);
    switch (head.kind) {
    case RequestHead::Kind::incomplete:
        return;
    case RequestHead::Kind::tooLarge:
        _answer(socket, response("431 Request Header Fields Too Large", {}, {}));
        return;
    case RequestHead::Kind::malformed:
        _answer(socket, response("400 Bad Request", {}, {}));
        return;
    case RequestHead::Kind::complete:
        _handle(socket, head.method, head.target);
        return;
    }
}

void LoopbackServer::_handle(QTcpSocket* socket, const QByteArray& method,
                             const QByteArray& target) {
    Q_UNUSED(method); // any method
    const auto queryStart = target.indexOf('?');
    const QByteArray path = queryStart < 0 ? target : target.left(queryStart);
    if (path != "/callback" || _accepted) {
        _answer(socket, response("404 Not Found", {}, {}));
        return;
    }
    // Marked before anything is written, so no second request can also be accepted.
    _accepted = true;
    const QByteArray query = queryStart < 0 ? QByteArray() : target.mid(queryStart + 1);
    const CallbackResult result = parseCallbackQuery(query);
    // A refusal such as "error=access_denied" is an accepted callback too: it gets the other page,
    // and its result still goes to wait().
    const bool success = result.code.has_value() && !result.error.has_value();
    _answer(socket, response("200 OK", "text/html; charset=utf-8", page(success)));
    // The wait completes only once the page has left (or the browser went away).
    auto outcome = _result;
    // May run more than once, since several of the signals below can fire for one socket. It works
    // on copies and does not touch the server object.
    auto deliver = [outcome, result]() mutable { outcome.complete(result); };
    // With nothing left to send, no later bytesWritten can be counted on.
    if (socket->bytesToWrite() == 0) {
        deliver();
        return;
    }
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket, deliver]() mutable {
        if (socket->bytesToWrite() == 0) deliver();
    });
    connect(socket, &QTcpSocket::disconnected, socket, deliver);
    connect(socket, &QTcpSocket::errorOccurred, socket, deliver);
}

void LoopbackServer::_answer(QTcpSocket* socket, QByteArray bytes) {
    // Set before writing, so that data arriving while the socket closes is not parsed as another
    // request. Unlike abort(), disconnectFromHost() lets the pending bytes leave first.
    socket->setProperty("answered", true);
    socket->write(bytes);
    socket->disconnectFromHost();
}

} // namespace quorvel
