#pragma once

#include "engine/binary_messenger.h"
#include "engine/method_codec.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace quorvel {

// A named two-way method channel over one end of a message transport: calls go to the
// handler the other end installed under the same name. A cheap value; copies are the same
// channel, and a call in flight does not need the copy that made it. Main thread only.
class MethodChannel {
public:
    // Answers one arriving call. An exception it raises is answered as an error reply.
    using Handler = std::function<QCoro::Task<MethodReply>(MethodCall call)>;

    MethodChannel(QString name, BinaryMessenger messenger)
        : _name(std::move(name))
        , _messenger(std::move(messenger)) {}

    const QString& name() const { return _name; }

    // Sends the call and completes with the value of a success reply. Throws
    // MissingPluginError when the other end has no handler for the channel or does not
    // implement the method, PlatformError for an error reply, MalformedDataError when the
    // reply cannot be read.
    QCoro::Task<std::optional<QString>>
    invoke(QString method, std::optional<ArgumentMap> argument = std::nullopt) const;

    // Sends the call without waiting for or reading any reply.
    void send(QString method, std::optional<ArgumentMap> argument = std::nullopt) const;

    // Installs the receiver of calls arriving on this channel, replacing any earlier one; an
    // empty handler removes it. Bytes that are not a call are answered with an error reply
    // (code "malformedCall") without reaching the handler; an exception from the handler is
    // answered with an error reply (code "handlerFailed") carrying its message.
    void setHandler(Handler handler) const;

private:
    QString _name;
    BinaryMessenger _messenger;
};

} // namespace quorvel
