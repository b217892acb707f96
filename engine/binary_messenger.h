#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

namespace detail {
struct TransportState;
struct ResponderState;
} // namespace detail

// How a message handler answers the one message it was given. Copies share the answer; the
// first reply counts and later ones are ignored. When the last copy goes away unanswered,
// the sender gets the no-handler result, as if nobody had been listening.
class Responder {
public:
    void reply(QByteArray message) const;

private:
    friend class BinaryMessenger;
    explicit Responder(std::shared_ptr<detail::ResponderState> state)
        : _state(std::move(state)) {}

    std::shared_ptr<detail::ResponderState> _state;
};

// One end of a MessageTransport: sends messages on named channels to the other end and
// receives the other end's messages through one handler per channel. A cheap handle; copies
// are the same end. Every message and reply is delivered later from the event loop, never
// inside the call that sends it. Main thread only.
class BinaryMessenger {
public:
    // The other end's reply, or nullopt when it had no handler for the channel.
    using Reply = std::optional<QByteArray>;
    using ReplyHandler = std::function<void(Reply reply)>;
    using MessageHandler = std::function<void(QByteArray message, Responder responder)>;

    // Sends `message` on `channel`. `onReply`, when given, is called exactly once.
    void send(const QString& channel, QByteArray message, ReplyHandler onReply = {}) const;

    // Replaces the handler of messages arriving on `channel`; an empty handler removes it. A
    // handler stays alive until every message it was given has been answered. It must not
    // throw: it runs straight from the event loop.
    void setMessageHandler(const QString& channel, MessageHandler handler) const;

private:
    friend class MessageTransport;
    BinaryMessenger(std::shared_ptr<detail::TransportState> state, int side)
        : _state(std::move(state))
        , _side(side) {}

    std::shared_ptr<detail::TransportState> _state;
    int _side;
};

// The in-process connection between the library's end and the host's end. Closing it (its
// destruction) drops both ends' handlers; from then on every message, including those still
// on their way, is answered as having no handler.
class MessageTransport {
public:
    MessageTransport();
    ~MessageTransport();
    MessageTransport(const MessageTransport&) = delete;
    MessageTransport& operator=(const MessageTransport&) = delete;

    BinaryMessenger libraryEnd() const { return BinaryMessenger(_state, 0); }
    BinaryMessenger hostEnd() const { return BinaryMessenger(_state, 1); }

private:
    std::shared_ptr<detail::TransportState> _state;
};

} // namespace quorvel
