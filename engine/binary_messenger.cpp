#include "engine/binary_messenger.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>

#include <array>
#include <utility>

namespace quorvel {

namespace {

// Runs `work` from the event loop after whatever is running now, in the order of posting.
void post(std::function<void()> work) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

} // namespace

namespace detail {

using SharedHandler = std::shared_ptr<const BinaryMessenger::MessageHandler>;

struct TransportState {
    bool open = true;
    std::array<QHash<QString, SharedHandler>, 2> handlers; // indexed by the receiving side
};

struct ResponderState {
    explicit ResponderState(BinaryMessenger::ReplyHandler onReply)
        : onReply(std::move(onReply)) {}
    ResponderState(const ResponderState&) = delete;
    ResponderState& operator=(const ResponderState&) = delete;
    ~ResponderState() { answer(std::nullopt); }

    void answer(BinaryMessenger::Reply reply) {
        if (answered) return;
        answered = true;
        handler.reset();
        if (onReply)
            post([onReply = std::move(onReply), reply = std::move(reply)] { onReply(reply); });
    }

    BinaryMessenger::ReplyHandler onReply;
    bool answered = false;
    // The handler answering, kept until it has answered even if it is replaced meanwhile.
    SharedHandler handler;
};

} // namespace detail

void Responder::reply(QByteArray message) const {
    _state->answer(std::move(message));
}

void BinaryMessenger::send(const QString& channel, QByteArray message, ReplyHandler onReply) const {
    post([state = _state, receiver = 1 - _side, channel, message = std::move(message),
          onReply = std::move(onReply)]() mutable {
        // A responder dropped unanswered answers "no handler", which covers a closed transport
        // and a channel nobody listens on.
        auto answer = std::make_shared<detail::ResponderState>(std::move(onReply));
        if (!state->open) return;
        answer->handler = state->handlers[receiver].value(channel);
        if (answer->handler) {
            const detail::SharedHandler handler = answer->handler;
            (*handler)(std::move(message), Responder(std::move(answer)));
        }
    });
}

void BinaryMessenger::setMessageHandler(const QString& channel, MessageHandler handler) const {
    if (!_state->open) return;
    if (handler)
        _state->handlers[_side].insert(channel,
                                       std::make_shared<const MessageHandler>(std::move(handler)));
    else
        _state->handlers[_side].remove(channel);
}

MessageTransport::MessageTransport()
    : _state(std::make_shared<detail::TransportState>()) {}

MessageTransport::~MessageTransport() {
    _state->open = false;
    for (auto& handlers : _state->handlers)
        handlers.clear();
}

} // namespace quorvel
