// Poll timing and status: intervals and texts, the system's events, pausing, failed polls,
// and ticks that are overtaken or that meet each other.
#include "controller_fixture.h"
#include "platform/system_events.h"

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// Drives the poll loop by hand on a fake clock and checks when the next poll is due, what the
// status says and what a tick leaves behind when a command overtakes it. polling() gives a session
// whose first poll has seeded the inbox, so faxes added later count as new. Tests then move the
// clock, raise events or run commands, call tick() and read delay(): 0 ms means a poll is due at
// once, no value that polling is off. Gates, scripted delays and the service's request signal stop
// a poll midway so that something else can cut in.
class TimingTest : public ControllerTest {
protected:
    // Signed in with a printer, first poll done.
    void polling() {
        signedInAs();
        printerChosen();
        addFax(u"old"_s, 3600s);
        start();
        tick();
    }
    // Reads the armed poll timer without firing it, so it can be checked both after an event and
    // after a tick.
    std::optional<std::chrono::milliseconds> delay() const { return timers->pendingDelay(); }
};

TEST_F(TimingTest, QuickAfterActivitySlowWhenIdleLockedOrAsleep) {
    polling();
    EXPECT_EQ(delay(), 30s);
    EXPECT_EQ(controller->statusText, u"✅ Connected"_s);

    // One second short of the limit. This tick finds nothing new and does not count as activity,
    // so one more second makes 30 minutes exactly, which is already idle.
    clock->advance(29min + 59s);
    tick();
    EXPECT_EQ(delay(), 30s);
    clock->advance(1s); // 30 minutes since the session started
    tick();
    EXPECT_EQ(delay(), 120s);
    EXPECT_EQ(controller->statusText, u"✅ Connected (idle)"_s);

    // The system's events re-arm the timer without notifying.
    const int before = notifications;
    controller->onUnlock(); // activity: quick again, at once
    EXPECT_EQ(delay(), 0ms);
    tick();
    EXPECT_EQ(delay(), 30s);
    const int afterTick = notifications;
    controller->onLock();
    // The lock replaces the armed 30 s timer itself; the slower pace does not wait for the next
    // tick.
    EXPECT_EQ(delay(), 120s);
    EXPECT_EQ(controller->statusText, u"✅ Connected (idle)"_s);
    tick();
    EXPECT_EQ(delay(), 120s) << "slow while locked";
    controller->onUnlock();
    EXPECT_EQ(delay(), 0ms);
    tick();
    EXPECT_EQ(delay(), 30s);

    controller->onSleep();
    EXPECT_EQ(delay(), 120s);
    EXPECT_GT(afterTick, before);
    // Since afterTick was read there were two ticks and three events, lock, unlock and sleep. A
    // total of 2 means the events stayed silent.
    EXPECT_EQ(notifications, afterTick + 2) << "only the ticks notified";
}

TEST_F(TimingTest, WakeMakesAFullListingAtOnceAndRefreshesTheReceivingNumbers) {
    polling();
    // The first poll has made the one listing. This one sees an unchanged unread count and skips
    // it, which is the shortcut that waking must override.
    tick();
    ASSERT_EQ(service.count("/v1/inbox"), 1) << "the same unread count needs no listing";
    controller->onSleep();
    service.clearRecords();
    controller->onWake();
    EXPECT_EQ(delay(), 0ms);
    tick();
    EXPECT_EQ(service.count("/v1/inbox"), 1);
    EXPECT_EQ(delay(), 30s);
    // The refresh of the numbers is not part of the tick, so it may still be under way when the
    // tick ends.
    EXPECT_TRUE(waitUntil([&] { return service.count("/v1/inbox/numbers") == 1; }));
}

TEST_F(TimingTest, TheHostsEventsReachThePollTimerOverTheSystemChannel) {
    polling();
    SystemEvents events(systemChannel(transport.libraryEnd()), controller->systemEventHandlers());
    // Slow and immediate alternate, starting from 30 s, so every step changes the delay and a lost
    // event would leave the previous value standing.
    const std::pair<const char*, std::chrono::milliseconds> steps[] = {
        {"locked", 120s}, {"unlocked", 0ms}, {"sleep", 120s}, {"wake", 0ms}};
    for (const auto& [event, expected] : steps) {
        EXPECT_EQ(runTask(host.sendEvent(QString::fromLatin1(event))), std::nullopt);
        EXPECT_EQ(delay(), expected) << event;
    }
}

struct StatusCase {
    const char* name;
    bool signedIn;
    QByteArray settings;
    const char* status;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusCase. It puts the row's name in failure messages.
void PrintTo(const StatusCase& value, std::ostream* out) {
    *out << value.name;
}

class Status : public TimingTest, public ::testing::WithParamInterface<StatusCase> {};

// The rows fix the order of the rules: signed out comes before a missing printer, and that before
// paused. A paused app without a printer therefore says "Choose a printer".
TEST_P(Status, FirstRuleThatAppliesAndNoTimerWhenPollingIsOff) {
    if (GetParam().signedIn) signedInAs();
    settingsFile(GetParam().settings);
    start();
    EXPECT_EQ(controller->statusText, QString::fromUtf8(GetParam().status));
    EXPECT_TRUE(timers->pending(false).isEmpty());
}

// The row names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Controller, Status,
    ::testing::Values(
        StatusCase{"PausedAndSignedOut", false, R"({"printerId":"Office","paused":true})",
                   "Signed out"},
        StatusCase{"NoPrinter", true, R"({})", "Choose a printer"},
        StatusCase{"NoPrinterAndPaused", true, R"({"paused":true})", "Choose a printer"},
        StatusCase{"Paused", true, R"({"printerId":"Office","paused":true})", "Paused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimingTest, PausingStopsThePollsAndResumingPollsAtOnce) {
    polling();
    // Puts the controller to sleep first, so that the checks after resuming can show that resuming
    // clears this too; otherwise the pace would stay slow.
    controller->onSleep();
    int before = notifications;
    runTask(controller->setPaused(true));
    EXPECT_EQ(controller->statusText, u"Paused"_s);
    EXPECT_EQ(delay(), std::nullopt);
    EXPECT_EQ(notifications, before + 1);
    EXPECT_TRUE(controller->settings.paused);
    // The pause must be on disk as well as in memory, so that it outlasts a restart.
    EXPECT_EQ(readAll(dataDir() + u"/settings.json"_s).contains(R"("paused":true)"), true);

    before = notifications;
    runTask(controller->setPaused(false));
    EXPECT_EQ(delay(), 0ms);
    EXPECT_EQ(controller->statusText, u"✅ Connected"_s);
    EXPECT_FALSE(AppControllerTestAccess::schedule(*controller).asleep);
    EXPECT_EQ(notifications, before + 1);
}

TEST_F(TimingTest, PausingWhileAFaxDownloadsDiscardsTheTick) {
    polling();
    addFax(u"f"_s);
    // The delay keeps the download open long enough for the pause, started when the request
    // arrives, to take effect while the tick is waiting.
    service.script(service.downloadPath(u"f"_s), Scripted{.delay = 300ms});
    QObject::connect(&service, &FakeQuorvelService::requestReceived,
                     [&](const QByteArray&, const QByteArray& path) {
                         if (path.startsWith("/files/"))
                             startDetached(controller->setPaused(true), u"pausing"_s);
                     });
    const auto checked = controller->lastCheckedAt;
    // Without this second a tick that wrongly recorded its check would store the same time, and
    // the comparison below would prove nothing.
    clock->advance(1s);
    tick();
    EXPECT_EQ(controller->lastCheckedAt, checked);
    EXPECT_EQ(controller->lastError, std::nullopt);
    EXPECT_EQ(delay(), std::nullopt) << "not re-armed";
    EXPECT_EQ(controller->statusText, u"Paused"_s);
    EXPECT_TRUE(printer->jobs.isEmpty());
    // The fax was listed and saved before its download began, so it remains due and is neither
    // claimed nor lost.
    EXPECT_EQ(stateOnDisk(u"f"_s), LedgerState::pending) << "the download is not used";
}

TEST_F(TimingTest, ANetworkFailureShowsTheRetryTextAndTheNextPollComesAfterTheInterval) {
    polling();
    const auto checked = controller->lastCheckedAt;
    clock->advance(1s);
    // The script serves a single request: the second tick below reaches the service again and
    // clears the error.
    service.script("/v1/inbox/unread", Scripted{.dropConnection = true});
    tick();
    EXPECT_EQ(controller->lastError, u"Could not reach Quorvel. Retrying."_s);
    EXPECT_EQ(controller->lastCheckedAt, checked);
    EXPECT_EQ(delay(), 30s);

    tick();
    EXPECT_EQ(controller->lastError, std::nullopt);
    EXPECT_EQ(controller->lastCheckedAt, clock->now());
}

TEST_F(TimingTest, AServiceErrorShowsItsMessage) {
    polling();
    // The service did answer, so the text in its "error" field is shown instead of the general
    // retry text.
    service.script("/v1/inbox/unread",
                   Scripted{.status = 503, .body = R"({"error":"The inbox is being serviced"})"});
    tick();
    EXPECT_EQ(controller->lastError, u"The inbox is being serviced"_s);
    EXPECT_EQ(delay(), 30s);
}

TEST_F(TimingTest, TwoTicksAtOncePollOneAfterTheOther) {
    polling();
    printer->calls.clear();
    OneShot<void> gate;
    printer->gates.insert(u"printerStatus"_s, gate);
    // Stays at -1 if the second poll never asks for the printer's status, which the check for 1
    // would also catch.
    int unreadBeforeSecond = -1;
    // A poll asks for the printer's status before the unread count. Interleaved polls would thus
    // show 0 unread requests at the second status call; one after the other shows 1, the first
    // poll's own.
    printer->onCall = [&](const QString& operation) {
        if (operation == u"printerStatus"_s && printer->calls.count(operation) == 2)
            unreadBeforeSecond = service.count("/v1/inbox/unread");
    };
    service.clearRecords();
    auto first = AppControllerTestAccess::tick(*controller);
    auto second = AppControllerTestAccess::tick(*controller);
    settle();
    EXPECT_EQ(printer->calls.count(u"printerStatus"_s), 1) << "the second poll waits";
    // Removed before the first poll is let go, so that the second does not meet the gate at its
    // own status call.
    printer->gates.remove(u"printerStatus"_s);
    gate.complete();
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(printer->calls.count(u"printerStatus"_s), 2);
    EXPECT_EQ(unreadBeforeSecond, 1) << "the second poll began after the first ended";
    EXPECT_EQ(timers->pending(false).size(), 1) << "one timer remains";
}

struct Overtaker {
    const char* name;
    // Returns the command's task instead of running it to the end, since it starts inside a signal
    // handler while the tick is still waiting.
    std::function<QCoro::Task<>(AppController&)> act;
    // What the overtaking command leaves armed itself; the tick adds nothing.
    std::optional<std::chrono::milliseconds> delay;
};
void PrintTo(const Overtaker& value, std::ostream* out) {
    *out << value.name;
}

class OvertakenTick : public TimingTest, public ::testing::WithParamInterface<Overtaker> {};

// The command runs while the tick's unread-count request is on its way, and the service has
// ended the session: the poll ends in SignInRequired (or, once the sign-out closed the
// connection, in a network error).
TEST_P(OvertakenTick, ChangesNothingEvenWhenItsPollEndsInSignInRequired) {
    polling();
    // Needed by the printer change, which picks "Front" while the poll runs.
    printer->installed << u"Front"_s;
    addFax(u"f"_s);
    service.revokeSession(u"user-1"_s);
    // Holds the answer back so that the command overtakes the poll before it learns that the
    // session has ended.
    service.script("/v1/inbox/unread", Scripted{.delay = 200ms});
    const auto checked = controller->lastCheckedAt;
    const auto eventsBefore = controller->events;
    clock->advance(1s);

    // Keeps the task alive until it can be awaited after the tick, and also serves as the guard
    // that lets only the first unread request start the command.
    std::optional<QCoro::Task<>> acting;
    QObject::connect(&service, &FakeQuorvelService::requestReceived,
                     [&](const QByteArray&, const QByteArray& path) {
                         if (path == "/v1/inbox/unread" && !acting)
                             acting = GetParam().act(*controller);
                     });
    tick();
    ASSERT_TRUE(acting.has_value());
    runTask(std::move(*acting));
    // Late effects such as a notification or a new sign-in get time to appear before their absence
    // is checked.
    settle();

    EXPECT_EQ(controller->lastCheckedAt, checked);
    EXPECT_EQ(controller->lastError, std::nullopt);
    EXPECT_EQ(controller->events, eventsBefore);
    EXPECT_EQ(delay(), GetParam().delay);
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_EQ(stateOnDisk(u"f"_s), std::nullopt) << "not even listed";
    // No session-loss handling: no notification, no new sign-in.
    EXPECT_FALSE(host.methods().contains(u"notify"_s));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(controller->sessionNotice, std::nullopt);
}

// Pausing and signing out leave no timer. A printer change arms one for 0 ms, and the overtaken
// tick must not replace it with its own interval.
INSTANTIATE_TEST_SUITE_P(
    Controller, OvertakenTick,
    ::testing::Values(
        Overtaker{"Pause", [](AppController& c) { return c.setPaused(true); }, std::nullopt},
        Overtaker{"PrinterChange",
                  [](AppController& c) {
                      return c.choosePrinter(PrinterInfo{u"Front"_s, u"Front"_s});
                  },
                  0ms},
        Overtaker{"SignOut", [](AppController& c) { return c.signOut(); }, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimingTest, SignOutWaitsForThePollInFlight) {
    polling();
    OneShot<void> gate;
    printer->gates.insert(u"printerStatus"_s, gate);
    auto ticking = AppControllerTestAccess::tick(*controller);
    bool signedOut = false;
    // The coroutine takes its references as parameters, which are kept in its frame. Captures
    // would live in the lambda object, a temporary that is gone while the sign-out still waits.
    startDetached(
        [](AppController& c, bool& done) -> QCoro::Task<> {
            co_await c.signOut();
            done = true;
        }(*controller, signedOut),
        u"signing out"_s);
    // Time enough for a sign-out that did not wait to finish, so that the next check means
    // something.
    settle(100ms);
    EXPECT_FALSE(signedOut) << "the poll still runs";
    // Printing is off as soon as the sign-out begins, even though the poll has yet to end.
    EXPECT_FALSE(AppControllerTestAccess::printing(*controller));
    gate.complete();
    EXPECT_TRUE(waitUntil([&] { return signedOut; }));
    runTask(std::move(ticking));
    EXPECT_FALSE(controller->signedIn);
    EXPECT_EQ(controller->statusText, u"Signed out"_s);
    // Signing out also clears the stored tokens, so the next start finds no session.
    EXPECT_EQ(runTask(tokenStore()->tokens()), std::nullopt);
}

} // namespace
} // namespace quorvel::test
