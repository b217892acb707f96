#include "desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace quorvel {

namespace {

const auto kService = QStringLiteral("org.freedesktop.Notifications");
const auto kPath = QStringLiteral("/org/freedesktop/Notifications");
const auto kInterface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

} // namespace

DesktopNotifier::DesktopNotifier(QString appName, QString appId, QDBusConnection bus,
                                 QObject* parent)
    : QObject(parent)
    , _appName(std::move(appName))
    , _appId(std::move(appId))
    , _bus(std::move(bus)) {
    if (!_bus.isConnected()) return;
    _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(_actionInvoked(uint, QString)));
    _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(_closed(uint, uint)));
}

DesktopNotifier::~DesktopNotifier() {
    if (!_bus.isConnected()) return;
    _bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(_actionInvoked(uint, QString)));
    _bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(_closed(uint, uint)));
}

void DesktopNotifier::notify(const QString& title, const QString& body,
                             const QList<NotificationAction>& actions, OnAction onAction) {
    if (!_bus.isConnected()) return;
    // A service without the "actions" capability would show the keys as text or drop them.
    // Every notification asks first, so that they reach the service in the order given.
    const QPointer<DesktopNotifier> self(this);
    auto* watcher =
        new QDBusPendingCallWatcher(_bus.asyncCall(call(QStringLiteral("GetCapabilities"))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [self, title, body, actions,
             onAction = std::move(onAction)](QDBusPendingCallWatcher* finished) mutable {
                finished->deleteLater();
                if (!self) return;
                const QDBusPendingReply<QStringList> reply = *finished;
                if (reply.isError()) return; // no notification service
                if (reply.value().contains(QStringLiteral("actions")))
                    self->_send(title, body, actions, std::move(onAction));
                else
                    self->_send(title, body, {}, {});
            });
}

void DesktopNotifier::_send(const QString& title, const QString& body,
                            const QList<NotificationAction>& actions, OnAction onAction) {
    QDBusMessage message = call(QStringLiteral("Notify"));
    // The desktop-entry hint lets the desktop group the notification under the application
    // and apply the user's notification settings for it.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), _appId}};
    QStringList keysAndLabels;
    for (const NotificationAction& action : actions)
        keysAndLabels << action.key << action.label;
    message << _appName << uint(0) << _appId << title << body << keysAndLabels << hints << int(-1);
    if (keysAndLabels.isEmpty() || !onAction) {
        // The reply (the notification's id, or an error when no service runs) is not needed.
        // Sent the way the others are, so that it keeps its place among them.
        _bus.asyncCall(message);
        return;
    }
    const QPointer<DesktopNotifier> self(this);
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [self, onAction = std::move(onAction)](QDBusPendingCallWatcher* finished) mutable {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (!self || reply.isError()) return;
                self->_withActions.insert(reply.value(), std::move(onAction));
            });
}

void DesktopNotifier::_actionInvoked(uint id, const QString& key) {
    const auto it = _withActions.constFind(id);
    if (it == _withActions.cend()) return; // another application's, or one already closed
    // A copy: the action may notify again, which changes the table.
    const OnAction onAction = *it;
    onAction(key);
}

void DesktopNotifier::_closed(uint id, uint /*reason*/) {
    _withActions.remove(id);
}

} // namespace quorvel
