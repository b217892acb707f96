#pragma once

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <memory>

namespace quorvel::test {

// The host's end of a channel as a script: answers each method with the reply set for it
// (not-implemented when none is), records every call with its decoded argument, and sends
// events to the library. A host with no handler at all is one never made, or withdrawn.
class ScriptedHostChannel {
public:
    ScriptedHostChannel(BinaryMessenger hostEnd, QString channelName)
        : _channel(std::move(channelName), std::move(hostEnd)) {
        // The handler shares the script, so a call arriving after this object is gone is safe.
        _channel.setHandler([script = _script](MethodCall call) {
            script->calls.append(call);
            return ready(script->replies.value(call.method, MethodReply::notImplemented()));
        });
    }

    // Every later call of `method` gets `reply`.
    void answer(const QString& method, MethodReply reply) {
        _script->replies.insert(method, reply);
    }

    // Removes the handler: from now on the library's calls find none.
    void withdraw() { _channel.setHandler({}); }

    // Every call received so far, in order.
    const QList<MethodCall>& calls() const { return _script->calls; }
    QStringList methods() const {
        QStringList names;
        for (const MethodCall& call : _script->calls)
            names << call.method;
        return names;
    }

    // Sends `method` to the library, with `argument` when given; completes with the library's
    // reply value and fails as MethodChannel::invoke does.
    QCoro::Task<std::optional<QString>>
    sendEvent(QString method, std::optional<ArgumentMap> argument = std::nullopt) const {
        return _channel.invoke(std::move(method), std::move(argument));
    }

private:
    struct Script {
        QHash<QString, MethodReply> replies;
        QList<MethodCall> calls;
    };

    static QCoro::Task<MethodReply> ready(MethodReply reply) { co_return reply; }

    std::shared_ptr<Script> _script = std::make_shared<Script>();
    MethodChannel _channel;
};

} // namespace quorvel::test
