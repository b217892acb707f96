/*
 * Turns logind and screen saver signals into sleep, wake, locked, unlocked and activated events.
 * start() connects the session bus and then runs _setUp, which subscribes to sleep signals, takes
 * a delay inhibitor, finds the login session and reads its lock state before started() is emitted.
 * Lock news from both sources meets in _updateLocked, which reports only changes. The inhibitor is
 * given back shortly after a sleep event and taken again on wake. Coroutines here hold a QPointer
 * to the observer and test it after waiting, since it may be destroyed meanwhile.
 */
#include "system_event_observer.h"

#include <QCoreApplication>
#include <QCoroDBusPendingCall>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <array>

namespace quorvel {

namespace {

const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString lockedHint = QStringLiteral("LockedHint");

// Desktops whose lockers do not set LockedHint still announce their screen saver.
constexpr std::array screenSaverInterfaces{
    "org.gnome.ScreenSaver",    "org.freedesktop.ScreenSaver", "org.xfce.ScreenSaver",
    "org.cinnamon.ScreenSaver", "org.mate.ScreenSaver",
};

// Bounds each call to logind, so a service that does not answer delays set-up but cannot hold it
// up for good. A timeout arrives as an error message, which the callers tell apart by the reply
// type.
constexpr int callTimeoutMs = 5000;

// Arguments are taken by value, since they must outlive the caller's expressions while the call is
// pending.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QString path, QString interface, QString method,
                               QVariantList arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(login1, path, interface, method);
    message.setArguments(arguments);
    co_return co_await bus.asyncCall(message, callTimeoutMs);
}

QCoro::Task<QDBusMessage> callManager(QDBusConnection bus, QString method, QVariantList arguments) {
    return call(std::move(bus), managerPath, managerInterface, std::move(method),
                std::move(arguments));
}

// The session path in a GetSession reply, when it is one that sends signals: logind's
// "auto" and "self" aliases answer property reads but never emit anything.
QString concreteSessionPath(const QDBusMessage& reply) {
    // An error reply or one without arguments counts as no session, which lets findSessionPath go
    // on to its next attempt.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    const QString path = reply.arguments().constFirst().value<QDBusObjectPath>().path();
    if (path.isEmpty() || path.endsWith(u"/auto") || path.endsWith(u"/self")) return {};
    return path;
}

// The object path of this process's login session, or empty when logind knows none.
QCoro::Task<QString> findSessionPath(QDBusConnection bus, std::optional<QString> sessionId) {
    // Three attempts, each made only while no usable path is known: logind's own choice, the
    // session id from the options, then this process's id. A reply that names an alias counts as a
    // miss, because a subscription to that path would stay silent.
    QString path = concreteSessionPath(
        co_await callManager(bus, QStringLiteral("GetSession"), {QStringLiteral("auto")}));
    if (path.isEmpty() && sessionId && !sessionId->isEmpty())
        path = concreteSessionPath(
            co_await callManager(bus, QStringLiteral("GetSession"), {*sessionId}));
    if (path.isEmpty())
        path = concreteSessionPath(co_await callManager(
            bus, QStringLiteral("GetSessionByPID"), {uint(QCoreApplication::applicationPid())}));
    co_return path;
}

} // namespace

QString systemEventMethod(SystemEvent event) {
    switch (event) {
    case SystemEvent::sleep:
        return QStringLiteral("sleep");
    case SystemEvent::wake:
        return QStringLiteral("wake");
    case SystemEvent::locked:
        return QStringLiteral("locked");
    case SystemEvent::unlocked:
        return QStringLiteral("unlocked");
    // Shares the return after the switch, which also gives every path through the function a
    // value.
    case SystemEvent::activated:
        break;
    }
    return QStringLiteral("activated");
}

SystemEventObserver::Options SystemEventObserver::defaultOptions(QString appName) {
    Options options;
    options.appName = std::move(appName);
    // When the variable is unset the id is left as the options default has it, and findSessionPath
    // skips that attempt if there is none.
    if (qEnvironmentVariableIsSet("XDG_SESSION_ID"))
        options.sessionId = qEnvironmentVariable("XDG_SESSION_ID");
    return options;
}

SystemEventObserver::SystemEventObserver(Options options, QObject* parent)
    : QObject(parent)
    , _options(std::move(options)) {}

// Call it once, after connecting to the signals: events can come from here on, and a second call
// would connect the state handler again.
void SystemEventObserver::start() {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) Q_EMIT occurred(SystemEvent::activated);
                });
    }
    if (_options.sessionBus.isConnected()) {
        // Any sender and any path: KDE announces its screen saver on two paths.
        for (const char* interface : screenSaverInterfaces)
            _options.sessionBus.connect(QString(), QString(), QString::fromLatin1(interface),
                                        QStringLiteral("ActiveChanged"), this,
                                        SLOT(_onScreenSaverActiveChanged(bool, QDBusMessage)));
    }
    // The returned task is dropped on purpose. The coroutine starts at once and carries on from
    // the event loop after start() has returned.
    _setUp();
}

// Opening the tray menu counts as the user turning to the application, even if no window becomes
// active.
void SystemEventObserver::trayMenuAboutToShow() {
    Q_EMIT occurred(SystemEvent::activated);
}

QCoro::Task<> SystemEventObserver::_setUp() {
    const QPointer<SystemEventObserver> self(this);
    // A copy of the connection, so that the calls below do not depend on the member.
    const QDBusConnection bus = _options.systemBus;
    if (bus.isConnected()) {
        // Connected before the inhibitor is asked for, so that a sleep beginning during that wait
        // sets _asleep and _takeInhibitor can see it.
        _options.systemBus.connect(login1, managerPath, managerInterface,
                                   QStringLiteral("PrepareForSleep"), this,
                                   SLOT(_onPrepareForSleep(bool)));
        co_await _takeInhibitor();
        if (!self) co_return;
        const QString path = co_await findSessionPath(bus, _options.sessionId);
        if (!self) co_return;
        if (!path.isEmpty()) {
            _sessionPath = path;
            // Connected before the hint is read: a lock change between the two steps then still
            // arrives as a signal, where the other order could lose it.
            _options.systemBus.connect(
                login1, path, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                SLOT(_onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
            co_await _readLockedHint();
            if (!self) co_return;
        }
    }
    // Also reached without a system bus or a session; it says that set-up has ended, not that
    // every source was found.
    Q_EMIT started();
}

QCoro::Task<> SystemEventObserver::_takeInhibitor() {
    // At most one inhibitor is held or asked for at a time. _inhibiting covers the time between
    // the request and its reply, when _inhibitor is not yet valid.
    if (!_options.systemBus.isConnected() || _inhibiting || _inhibitor.isValid()) co_return;
    const QPointer<SystemEventObserver> self(this);
    _inhibiting = true;
    const QDBusMessage reply = co_await callManager(
        _options.systemBus, QStringLiteral("Inhibit"),
        {QStringLiteral("sleep"), _options.appName,
         QStringLiteral("Slows down polling before the computer sleeps"), QStringLiteral("delay")});
    if (!self) co_return;
    _inhibiting = false;
    // Taken too late, during the sleep it was meant for: dropping it lets the sleep go on.
    if (_asleep) co_return;
    // On an error reply nothing is stored, so the next wake tries again.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        _inhibitor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
}

QCoro::Task<> SystemEventObserver::_readLockedHint() {
    const QPointer<SystemEventObserver> self(this);
    const QDBusMessage reply = co_await call(_options.systemBus, _sessionPath, propertiesInterface,
                                             QStringLiteral("Get"), {sessionInterface, lockedHint});
    if (!self || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return;
    // The Get reply wraps the property in a variant, so two layers come off before the bool. A
    // failed read returns above and leaves the last known hint in place.
    _lockedHint = reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    _updateLocked();
}

void SystemEventObserver::_onPrepareForSleep(bool start) {
    // Set before the events are emitted, so that a pending _takeInhibitor and the timer below see
    // the new state.
    _asleep = start;
    if (start) {
        Q_EMIT occurred(SystemEvent::sleep);
        // Released after the event's handlers, which run from the event loop, have had their
        // turn: the inhibitor exists to let them run before the machine suspends.
        QTimer::singleShot(0, this, [this] {
            // If the wake signal came before this timer ran, the inhibitor is kept. _takeInhibitor
            // then found it still valid and asked for no new one, so releasing it here would leave
            // the next sleep without any.
            if (_asleep) _releaseInhibitor();
        });
    } else {
        Q_EMIT occurred(SystemEvent::wake);
        _takeInhibitor();
    }
}

void SystemEventObserver::_onSessionPropertiesChanged(const QString& interface,
                                                      const QVariantMap& changed,
                                                      const QStringList& invalidated) {
    // The signal serves all interfaces of the session object; only the session's own properties
    // matter here.
    if (interface != sessionInterface) return;
    if (const auto it = changed.constFind(lockedHint); it != changed.cend()) {
        _lockedHint = it->toBool();
        _updateLocked();
    } else if (invalidated.contains(lockedHint)) {
        // An invalidated property is named without its new value, so the value has to be fetched.
        _readLockedHint();
    }
}

void SystemEventObserver::_onScreenSaverActiveChanged(bool active, const QDBusMessage& message) {
    // Stored by interface name, so one saver going inactive does not clear another, and the same
    // announcement from two paths only overwrites its own entry.
    _screenSavers.insert(message.interface(), active);
    _updateLocked();
}

void SystemEventObserver::_releaseInhibitor() {
    // Logind ends the delay when the descriptor is closed, which happens as the last copy of it is
    // replaced here.
    _inhibitor = QDBusUnixFileDescriptor();
}

void SystemEventObserver::_updateLocked() {
    const bool saverActive = std::any_of(_screenSavers.cbegin(), _screenSavers.cend(),
                                         [](bool active) { return active; });
    const bool locked = _lockedHint || saverActive;
    // Several sources often report the same lock. If the hint turns true and then a saver turns
    // active, only the first emits locked; unlocked follows once the hint and every saver are off.
    if (locked == _locked) return;
    _locked = locked;
    Q_EMIT occurred(locked ? SystemEvent::locked : SystemEvent::unlocked);
}

} // namespace quorvel
