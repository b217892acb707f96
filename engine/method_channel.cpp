/*
 * Turns method calls into channel messages, and replies back into results or exceptions. An
 * outgoing call is encoded and sent, and its coroutine sleeps until the messenger delivers the
 * reply bytes, which are decoded into a value or a thrown error. An incoming message takes the
 * opposite path: it is decoded and given to the installed handler, and the outcome, an exception
 * included, is encoded as one reply.
 */
#include "engine/method_channel.h"

#include "common/error.h"
#include "engine/engine_errors.h"

#include <coroutine>
#include <exception>
#include <memory>

namespace quorvel {

namespace {

// Sends one message and resumes the awaiting coroutine with the other end's reply.
class ReplyAwaiter {
public:
    ReplyAwaiter(BinaryMessenger messenger, QString channel, QByteArray message)
        : _messenger(std::move(messenger))
        , _channel(std::move(channel))
        , _message(std::move(message)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        // The messenger never calls back inside send, so resuming from the callback is safe.
        _messenger.send(_channel, std::move(_message),
                        [this, waiter](BinaryMessenger::Reply reply) {
                            // The awaiter is a temporary in the suspended coroutine's frame, so
                            // `this` stays valid until the resume. The reply has to be stored
                            // first, because await_resume reads it.
                            _reply = std::move(reply);
                            waiter.resume();
                        });
    }
    BinaryMessenger::Reply await_resume() { return std::move(_reply); }

private:
    BinaryMessenger _messenger;
    QString _channel;
    QByteArray _message;
    BinaryMessenger::Reply _reply;
};

QCoro::Task<std::optional<QString>> invokeOn(BinaryMessenger messenger, QString channel,
                                             MethodCall call) {
    // `channel` is copied here, not moved like the messenger, because the error texts below still
    // use it.
    const BinaryMessenger::Reply bytes =
        co_await ReplyAwaiter(std::move(messenger), channel, encodeCall(call));
    const auto missing = [&] {
        return MissingPluginError(
            QStringLiteral("No implementation found for method %1 on channel %2")
                .arg(call.method, channel));
    };
    // No bytes means nobody answered: no handler, a closed transport, or a responder dropped
    // unused.
    if (!bytes) throw missing();
    const std::optional<MethodReply> reply = decodeReply(*bytes);
    if (!reply)
        throw MalformedDataError(QStringLiteral("The reply to %1 on channel %2 cannot be read")
                                     .arg(call.method, channel));
    switch (reply->kind) {
    case MethodReply::Kind::success:
        co_return reply->value;
    case MethodReply::Kind::error:
        throw PlatformError(reply->errorCode, reply->errorMessage, reply->errorDetails);
    case MethodReply::Kind::notImplemented:
        // Ends in the same exception as a channel without a handler.
        break;
    }
    throw missing();
}

MethodReply handlerFailed(const QString& message) {
    return MethodReply::error(QStringLiteral("handlerFailed"), message);
}

// Decodes one arriving call, runs the handler and sends its reply; never throws.
QCoro::Task<> answer(std::shared_ptr<const MethodChannel::Handler> handler, QByteArray message,
                     Responder responder) {
    const std::optional<MethodCall> call = decodeCall(message);
    if (!call) {
        responder.reply(encodeReply(MethodReply::error(
            QStringLiteral("malformedCall"), QStringLiteral("The message is not a method call"))));
        co_return;
    }
    MethodReply reply;
    try {
        // The coroutine's own `handler` pointer keeps the callable and its captures alive across
        // this wait, even if setHandler replaces it meanwhile.
        reply = co_await (*handler)(*call);
    } catch (const Error& e) {
        reply = handlerFailed(e.message());
    } catch (const std::exception& e) {
        reply = handlerFailed(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        reply = handlerFailed(QStringLiteral("Unknown error"));
    }
    responder.reply(encodeReply(reply));
}

} // namespace

QCoro::Task<std::optional<QString>>
MethodChannel::invoke(QString method, std::optional<ArgumentMap> argument) const {
    // A plain function handing copies to the coroutine, so the call does not need this object.
    return invokeOn(_messenger, _name, MethodCall{std::move(method), std::move(argument)});
}

void MethodChannel::send(QString method, std::optional<ArgumentMap> argument) const {
    _messenger.send(_name, encodeCall(MethodCall{std::move(method), std::move(argument)}));
}

void MethodChannel::setHandler(Handler handler) const {
    // Emptiness has to be tested here: the wrapping lambda below is never empty, so the messenger
    // would not take it as a removal.
    if (!handler) {
        _messenger.setMessageHandler(_name, {});
        return;
    }
    auto shared = std::make_shared<const Handler>(std::move(handler));
    // The returned task is dropped and the coroutine runs on by itself, so nobody here could catch
    // its exceptions; `answer` turns the handler's into replies instead.
    _messenger.setMessageHandler(_name, [shared](QByteArray message, Responder responder) {
        answer(shared, std::move(message), std::move(responder));
    });
}

} // namespace quorvel
