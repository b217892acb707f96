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

// A private session bus with dbusmock's notification daemon on it.
struct NotificationService {
    PrivateBus bus;
    QDBusConnection control = bus.connect(QStringLiteral("control"));
    DbusMock daemon{
        bus, false, {QStringLiteral("--template"), QStringLiteral("notification_daemon")}};

    QList<QVariantList> notifyCalls() const {
        return mockCalls(control, notifications, notificationsPath, QStringLiteral("Notify"));
    }
};

QVariantMap hintsOf(const QVariant& value) {
    QVariantMap hints;
    value.value<QDBusArgument>() >> hints;
    return hints;
}

} // namespace

TEST(DesktopNotifier, NotificationReachesTheNotificationServiceWithTitleBodyAndDesktopEntry) {
    NotificationService service;
    ASSERT_TRUE(service.bus.isRunning());
    ASSERT_TRUE(waitForName(service.control, notifications));
    DesktopNotifier notifier(text("Quorvel Connect"), appId,
                             service.bus.connect(QStringLiteral("app")));

    notifier.notify(text("Quorvel Connect stopped printing"), text("Sign in again — “now”"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return service.notifyCalls().size() == 1; }, 10000));
    const QVariantList call = service.notifyCalls().constFirst();
    ASSERT_EQ(call.size(), 8);
    EXPECT_EQ(call[0].toString(), text("Quorvel Connect"));
    EXPECT_EQ(call[1].toUInt(), 0u);
    EXPECT_EQ(call[2].toString(), appId);
    EXPECT_EQ(call[3].toString(), text("Quorvel Connect stopped printing"));
    EXPECT_EQ(call[4].toString(), text("Sign in again — “now”"));
    EXPECT_EQ(hintsOf(call[6]).value(text("desktop-entry")).toString(), appId);
    EXPECT_EQ(call[7].toInt(), -1);
}

TEST(DesktopNotifier, NotifyOnTheChannelShowsTheNotification) {
    NotificationService service;
    ASSERT_TRUE(waitForName(service.control, notifications));
    DesktopNotifier notifier(text("Quorvel Connect"), appId,
                             service.bus.connect(QStringLiteral("app")));
    MessageTransport transport;
    SystemChannelHandler handler(text("Quorvel Connect"), nullptr,
                                 HostActions{{},
                                             [&](const QString& title, const QString& body) {
                                                 notifier.notify(title, body);
                                             },
                                             {}});
    handler.open(systemChannel(transport.hostEnd()));
    const MethodChannel library = systemChannel(transport.libraryEnd());

    runTask(SystemEvents::notify(library, text("Printing stopped"), text("Body")));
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
    DesktopNotifier withoutService(text("Quorvel"), appId, bus.connect(QStringLiteral("app")));
    withoutService.notify(text("T"), text("B"));
    DesktopNotifier withoutBus(
        text("Quorvel"), appId,
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/quorvel-bus"),
                                      QStringLiteral("none")));
    withoutBus.notify(text("T"), text("B"));
    // Let the service-unknown error come back and be ignored.
    QTest::qWait(200);
}
