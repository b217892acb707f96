#include "desktop_notifier.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace quorvel {

DesktopNotifier::DesktopNotifier(QString appName, QString appId, QDBusConnection bus)
    : _appName(std::move(appName))
    , _appId(std::move(appId))
    , _bus(std::move(bus)) {}

void DesktopNotifier::notify(const QString& title, const QString& body) const {
    if (!_bus.isConnected()) return;
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The desktop-entry hint lets the desktop group the notification under the application
    // and apply the user's notification settings for it.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), _appId}};
    message << _appName << uint(0) << _appId << title << body << QStringList() << hints << int(-1);
    // The reply (the notification's id, or an error when no service runs) is not needed.
    _bus.send(message);
}

} // namespace quorvel
