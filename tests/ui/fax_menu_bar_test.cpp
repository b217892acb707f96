// The tray menu bound to a real controller, through a scripted status item.
#include "app_controller/controller_fixture.h"
#include "common/start_detached.h"
#include "screen_helpers.h"
#include "support/fake_status_item.h"
#include "ui/event_text.h"
#include "ui/fax_menu_bar.h"

#include <QImage>

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Each test arranges the account and printer first, calls startAll(), then drives the menu through
// statusItem: clicks go in by label or identifier, and the menus that come back are read as lines
// of text. The controller, clock, timers, service and host come from the base fixture, so one test
// can follow a click all the way to a poll or a host call.
class FaxMenuBarTest : public ControllerTest {
protected:
    void TearDown() override {
        // The menu bar was built on *controller, so it goes before the base fixture's own teardown
        // runs.
        menuBar.reset();
        ControllerTest::TearDown();
    }

    // As the application's entry does: the controller's start-up, then the menu.
    void startAll() {
        // Tests that need an account or a printer call signedInAs() and printerChosen() before
        // this, so that the first menu already reflects them.
        start();
        menuBar = std::make_unique<FaxMenuBar>(*controller, statusItem,
                                               systemChannel(transport.libraryEnd()), clock);
        menuBar->start();
    }

    // A running total since the fixture was built. Tests that care about one click take the count
    // before it and compare with that plus one.
    int callsOf(const QString& method) const { return int(host.methods().count(method)); }

    // Shared with the menu bar, so it is still there to be clicked after menuBar is reset.
    std::shared_ptr<FakeStatusItem> statusItem = std::make_shared<FakeStatusItem>();
    std::unique_ptr<FaxMenuBar> menuBar;
};

TEST_F(FaxMenuBarTest, StartSetsUpTheStatusItemThenTheFirstMenu) {
    startAll();
    // The whole list is compared, so a call made twice during start-up fails just as a wrong order
    // does.
    EXPECT_EQ(statusItem->calls,
              (QStringList{u"setListener"_s, u"setToolTip"_s, u"setIcon"_s, u"setMenu"_s}));
    ASSERT_TRUE(statusItem->icon.has_value());
    EXPECT_EQ(statusItem->icon->path, u":/assets/tray_icon.tiff"_s);
    EXPECT_TRUE(statusItem->icon->isTemplate);
    // Signed out: faxes wait for the user.
    EXPECT_EQ(statusItem->icon->tone, StatusTone::attention);
    // QImage is null when the path cannot be loaded, so this catches an icon missing from the
    // resources, which comparing the path alone would not.
    EXPECT_FALSE(QImage(statusItem->icon->path).isNull());
    EXPECT_EQ(statusItem->toolTip, u"Quorvel Connect"_s);
}

TEST_F(FaxMenuBarTest, SignedOut) {
    startAll();
    EXPECT_EQ(statusItem->menuLines(),
              (QStringList{u"Quorvel Connect: Signed out"_s, u"---"_s, u"Open Quorvel Connect…"_s,
                           u"---"_s, u"Quit Quorvel Connect"_s}));
}

TEST_F(FaxMenuBarTest, SignedInWithSevenEventsShowsTheFiveNewest) {
    signedInAs();
    printerChosen();
    startAll();
    const Instant base = clock->now();
    QList<PrintEvent> events;
    // Newest first: event 0 is now, with 1 page from +12125550100; event 6 is six minutes older,
    // with 7 pages from +12125550106.
    for (int i = 0; i < 7; ++i) {
        PrintEvent e{.time = base - std::chrono::minutes(i), .kind = PrintEventKind::printed};
        e.pages = i + 1;
        e.fromNumber = u"+1212555010"_s + QString::number(i);
        events.append(e);
    }
    controller->events = events;
    // Writing to the field tells nobody. The signal is what makes the menu bar read the events
    // again.
    Q_EMIT controller->changed();

    QStringList expected{
        u"Quorvel Connect: ✅ Connected"_s, u"---"_s, u"Check now"_s, u"Pause printing"_s,
        u"Open Quorvel Connect…"_s,        u"---"_s};
    // Events 0 to 4 are expected and 5 and 6 left out. The labels come from describeEvent itself,
    // so this checks which events are taken and their order, not their wording.
    for (int i = 0; i < 5; ++i)
        expected << describeEvent(events[i], clock->now());
    expected << u"---"_s << u"Quit Quorvel Connect"_s;
    EXPECT_EQ(statusItem->menuLines(), expected);
}

TEST_F(FaxMenuBarTest, AFailedPollShowsItsErrorAsTheSecondLine) {
    signedInAs();
    printerChosen();
    startAll();
    // A connection that breaks is a transient failure, shown with the fixed retry text.
    service.script("/v1/inbox/unread", Scripted{.dropConnection = true, .sticky = true});
    tick();
    ASSERT_TRUE(controller->lastError.has_value());
    const QStringList lines = statusItem->menuLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[1], u"Could not reach Quorvel. Retrying."_s);
    EXPECT_EQ(statusItem->icon->tone, StatusTone::error);

    // Signing out ends what the session's polls said.
    startDetached(controller->signOut(), u"signing out"_s);
    // Sign-out runs detached, so the menu is read once the controller says it is signed out.
    ASSERT_TRUE(waitUntil([&] { return !controller->signedIn; }));
    EXPECT_FALSE(statusItem->menuLines().contains(u"Could not reach Quorvel. Retrying."_s));
    EXPECT_EQ(statusItem->icon->tone, StatusTone::attention);
}

TEST_F(FaxMenuBarTest, CheckNowPollsAtOnce) {
    signedInAs();
    printerChosen();
    startAll();
    tick();
    // The next poll must still lie ahead, or the click would have nothing to bring forward. With
    // no timer pending, value_or gives 0ms and this fails too.
    ASSERT_GT(timers->pendingDelay().value_or(0ms), 0ms);
    ASSERT_TRUE(statusItem->click(u"Check now"_s));
    EXPECT_EQ(timers->pendingDelay(), std::optional(0ms));

    const int before = service.count("/v1/inbox/unread");
    // Manual timers run when fired, so the poll that the click moved to 0ms happens here and adds
    // exactly one request.
    ManualTimers::fire(timers->pending(false).last());
    ASSERT_TRUE(waitUntil([&] { return service.count("/v1/inbox/unread") == before + 1; }));

    // Paused: nothing to check for.
    ASSERT_TRUE(statusItem->click(u"Pause printing"_s));
    ASSERT_TRUE(waitUntil([&] { return statusItem->menuLines().contains(u"Resume printing"_s); }));
    EXPECT_FALSE(statusItem->menuLines().contains(u"Check now"_s));
    const auto pendingBefore = timers->pending(false).size();
    // The menu no longer offers the item, so the controller is asked directly. An unchanged number
    // of pending timers means that no poll was scheduled.
    controller->checkNow();
    EXPECT_EQ(timers->pending(false).size(), pendingBefore);
}

TEST_F(FaxMenuBarTest, PauseAndResumeByClicks) {
    signedInAs();
    printerChosen();
    startAll();
    ASSERT_TRUE(statusItem->click(u"Pause printing"_s));
    ASSERT_TRUE(
        waitUntil([&] { return statusItem->menuLines().first() == u"Quorvel Connect: Paused"_s; }));
    EXPECT_TRUE(controller->settings.paused);
    EXPECT_TRUE(statusItem->menuLines().contains(u"Resume printing"_s));
    EXPECT_FALSE(statusItem->menuLines().contains(u"Pause printing"_s));

    ASSERT_TRUE(statusItem->click(u"Resume printing"_s));
    ASSERT_TRUE(waitUntil([&] { return statusItem->menuLines().contains(u"Pause printing"_s); }));
    EXPECT_FALSE(controller->settings.paused);
}

TEST_F(FaxMenuBarTest, OpenAndQuitGoToTheHost) {
    startAll();
    host.answer(u"quit"_s, MethodReply::success());
    settle(); // start-up's own window request
    const int shownBefore = callsOf(u"showWindow"_s);
    ASSERT_TRUE(statusItem->click(u"Open Quorvel Connect…"_s));
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"showWindow"_s) == shownBefore + 1; }));
    ASSERT_TRUE(statusItem->click(u"Quit Quorvel Connect"_s));
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"quit"_s) == 1; }));
}

TEST_F(FaxMenuBarTest, OnlyTheMenuSetLastAnswersClicks) {
    signedInAs();
    printerChosen();
    startAll();
    settle();
    // Zero stands for "not found", which the assertion after the loop rules out.
    int stalePause = 0;
    for (const StatusMenuItem& item : statusItem->menu())
        if (item.label == u"Pause printing"_s) stalePause = item.identifier;
    ASSERT_NE(stalePause, 0);
    // A new menu without the pause item: where it stood, "Open Quorvel Connect…" now stands.
    controller->settings.printerId.reset();
    Q_EMIT controller->changed();
    ASSERT_FALSE(statusItem->menuLines().contains(u"Pause printing"_s));
    const int shownBefore = callsOf(u"showWindow"_s);
    statusItem->clickIdentifier(stalePause);
    // Separators and unknown identifiers do nothing either.
    statusItem->clickIdentifier(statusItem->menu().at(1).identifier);
    statusItem->clickIdentifier(-1);
    settle();
    EXPECT_EQ(callsOf(u"showWindow"_s), shownBefore);
    EXPECT_FALSE(controller->settings.paused);
}

TEST_F(FaxMenuBarTest, AClickOnTheIconOpensTheMenu) {
    startAll();
    statusItem->clickIcon();
    EXPECT_EQ(statusItem->popUps, 1);
    statusItem->openMenu(); // the menu opening by itself asks for nothing more
    EXPECT_EQ(statusItem->popUps, 1);
}

TEST_F(FaxMenuBarTest, EveryNotificationSetsAWholeNewMenu) {
    startAll();
    // The fake keeps each menu it was given. Two signals must add two menus: they are not merged
    // into one.
    const qsizetype before = statusItem->menus.size();
    Q_EMIT controller->changed();
    Q_EMIT controller->changed();
    EXPECT_EQ(statusItem->menus.size(), before + 2);
    // Identifiers never repeat between menus.
    QSet<int> seen;
    for (const auto& menu : statusItem->menus)
        for (const StatusMenuItem& item : menu) {
            EXPECT_FALSE(seen.contains(item.identifier));
            seen.insert(item.identifier);
        }
}

TEST_F(FaxMenuBarTest, AStatusItemThatOutlivesTheMenuBarIsHarmless) {
    startAll();
    menuBar.reset();
    statusItem->clickIcon();
    statusItem->clickIdentifier(1);
    EXPECT_EQ(statusItem->popUps, 0);
}

} // namespace
} // namespace quorvel::test
