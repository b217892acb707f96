#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace quorvel {

// A button of a notification: `key` comes back when the user chooses it, `label` is shown.
struct NotificationAction {
    QString key;
    QString label;
};

// Shows desktop notifications through the freedesktop notification service on the session
// bus. Notifications are fire and forget: without a bus or a notification service nothing is
// shown and nothing is reported. Main thread only.
class DesktopNotifier : public QObject {
    Q_OBJECT

public:
    // Called with the key of the action the user chose on the notification.
    using OnAction = std::function<void(const QString& key)>;

    // `appName` is shown as the sender; `appId` names the icon and the desktop entry the
    // notification belongs to.
    DesktopNotifier(QString appName, QString appId,
                    QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // Shows the notification. Its actions are offered only where the service says it shows
    // actions; `onAction` is called for each one the user chooses, until the notification
    // closes or this object goes.
    void notify(const QString& title, const QString& body,
                const QList<NotificationAction>& actions = {}, OnAction onAction = {});

private Q_SLOTS:
    void _actionInvoked(uint id, const QString& key);
    void _closed(uint id, uint reason);

private:
    void _send(const QString& title, const QString& body, const QList<NotificationAction>& actions,
               OnAction onAction);

    QString _appName;
    QString _appId;
    QDBusConnection _bus;
    // The shown notifications that offer actions, by the service's id.
    QHash<uint, OnAction> _withActions;
};

} // namespace quorvel
