/*
 * Checks that the tray is reported as available exactly when a status notifier watcher is on the
 * session bus. A separate probe program runs under a virtual X display with a private bus, and its
 * printed word is the result. For the positive case a mocked watcher is set up first, and its call
 * log shows whether the icon registered.
 */
#include "private_bus.h"

#include <QProcess>

#include <gtest/gtest.h>

using namespace quorvel::test;

namespace {

// Serves as both the bus name and the interface name.
const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

// Runs the tray probe under Xvfb with `bus` as its session bus; returns what it printed.
QString runProbe(const PrivateBus& bus) {
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Replaces the session bus of the machine running the tests, whose own watcher would otherwise
    // decide the result.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    // Forces the X11 platform, as another one set in the environment would bypass the virtual
    // display. The desktop's name is removed so that Qt does not adapt to the desktop the tests
    // are run from.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    probe.setProcessEnvironment(env);
    // Errors go to the test's own output, which keeps standard output down to the one word.
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral("xvfb-run"),
                {QStringLiteral("-a"), QStringLiteral(QUORVEL_TRAY_PROBE)});
    // The probe quits by itself after about 1.5 seconds. waitForFinished() also returns false when
    // xvfb-run cannot be started, so that case yields "timed out" too.
    if (!probe.waitForFinished(30000)) {
        probe.kill();
        probe.waitForFinished(5000);
        return QStringLiteral("timed out");
    }
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

} // namespace

TEST(TrayOnADesktop, WithAStatusNotifierWatcherTheTrayIsThereAndTheIconRegisters) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection control = bus.connect(QStringLiteral("control"));
    DbusMock mock(bus, false, {watcher, watcherPath, watcher});
    ASSERT_TRUE(waitForName(control, watcher));
    // The watcher must be complete before the probe starts, because the probe asks for
    // availability right away. This property says that something is there to display the icons.
    callMethod(control, watcher, watcherPath, mockInterface, QStringLiteral("AddProperty"),
               {watcher, QStringLiteral("IsStatusNotifierHostRegistered"),
                QVariant::fromValue(QDBusVariant(true))});
    callMethod(control, watcher, watcherPath, mockInterface, QStringLiteral("AddProperty"),
               {watcher, QStringLiteral("ProtocolVersion"), QVariant::fromValue(QDBusVariant(0))});
    callMethod(control, watcher, watcherPath, mockInterface, QStringLiteral("AddMethod"),
               {watcher, QStringLiteral("RegisterStatusNotifierItem"), QStringLiteral("s"),
                QString(), QString()});

    EXPECT_EQ(runProbe(bus), QStringLiteral("available"));
    // dbusmock logs the calls it receives, so the registration can be counted after the probe has
    // exited. Exactly one is expected for one icon.
    EXPECT_EQ(mockCalls(control, watcher, watcherPath, QStringLiteral("RegisterStatusNotifierItem"))
                  .size(),
              1);
}

TEST(TrayOnADesktop, WithoutAWatcherThereIsNoTray) {
    // Plain GNOME: a display, but nothing that shows tray icons.
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    EXPECT_EQ(runProbe(bus), QStringLiteral("unavailable"));
}
