/*
 * Carries traffic both ways over the system channel: incoming host calls are matched by name to
 * handlers, and outgoing requests are sent through one shared coroutine. Event handlers run
 * synchronously inside the channel's callback, before the success reply is made, so a slow handler
 * delays that reply.
 */
#include "platform/system_events.h"

#include "engine/engine_errors.h"

#include <array>
#include <utility>
#include <variant>

namespace quorvel {

namespace {

// Calls the handler of the event `call` names, if it is one of them.
void dispatch(const SystemEventHandlers& handlers, const MethodCall& call) {
    const QString& method = call.method;
    if (method == u"printAgain") {
        if (!handlers.onPrintAgain || !call.argument) return;
        const auto it = call.argument->constFind(QStringLiteral("faxId"));
        if (it == call.argument->cend()) return;
        // The argument is a variant: get_if yields null when faxId holds another type, so a number
        // is ignored just like an empty string.
        const QString* faxId = std::get_if<QString>(&*it);
        if (faxId && !faxId->isEmpty()) handlers.onPrintAgain(*faxId);
        return;
    }
    // The table points at the handlers instead of copying them, and is used only while `handlers`
    // is alive.
    const std::array<std::pair<QString, const std::function<void()>*>, 5> events{{
        {QStringLiteral("sleep"), &handlers.onSleep},
        {QStringLiteral("wake"), &handlers.onWake},
        {QStringLiteral("locked"), &handlers.onLock},
        {QStringLiteral("unlocked"), &handlers.onUnlock},
        {QStringLiteral("activated"), &handlers.onActivated},
    }};
    for (const auto& [name, handler] : events) {
        if (method == name) {
            if (*handler) (*handler)();
            return;
        }
    }
}

// Wraps a finished reply in the task type a channel handler must return.
QCoro::Task<MethodReply> ready(MethodReply reply) {
    co_return reply;
}

// A host without the request is tolerated; everything else is the caller's to handle.
QCoro::Task<> request(MethodChannel channel, QString method,
                      std::optional<ArgumentMap> argument = std::nullopt) {
    try {
        co_await channel.invoke(std::move(method), std::move(argument));
    } catch (const MissingPluginError&) {
    }
}

} // namespace

// The handlers move into the closure given to the channel, so nothing depends on this object
// afterwards; appMain discards it at once.
SystemEvents::SystemEvents(MethodChannel channel, SystemEventHandlers handlers) {
    channel.setHandler([handlers = std::move(handlers)](MethodCall call) {
        dispatch(handlers, call);
        // The host does not read the answer to an event; an unknown name is no error either.
        return ready(MethodReply::success());
    });
}

QCoro::Task<> SystemEvents::showWindow(MethodChannel channel) {
    return request(std::move(channel), QStringLiteral("showWindow"));
}

QCoro::Task<> SystemEvents::notify(MethodChannel channel, QString title, QString body,
                                   std::optional<QString> printAgainFaxId) {
    ArgumentMap argument{{QStringLiteral("title"), std::move(title)},
                         {QStringLiteral("body"), std::move(body)}};
    // Without an id the key is left out altogether, not sent empty. The id travels out under
    // "printAgain" but comes back in the event under "faxId".
    if (printAgainFaxId) argument.insert(QStringLiteral("printAgain"), std::move(*printAgainFaxId));
    return request(std::move(channel), QStringLiteral("notify"), std::move(argument));
}

QCoro::Task<> SystemEvents::quit(MethodChannel channel) {
    return request(std::move(channel), QStringLiteral("quit"));
}

} // namespace quorvel
