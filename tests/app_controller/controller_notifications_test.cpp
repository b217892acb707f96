// The controller's desktop notifications as a desktop receives them: through the host's
// system-channel handler and notifier to dbusmock's notification daemon on a private bus, and
// the daemon's "Print again" back to the controller.
#include "../host/private_bus.h"
#include "controller_fixture.h"
#include "desktop_notifier.h"
#include "platform/system_events.h"
#include "system_channel_handler.h"

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// The fixture counts its controller's changes as `notifications`.
const QString& daemonName = quorvel::test::notifications;

struct Shown {
    QString title;
    QString body;
    QStringList actions;
};

class NotificationsTest : public ControllerTest {
protected:
    // The desktop: its notification daemon, with or without actions, and the host's handler
    // in place of the scripted one. Before start().
    void desktop(bool withActions) {
        ASSERT_TRUE(bus.isRunning());
        QStringList arguments{u"--template"_s, u"notification_daemon"_s};
        if (withActions) arguments << u"--parameters"_s << uR"({"capabilities": "body actions"})"_s;
        daemon.emplace(bus, false, arguments);
        ASSERT_TRUE(waitForName(control, daemonName));
        notifier = std::make_shared<DesktopNotifier>(u"Quorvel Connect"_s, u"com.quorvel.connect"_s,
                                                     bus.connect(u"app"_s));
        handler.emplace(u"Quorvel Connect"_s, nullptr,
                        HostActions{{}, notifyThrough(notifier), {}});
        handler->open(systemChannel(transport.hostEnd()));
    }
    // Signed in and printing on that desktop, the host's events reaching the controller.
    void printingOn(bool withActions) {
        desktop(withActions);
        signedInAs();
        printerChosen();
        start();
        events.emplace(systemChannel(transport.libraryEnd()), controller->systemEventHandlers());
        tick();
    }

    // Every notification the daemon received, oldest first; dbusmock gives the n-th id n.
    QList<Shown> shown() const {
        QList<Shown> all;
        for (const QVariantList& call :
             mockCalls(control, daemonName, notificationsPath, u"Notify"_s))
            all.append(
                {call.value(3).toString(), call.value(4).toString(), call.value(5).toStringList()});
        return all;
    }
    QStringList titles() const {
        QStringList out;
        for (const Shown& s : shown())
            out << s.title;
        return out;
    }

    void actionInvoked(uint id, const QString& key) {
        const QDBusMessage reply =
            callMethod(control, daemonName, notificationsPath, mockInterface, u"EmitSignal"_s,
                       {daemonName, u"ActionInvoked"_s, u"us"_s,
                        QVariant::fromValue(QVariantList{QVariant::fromValue(id), key})});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // A fax given up after its print jobs failed for a whole day.
    void givenUp(const QString& id) {
        addFax(id);
        printer->outcomes = QList<PrintOutcome>(3, PrintOutcome::failed);
        for (const std::chrono::seconds wait : {0s, 10s, 30s, std::chrono::seconds(24h)}) {
            clock->advance(wait);
            tick();
        }
        ASSERT_EQ(controller->events[0].kind, PrintEventKind::gaveUp);
    }

    PrivateBus bus;
    QDBusConnection control = bus.connect(u"control"_s);
    std::optional<DbusMock> daemon;
    std::shared_ptr<DesktopNotifier> notifier;
    std::optional<SystemChannelHandler> handler;
    std::optional<SystemEvents> events;
};

TEST_F(NotificationsTest, AFaxGivenUpNamesTheSenderAndTheTimeAndItsPrintAgainPrintsIt) {
    printingOn(true);
    givenUp(u"f1"_s);

    ASSERT_TRUE(waitUntil([&] { return shown().size() == 1; }));
    const Shown notification = shown().constFirst();
    EXPECT_EQ(notification.title, u"A fax did not print"_s);
    EXPECT_TRUE(notification.body.startsWith(u"From +1 (555) 000-1111, received "_s))
        << notification.body.toStdString();
    EXPECT_TRUE(notification.body.contains(u"Print again"_s)) << notification.body.toStdString();
    EXPECT_EQ(notification.actions, (QStringList{u"print-again"_s, u"Print again"_s}));
    const qsizetype jobs = printer->jobs.size();
    settle(500ms); // the notification's id has come back to the notifier

    actionInvoked(1, u"print-again"_s);

    ASSERT_TRUE(
        waitUntil([&] { return controller->events[0].kind == PrintEventKind::printedAgain; }));
    EXPECT_EQ(printer->jobs.size(), jobs + 1);
    EXPECT_EQ(printedFaxes().constLast(), u"f1"_s);
    EXPECT_EQ(controller->events[0].faxId, u"f1"_s);
    EXPECT_EQ(stateOnDisk(u"f1"_s), LedgerState::gaveUp) << "the ledger's record stays";
}

TEST_F(NotificationsTest, WithoutActionsOnTheDesktopTheGivenUpFaxIsNotifiedWithoutOne) {
    printingOn(false);
    givenUp(u"f1"_s);

    ASSERT_TRUE(waitUntil([&] { return shown().size() == 1; }));
    EXPECT_EQ(shown().constFirst().title, u"A fax did not print"_s);
    EXPECT_TRUE(shown().constFirst().actions.isEmpty());
    EXPECT_TRUE(shown().constFirst().body.contains(u"Open Quorvel Connect"_s));
}

// One notification each time the printer stops printing with faxes held, none while it goes
// on being unable to, and none for faxes that print.
TEST_F(NotificationsTest, ThePrinterNeedingAttentionIsNotifiedOncePerEpisodeWithTheCount) {
    printingOn(true);
    addFax(u"p1"_s);
    tick();
    ASSERT_EQ(printedFaxes(), QStringList{u"p1"_s});

    // Stopped with two faxes held; it stays stopped over several polls.
    printer->statusOf.insert(
        QString::fromLatin1(kOffice),
        PrinterStatus{.found = true, .stopped = true, .reasons = {u"media-empty"_s}});
    addFax(u"a"_s, 90s);
    addFax(u"b"_s, 30s);
    for (int i = 0; i < 3; ++i) {
        clock->advance(31s);
        tick();
    }
    ASSERT_EQ(controller->sessionState(), SessionState::waitingForPrinter);
    ASSERT_TRUE(waitUntil([&] { return shown().size() == 1; }));
    settle(200ms);
    ASSERT_EQ(shown().size(), 1);
    EXPECT_EQ(shown()[0].title, u"The printer needs attention"_s);
    EXPECT_EQ(shown()[0].body, u"2 faxes are waiting to print on Office: "_s +
                                   *controller->sessionStateReason() + u"."_s);
    EXPECT_TRUE(shown()[0].actions.isEmpty());

    // It prints again: the episode is over.
    printer->statusOf.clear();
    runTask(AppControllerTestAccess::follow(*controller));
    ASSERT_EQ(printedFaxes(), (QStringList{u"p1"_s, u"a"_s, u"b"_s}));
    ASSERT_EQ(controller->sessionState(), SessionState::printing);

    // Gone from the system with one fax held: a new episode.
    printer->installed.clear();
    addFax(u"c"_s);
    clock->advance(31s);
    tick();
    clock->advance(31s);
    tick();
    ASSERT_EQ(controller->sessionState(), SessionState::printerNotFound);
    ASSERT_TRUE(waitUntil([&] { return shown().size() == 2; }));
    settle(200ms);
    EXPECT_EQ(titles(),
              (QStringList{u"The printer needs attention"_s, u"The printer needs attention"_s}));
    EXPECT_EQ(shown()[1].body,
              u"1 fax is waiting to print on Office: it is not installed on this computer."_s);
}

TEST_F(NotificationsTest, TheLostSignInIsNotified) {
    printingOn(true);
    service.revokeSession(u"user-1"_s);
    tick();
    ASSERT_FALSE(controller->signedIn);

    ASSERT_TRUE(waitUntil([&] { return shown().size() == 1; }));
    EXPECT_EQ(shown()[0].title, u"Quorvel Connect stopped printing"_s);
    EXPECT_EQ(shown()[0].body, u"Your sign-in expired — sign in again to keep printing."_s);
    EXPECT_TRUE(shown()[0].actions.isEmpty());
}

} // namespace
} // namespace quorvel::test
