#pragma once

#include "control_protocol.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

class QLocalSocket;

namespace quorvel {

// One request on the control channel, while its command runs.
class ControlConversation {
public:
    ControlConversation(QLocalSocket* socket, QJsonObject request);

    const QJsonObject& request() const { return _request; }
    // The command's arguments as the user gave them.
    QStringList arguments() const;

    // One line for the client's standard output.
    void say(const QString& line);
    // One line for the client's standard error.
    void error(const QString& line);
    // A message with fields of the command's own, for a client that knows them.
    void tell(const QJsonObject& message) { _send(message); }
    // Asks the client's user for one line of text: what they typed, or nothing when the
    // client went away or gave no answer within `limit`.
    QCoro::Task<std::optional<QString>> ask(QString prompt, std::chrono::milliseconds limit);

private:
    void _send(const QJsonObject& message);

    QPointer<QLocalSocket> _socket;
    QJsonObject _request;
};

// The running copy's end of the control channel (control_protocol.h): listens on the
// single-instance socket, takes connections from this user's processes only, and runs each
// request's command. Commands are added by name; "raise" is there from the start (it
// emits raiseRequested). Main thread only.
class ControlServer : public QObject {
    Q_OBJECT

public:
    // Runs one command; the exit code the client ends with. A thrown error is sent as the
    // client's error line, with exit code `failed`. The conversation lives until the task ends.
    using Command = std::function<QCoro::Task<int>(ControlConversation&)>;

    // How long a client may take to send its request.
    static constexpr std::chrono::seconds requestLimit{10};

    explicit ControlServer(QObject* parent = nullptr);
    ~ControlServer() override;

    // Listens at `path`, only for this user (0600). Removes a socket file left there first:
    // call only while holding the single-instance lock.
    bool listen(const QString& path);
    void close();

    // Adds or replaces the command `name`.
    void add(const QString& name, Command command);

Q_SIGNALS:
    // A later launch asked this copy to show and raise its window.
    void raiseRequested();

private:
    void _onConnection();
    QCoro::Task<> _serve(QLocalSocket* socket);

    QLocalServer _server;
    std::map<QString, Command> _commands;
};

// The next line from `socket` without its line end; nothing when it closed, sent a line over
// control::maxLineLength or nothing whole within `limit`.
QCoro::Task<std::optional<QByteArray>> readControlLine(QLocalSocket* socket,
                                                       std::chrono::milliseconds limit);

} // namespace quorvel
