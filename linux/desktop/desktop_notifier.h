#pragma once

#include <QDBusConnection>
#include <QString>

namespace quorvel {

// Shows desktop notifications through the freedesktop notification service on the session
// bus. Notifications are fire and forget: without a bus or a notification service nothing is
// shown and nothing is reported. Main thread only.
class DesktopNotifier {
public:
    // `appName` is shown as the sender; `appId` names the icon and the desktop entry the
    // notification belongs to.
    DesktopNotifier(QString appName, QString appId,
                    QDBusConnection bus = QDBusConnection::sessionBus());

    void notify(const QString& title, const QString& body) const;

private:
    QString _appName;
    QString _appId;
    QDBusConnection _bus;
};

} // namespace quorvel
