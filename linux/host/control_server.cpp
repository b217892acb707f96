/*
 * Serves requests on a local socket, one conversation per connection. _onConnection takes in the
 * pending clients and starts _serve, which reads a line, looks up its command, lets it talk to the
 * client through a ControlConversation and ends with the exit code. These are coroutines, so the
 * socket or the server may be gone after a co_await; QPointers tell whether they still exist.
 */
#include "control_server.h"

#include "common/error.h"
#include "common/start_detached.h"

#include <QCoroLocalSocket>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonValue>
#include <QLocalSocket>

namespace quorvel {

// The deadline covers the whole line, not a single wait: a client that trickles bytes gains no
// time. A complete line is looked for first, so one that arrived just before the client closed is
// still returned.
QCoro::Task<std::optional<QByteArray>> readControlLine(QLocalSocket* socket,
                                                       std::chrono::milliseconds limit) {
    const QPointer<QLocalSocket> alive(socket);
    const QDeadlineTimer deadline(limit);
    while (alive) {
        if (alive->canReadLine()) {
            // The extra byte is room for the newline: 65536 bytes and a newline pass, while a
            // longer line comes back without its newline and is refused.
            QByteArray line = alive->readLine(control::maxLineLength + 1);
            if (!line.endsWith('\n')) co_return std::nullopt;
            line.chop(1);
            co_return line;
        }
        if (alive->bytesAvailable() > control::maxLineLength ||
            alive->state() != QLocalSocket::ConnectedState || deadline.hasExpired())
            co_return std::nullopt;
        co_await qCoro(alive.data())
            .waitForReadyRead(std::chrono::milliseconds(deadline.remainingTime()));
    }
    co_return std::nullopt;
}

ControlConversation::ControlConversation(QLocalSocket* socket, QJsonObject request)
    : _socket(socket)
    , _request(std::move(request)) {}

// Entries keep their places: ["Office", 3] gives "Office" and an empty string. A missing field
// gives an empty list.
QStringList ControlConversation::arguments() const {
    QStringList arguments;
    for (const QJsonValue& value : _request.value(QStringLiteral("arguments")).toArray())
        arguments << value.toString();
    return arguments;
}

void ControlConversation::say(const QString& line) {
    _send({{QStringLiteral("say"), line}});
}

void ControlConversation::error(const QString& line) {
    _send({{QStringLiteral("error"), line}});
}

QCoro::Task<std::optional<QString>> ControlConversation::ask(QString prompt,
                                                             std::chrono::milliseconds limit) {
    _send({{QStringLiteral("ask"), prompt}});
    const std::optional<QByteArray> line = co_await readControlLine(_socket, limit);
    if (!line) co_return std::nullopt;
    const std::optional<QJsonObject> answer = control::decode(*line);
    // An empty text is still an answer and is returned as such, distinct from nothing.
    if (!answer || !answer->value(QStringLiteral("answer")).isString()) co_return std::nullopt;
    co_return answer->value(QStringLiteral("answer")).toString();
}

void ControlConversation::_send(const QJsonObject& message) {
    // Output for a client that has left is dropped, so a command can run on without checking.
    if (_socket) _socket->write(control::encode(message));
}

ControlServer::ControlServer(QObject* parent)
    : QObject(parent) {
    connect(&_server, &QLocalServer::newConnection, this, &ControlServer::_onConnection);
    add(QStringLiteral("raise"), [this](ControlConversation&) -> QCoro::Task<int> {
        Q_EMIT raiseRequested();
        co_return control::ok;
    });
}

ControlServer::~ControlServer() {
    close();
}

bool ControlServer::listen(const QString& path) {
    // A socket file left behind would make listen() fail. The access option must be set before
    // listening to take effect.
    QLocalServer::removeServer(path);
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    return _server.listen(path);
}

void ControlServer::close() {
    _server.close();
}

void ControlServer::add(const QString& name, Command command) {
    _commands[name] = std::move(command);
}

void ControlServer::_onConnection() {
    // One signal may stand for several waiting clients, so the queue is emptied.
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        // The socket file is the user's alone, but it becomes a control channel: the kernel's
        // word on who connected is checked too.
        if (!control::peerIsThisUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        startDetached(_serve(socket), QStringLiteral("A control request"));
    }
}

QCoro::Task<> ControlServer::_serve(QLocalSocket* socket) {
    const QPointer<ControlServer> self(this);
    // The socket is the server's child until this ends, or goes with the server.
    const QPointer<QLocalSocket> alive(socket);
    const auto finish = [alive] {
        if (!alive) return;
        // Goes once what was written has left.
        QObject::connect(alive.data(), &QLocalSocket::disconnected, alive.data(),
                         &QObject::deleteLater);
        alive->disconnectFromServer();
        // A socket that was already unconnected emits no further disconnected signal, so it is
        // deleted here instead.
        if (alive && alive->state() == QLocalSocket::UnconnectedState) alive->deleteLater();
    };
    const std::optional<QByteArray> line = co_await readControlLine(socket, requestLimit);
    if (!self || !alive) co_return;
    const std::optional<QJsonObject> request =
        line == QByteArrayLiteral("raise")
            ? QJsonObject{{QStringLiteral("command"), QStringLiteral("raise")}}
        : line ? control::decode(*line)
               : std::nullopt;
    // Without a readable request the client gets no exit message, just the end of the connection.
    if (!request) {
        finish();
        co_return;
    }
    ControlConversation conversation(socket, *request);
    const QString name = request->value(QStringLiteral("command")).toString();
    const auto found = _commands.find(name);
    int code = control::usage;
    if (found == _commands.end()) {
        conversation.error(QStringLiteral("Unknown command \"%1\"").arg(name));
    } else {
        // Its own copy: the command may outlive a later add() of the same name.
        const Command command = found->second;
        try {
            code = co_await command(conversation);
        } catch (...) {
            conversation.error(messageOf(std::current_exception()));
            code = control::failed;
        }
    }
    // The client may have left while the command ran. From here on the server itself is not
    // touched, so its own pointer needs no second check.
    if (!alive) co_return;
    alive->write(control::encode({{QStringLiteral("exit"), code}}));
    finish();
}

} // namespace quorvel
