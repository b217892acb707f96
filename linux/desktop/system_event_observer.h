#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace quorvel {

// What the desktop tells the application, as the system channel's event names.
enum class SystemEvent { sleep, wake, locked, unlocked, activated };

// "sleep", "wake", "locked", "unlocked" or "activated".
QString systemEventMethod(SystemEvent event);

// Watches the system and the desktop session for the events the application reacts to:
// sleep and wake (logind's PrepareForSleep, with a delay inhibitor held while awake so the
// event is handled before the machine suspends), screen lock and unlock (the session's
// LockedHint together with the desktop screen savers' ActiveChanged; reported when the
// combined state changes), and activation (the application becoming active, or the tray
// menu opening). A missing system or session bus only silences what it would have told.
// Main thread only.
class SystemEventObserver : public QObject {
    Q_OBJECT

public:
    struct Options {
        QDBusConnection systemBus = QDBusConnection::systemBus();
        QDBusConnection sessionBus = QDBusConnection::sessionBus();
        // Names the application in the sleep inhibitor.
        QString appName;
        // The login session when logind cannot tell it by itself ($XDG_SESSION_ID).
        std::optional<QString> sessionId;
    };

    // Options with the process's own buses and session.
    static Options defaultOptions(QString appName);

    explicit SystemEventObserver(Options options, QObject* parent = nullptr);

    // Subscribes to everything it watches; started() follows once the session is found (or
    // known to be missing) and the sleep inhibitor is taken (or refused). Call once.
    void start();

    // Whether a sleep inhibitor is held right now.
    bool holdsSleepInhibitor() const { return _inhibitor.isValid(); }

public Q_SLOTS:
    // The tray menu is about to open: a click on the tray icon does not activate the
    // application, yet the user is looking at it.
    void trayMenuAboutToShow();

Q_SIGNALS:
    void occurred(quorvel::SystemEvent event);
    void started();

private Q_SLOTS:
    void _onPrepareForSleep(bool start);
    void _onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                     const QStringList& invalidated);
    void _onScreenSaverActiveChanged(bool active, const QDBusMessage& message);

private:
    QCoro::Task<> _setUp();
    QCoro::Task<> _takeInhibitor();
    QCoro::Task<> _readLockedHint();
    void _releaseInhibitor();
    void _updateLocked();

    Options _options;
    QString _sessionPath;
    bool _lockedHint = false;
    QHash<QString, bool> _screenSavers; // active state by screen saver interface
    bool _locked = false;
    bool _asleep = false;
    bool _inhibiting = false; // an Inhibit call is under way
    QDBusUnixFileDescriptor _inhibitor;
};

} // namespace quorvel
