/*
 * Checks DesktopNotifier against a mocked notification daemon on a private D-Bus session bus, so
 * no real desktop is involved. NotificationService starts bus and daemon and keeps a control
 * connection, through which tests read the recorded Notify calls and make the daemon send its
 * signals. The notifier has a separate connection to the same bus, as an application would. Calls
 * and signals arrive later than they are sent, so tests poll for what should come and wait a fixed
 * time for what should not.
 */
#include "desktop_notifier.h"
#include "platform/system_channel.h"
#include "platform/system_events.h"
#include "private_bus.h"
#include "support/run_task.h"
#include "system_channel_handler.h"

#include <QDBusArgument>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

const QString appId = QStringLiteral("com.quorvel.connect");

// dbusmock's template offers no actions unless told to.
QStringList daemonArguments(bool withActions) {
    // Without the parameters the template keeps its own capabilities, which the tests use as a
    // daemon that shows no actions.
    QStringList arguments{QStringLiteral("--template"), QStringLiteral("notification_daemon")};
    if (withActions)
        arguments << QStringLiteral("--parameters")
                  << QStringLiteral(R"({"capabilities": "body actions"})");
    return arguments;
}

// A private session bus with dbusmock's notification daemon on it.
struct NotificationService {
    // Pass true for a daemon that lists "actions" among its capabilities.
    explicit NotificationService(bool withActions = false)
        : daemon(bus, false, daemonArguments(withActions)) {}

    // Has to come before the other two members, which are built from it. Destruction runs the
    // other way, so the daemon goes before its bus.
    PrivateBus bus;
    QDBusConnection control = bus.connect(QStringLiteral("control"));
    DbusMock daemon;

    // Asks the mock for its log each time, so polling sees new calls. Each element holds the
    // arguments of one call.
    QList<QVariantList> notifyCalls() const {
        return mockCalls(control, notifications, notificationsPath, QStringLiteral("Notify"));
    }

    // The daemon's signal, as a desktop sends it when the user acts on a notification.
    void emitSignal(const QString& name, const QString& signature, const QVariantList& args) {
        // The argument list is wrapped in a variant of its own, so it travels as one array
        // argument, not as several separate ones.
        const QDBusMessage reply = callMethod(control, notifications, notificationsPath,
                                              mockInterface, QStringLiteral("EmitSignal"),
                                              {QStringLiteral("org.freedesktop.Notifications"),
                                               name, signature, QVariant::fromValue(args)});
        // Leaves this function only; the calling test goes on with the failure recorded.
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    void actionInvoked(uint id, const QString& key) {
        // The signature "us" is an unsigned number and a string, so the id has to stay a uint.
        emitSignal(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
                   {QVariant::fromValue(id), key});
    }
    void closed(uint id) {
        // Both values are unsigned: the notification's id and the reason code for closing.
        emitSignal(QStringLiteral("NotificationClosed"), QStringLiteral("uu"),
                   {QVariant::fromValue(id), QVariant::fromValue(2u)});
    }
};

// Qt hands over a nested D-Bus map still packed as a QDBusArgument, so it has to be unpacked
// before a hint can be looked up.
QVariantMap hintsOf(const QVariant& value) {
    QVariantMap hints;
    value.value<QDBusArgument>() >> hints;
    return hints;
}

} // namespace

TEST(DesktopNotifier, NotificationReachesTheNotificationServiceWithTitleBodyAndDesktopEntry) {
    NotificationService service;
    ASSERT_TRUE(service.bus.isRunning());
    // The daemon takes its bus name some time after starting, and a notification sent earlier
    // could find nobody there.
    ASSERT_TRUE(waitForName(service.control, notifications));
    DesktopNotifier notifier(text("Quorvel Connect"), appId,
                             service.bus.connect(QStringLiteral("app")));

    // The dash and the curly quotes show that text outside ASCII arrives unchanged.
    notifier.notify(text("Quorvel Connect stopped printing"), text("Sign in again — “now”"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return service.notifyCalls().size() == 1; }, 10000));
    const QVariantList call = service.notifyCalls().constFirst();
    // Notify has eight arguments: application name, id to replace, icon, title, body, actions,
    // hints and timeout. The indexes below follow that order.
    ASSERT_EQ(call.size(), 8);
    EXPECT_EQ(call[0].toString(), text("Quorvel Connect"));
    // Zero replaces no earlier notification.
    EXPECT_EQ(call[1].toUInt(), 0u);
    EXPECT_EQ(call[2].toString(), appId);
    EXPECT_EQ(call[3].toString(), text("Quorvel Connect stopped printing"));
    EXPECT_EQ(call[4].toString(), text("Sign in again — “now”"));
    EXPECT_EQ(hintsOf(call[6]).value(text("desktop-entry")).toString(), appId);
    // Minus one leaves the display time to the service.
    EXPECT_EQ(call[7].toInt(), -1);
}

TEST(DesktopNotifier, NotifyOnTheChannelShowsTheNotification) {
    NotificationService service;
    ASSERT_TRUE(waitForName(service.control, notifications));
    DesktopNotifier notifier(text("Quorvel Connect"), appId,
                             service.bus.connect(QStringLiteral("app")));
    MessageTransport transport;
    SystemChannelHandler handler(
        text("Quorvel Connect"), nullptr,
        HostActions{{},
                    [&](const QString& title, const QString& body, const std::function<void()>&) {
                        // The handler's third argument, a callback, is not passed on, so these
                        // notifications offer no actions.
                        notifier.notify(title, body);
                    },
                    {}});
    handler.open(systemChannel(transport.hostEnd()));
    const MethodChannel library = systemChannel(transport.libraryEnd());

    runTask(SystemEvents::notify(library, text("Printing stopped"), text("Body")));
    // A call without arguments still shows something: the handler puts the application's name as
    // title and leaves the body empty, as the second recorded call shows.
    runTask(library.invoke(text("notify")));

    ASSERT_TRUE(QTest::qWaitFor([&] { return service.notifyCalls().size() == 2; }, 10000));
    const QList<QVariantList> calls = service.notifyCalls();
    EXPECT_EQ(calls[0][3].toString(), text("Printing stopped"));
    EXPECT_EQ(calls[0][4].toString(), text("Body"));
    EXPECT_EQ(calls[1][3].toString(), text("Quorvel Connect"));
    EXPECT_EQ(calls[1][4].toString(), QString());
}

TEST(DesktopNotifier, WithoutANotificationServiceOrABusNothingFails) {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    // The bus runs but nobody owns the notification name, so the call comes back as an error.
    DesktopNotifier withoutService(text("Quorvel"), appId, bus.connect(QStringLiteral("app")));
    withoutService.notify(text("T"), text("B"));
    // Here the connection itself was never made, because no bus listens at that path. The test
    // passes if both notifiers get through without a crash or an exception.
    DesktopNotifier withoutBus(
        text("Quorvel"), appId,
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/quorvel-bus"),
                                      QStringLiteral("none")));
    withoutBus.notify(text("T"), text("B"));
    // Let the service-unknown error come back and be ignored.
    QTest::qWait(200);
}

// Each notification with actions, as the daemon received it: its actions and the id it got
// (dbusmock numbers them from 1).
TEST(DesktopNotifier, ActionsAreOfferedWhereTheServiceShowsThemAndTheChosenOneComesBack) {
    NotificationService service(true);
    ASSERT_TRUE(waitForName(service.control, notifications));
    DesktopNotifier notifier(text("Quorvel Connect"), appId,
                             service.bus.connect(QStringLiteral("app")));
    QStringList chosen;
    // Makes a callback that puts a name before the chosen key, so "first:print-again" shows both
    // which notification was answered and with which action.
    const auto record = [&](const char* which) {
        return [&chosen, which](const QString& key) {
            chosen << QString::fromLatin1(which) + QLatin1Char(':') + key;
        };
    };

    notifier.notify(text("A fax did not print"), text("From +1 (212) 555-0199"),
                    {{text("print-again"), text("Print again")}}, record("first"));
    // Waiting here makes sure the first notification gets id 1, which the signals below rely on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.notifyCalls().size() == 1; }, 10000));
    notifier.notify(text("Second"), text("B"), {{text("print-again"), text("Print again")}},
                    record("second"));
    notifier.notify(text("Plain"), text("B"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.notifyCalls().size() == 3; }, 10000));
    const QList<QVariantList> calls = service.notifyCalls();
    EXPECT_EQ(calls[0][3].toString(), text("A fax did not print"));
    // Actions travel as one flat list in which each key is followed by its label.
    EXPECT_EQ(calls[0][5].toStringList(), (QStringList{text("print-again"), text("Print again")}));
    EXPECT_EQ(calls[2][5].toStringList(), QStringList());
    // Let the ids come back before the daemon acts on them.
    QTest::qWait(500);

    service.actionInvoked(1, text("print-again"));
    service.actionInvoked(2, text("print-again"));
    service.actionInvoked(3, text("print-again"));  // no actions of ours
    service.actionInvoked(99, text("print-again")); // another application's
    EXPECT_TRUE(QTest::qWaitFor([&] { return chosen.size() >= 2; }, 10000));
    // Leaves time for a wrong callback for ids 3 or 99, which would otherwise show up only after
    // the comparison.
    QTest::qWait(200);
    EXPECT_EQ(chosen, (QStringList{text("first:print-again"), text("second:print-again")}));

    // A closed notification's actions are gone.
    service.closed(1);
    service.actionInvoked(1, text("print-again"));
    service.actionInvoked(2, text("print-again"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return chosen.size() >= 3; }, 10000));
    QTest::qWait(200);
    EXPECT_EQ(chosen.size(), 3);
    EXPECT_EQ(chosen.last(), text("second:print-again"));
}

TEST(DesktopNotifier, WithoutTheActionsCapabilityNoActionIsOffered) {
    NotificationService service(false);
    ASSERT_TRUE(waitForName(service.control, notifications));
    DesktopNotifier notifier(text("Quorvel Connect"), appId,
                             service.bus.connect(QStringLiteral("app")));
    int chosen = 0;
    notifier.notify(text("A fax did not print"), text("Body"),
                    {{text("print-again"), text("Print again")}},
                    [&](const QString&) { ++chosen; });

    ASSERT_TRUE(QTest::qWaitFor([&] { return service.notifyCalls().size() == 1; }, 10000));
    const QVariantList call = service.notifyCalls().constFirst();
    EXPECT_EQ(call[3].toString(), text("A fax did not print"));
    EXPECT_EQ(call[4].toString(), text("Body"));
    // The notification itself still appears with title and body; just its actions are left out.
    EXPECT_EQ(call[5].toStringList(), QStringList());
    QTest::qWait(500);
    // Even if the daemon reports an action for this id, the callback must not run, because none
    // was offered. The wait before gives the id time to come back, so a count of zero does not
    // merely come from asking too early.
    service.actionInvoked(1, text("print-again"));
    QTest::qWait(300);
    EXPECT_EQ(chosen, 0);
}
