/*
 * Answers the library's calls on the system channel and sends desktop events the other way. open()
 * installs a handler that passes each call to _handle, which picks the branch by method name, uses
 * the host's actions or the login item, and replies. The state sits in a Shared object rather than
 * in the handler, because a call waiting on the login item may still be running when the handler
 * is destroyed. Events sent before open() are dropped.
 */
#include "system_channel_handler.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <variant>

namespace quorvel {

// Held by the handler, by the function installed on the channel and by calls under way. An empty
// channel means not yet opened or already shut down, and callbacks check for that.
struct SystemChannelHandler::Shared {
    QString appName;
    std::shared_ptr<LoginItem> loginItem;
    HostActions actions;
    std::optional<MethodChannel> channel; // set by open()
};

namespace {

// Runs `work` from the event loop after the reply to the call being answered now has reached
// the library. The reply is posted once the handler has returned, so one hop would run before
// it: the second hop queues behind it.
void afterReply(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // The queue then runs in this order: first hop, reply, second hop, which does the work.
    QMetaObject::invokeMethod(
        app,
        [app, work = std::move(work)]() mutable {
            QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

// The text of `key` in `map`, or nullopt when absent.
std::optional<QString> text(const ArgumentMap& map, const QString& key) {
    const auto it = map.constFind(key);
    if (it == map.cend()) return std::nullopt;
    // Throws if the value is not text, so the map must have come through textMap first.
    return std::get<QString>(*it);
}

// A map holding anything but text is read as no map at all.
ArgumentMap textMap(const std::optional<ArgumentMap>& argument) {
    // For example, a title "Fax" with a numeric body gives an empty map, so notify falls back to
    // the application's name and an empty body.
    if (!argument) return {};
    for (const ArgumentValue& value : *argument)
        if (!std::holds_alternative<QString>(value)) return {};
    return *argument;
}

// True only for a real bool that is set: a missing map, a missing key or the text "true" all read
// as false, and setLoginItem then asks for the item to be disabled.
bool enabledFlag(const std::optional<ArgumentMap>& argument) {
    if (!argument) return false;
    const auto it = argument->constFind(QStringLiteral("enabled"));
    if (it == argument->cend()) return false;
    const bool* flag = std::get_if<bool>(&*it);
    return flag && *flag;
}

} // namespace

// The returned action shares ownership of the notifier, and does nothing when there is none. A
// button is offered only if there is something to call when it is chosen.
NotifyAction notifyThrough(std::shared_ptr<DesktopNotifier> notifier) {
    return [notifier = std::move(notifier)](const QString& title, const QString& body,
                                            std::function<void()> printAgain) {
        if (!notifier) return;
        if (!printAgain) {
            notifier->notify(title, body);
            return;
        }
        const auto key = QStringLiteral("print-again");
        notifier->notify(title, body, {{key, QStringLiteral("Print again")}},
                         [key, printAgain = std::move(printAgain)](const QString& chosen) {
                             if (chosen == key) printAgain();
                         });
    };
}

// Both parameters are taken by value so that they live in the coroutine itself; references into
// them, such as `method`, stay valid across each co_await.
QCoro::Task<MethodReply> SystemChannelHandler::_handle(std::shared_ptr<Shared> shared,
                                                       MethodCall call) {
    const QString& method = call.method;
    if (method == u"showWindow") {
        if (shared->actions.showWindow) shared->actions.showWindow();
        co_return MethodReply::success();
    }
    if (method == u"notify") {
        const ArgumentMap map = textMap(call.argument);
        const QString title = text(map, QStringLiteral("title")).value_or(shared->appName);
        const QString body = text(map, QStringLiteral("body")).value_or(QString());
        std::function<void()> printAgain;
        // A missing or empty id leaves printAgain unset, so the notification gets no button.
        if (const auto faxId = text(map, QStringLiteral("printAgain")); faxId && !faxId->isEmpty())
            // Weakly: the notification may outlive the handler.
            printAgain = [weak = std::weak_ptr<Shared>(shared), faxId = *faxId] {
                const std::shared_ptr<Shared> alive = weak.lock();
                // Shared can outlive the handler while a call is running, so the channel is
                // checked as well.
                if (alive && alive->channel)
                    alive->channel->send(QStringLiteral("printAgain"),
                                         ArgumentMap{{QStringLiteral("faxId"), faxId}});
            };
        if (shared->actions.notify) shared->actions.notify(title, body, std::move(printAgain));
        co_return MethodReply::success();
    }
    if (method == u"loginItemStatus") {
        if (!shared->loginItem) co_return MethodReply::success(QStringLiteral("unsupported"));
        co_return MethodReply::success(loginItemStatusText(co_await shared->loginItem->status()));
    }
    if (method == u"setLoginItem") {
        if (!shared->loginItem) co_return MethodReply::success(QStringLiteral("unsupported"));
        co_return MethodReply::success(loginItemStatusText(
            co_await shared->loginItem->setEnabled(enabledFlag(call.argument))));
    }
    if (method == u"openLoginItemsSettings") {
        if (shared->loginItem) co_await shared->loginItem->openSettings();
        co_return MethodReply::success();
    }
    if (method == u"canOpenLoginItemsSettings") {
        const bool can = shared->loginItem && co_await shared->loginItem->canOpenSettings();
        co_return MethodReply::success(can ? QStringLiteral("yes") : QStringLiteral("no"));
    }
    if (method == u"quit") {
        // Quitting at once could end the event loop before the library has its reply.
        if (shared->actions.quit) afterReply(shared->actions.quit);
        co_return MethodReply::success();
    }
    co_return MethodReply::notImplemented();
}

SystemChannelHandler::SystemChannelHandler(QString appName, std::shared_ptr<LoginItem> loginItem,
                                           HostActions actions)
    : _shared(std::make_shared<Shared>(
          Shared{std::move(appName), std::move(loginItem), std::move(actions), std::nullopt})) {}

SystemChannelHandler::~SystemChannelHandler() {
    // The installed function holds Shared too, so it is taken off before the channel is let go.
    if (_shared->channel) _shared->channel->setHandler({});
    _shared->channel.reset();
}

void SystemChannelHandler::open(MethodChannel channel) {
    // Captures the shared state and not `this`, so a running call does not depend on the handler's
    // lifetime.
    channel.setHandler(
        [shared = _shared](MethodCall call) { return _handle(shared, std::move(call)); });
    _shared->channel = std::move(channel);
}

void SystemChannelHandler::sendEvent(SystemEvent event) const {
    if (_shared->channel) _shared->channel->send(systemEventMethod(event));
}

} // namespace quorvel
