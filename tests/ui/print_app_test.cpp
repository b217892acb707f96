// The window bound to a real controller: its three states, and each button running its
// command, seen through what the commands change (the browser, the settings file, the host).
#include "app_controller/controller_fixture.h"
#include "screen_helpers.h"
#include "ui/home_page.h"
#include "ui/quorvel_print_app.h"
#include "ui/sign_in_screen.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

class PrintAppTest : public ControllerTest {
protected:
    void TearDown() override {
        app.reset();
        ControllerTest::TearDown();
    }

    // The controller and its window, before the controller's start-up.
    void openWindow() {
        create();
        app = std::make_unique<QuorvelPrintApp>(*controller, clock);
        app->resize(app->sizeHint());
        app->show();
    }

    // Which of the three states the window shows.
    QString state() const {
        if (shows(app.get(), u"loading"_s)) return u"loading"_s;
        if (app->findChild<SignInScreen*>()->isVisibleTo(app.get())) return u"sign-in"_s;
        if (app->findChild<HomePage*>()->isVisibleTo(app.get())) return u"home"_s;
        return u"none"_s;
    }

    bool waitForState(const QString& wanted) {
        return waitUntil([&] { return state() == wanted; });
    }

    template <typename W = QPushButton> W* find(const QString& name) const {
        return child<W>(app.get(), name);
    }

    void press(const QString& name) {
        QAbstractButton* button = find<QAbstractButton>(name);
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isVisibleTo(app.get())) << name.toStdString();
        QTest::mouseClick(button, Qt::LeftButton, {},
                          qobject_cast<QCheckBox*>(button) ? QPoint(6, button->height() / 2)
                                                           : button->rect().center());
    }

    // The form of the sign-in screen that is shown.
    SignInPhase shownPhase() const {
        if (shows(app.get(), u"signin-waiting"_s)) return SignInPhase::waiting;
        if (shows(app.get(), u"signin-error"_s)) return SignInPhase::failed;
        return SignInPhase::idle;
    }

    int callsOf(const QString& method) const { return int(host.methods().count(method)); }

    std::unique_ptr<QuorvelPrintApp> app;
};

TEST_F(PrintAppTest, LoadingThenSignInThenHomeAndBack) {
    openWindow();
    EXPECT_EQ(state(), u"loading"_s);
    EXPECT_TRUE(shows(app.get(), u"loading-progress"_s));

    // No session: once ready, the sign-in screen, already waiting for the browser.
    start();
    EXPECT_EQ(state(), u"sign-in"_s);
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(shownPhase(), SignInPhase::waiting);

    // The browser finishes the sign-in: the home page.
    press(u"cancel-sign-in"_s);
    ASSERT_TRUE(waitUntil([&] { return shownPhase() == SignInPhase::idle; }));
    browserFollows = true;
    press(u"sign-in"_s);
    ASSERT_TRUE(waitForState(u"home"_s));
    EXPECT_EQ(child<QLabel>(app.get(), u"signed-in-as"_s)->text(), u"Signed in"_s);

    press(u"sign-out"_s);
    ASSERT_TRUE(waitForState(u"sign-in"_s));
    EXPECT_FALSE(controller->signedIn);
    EXPECT_EQ(shownPhase(), SignInPhase::idle);
}

TEST_F(PrintAppTest, StartedWithASessionGoesStraightHome) {
    signedInAs();
    printerChosen();
    openWindow();
    start();
    EXPECT_EQ(state(), u"home"_s);
    EXPECT_EQ(callsOf(u"showWindow"_s), 0);
}

TEST_F(PrintAppTest, EachSignInButtonRunsItsCommand) {
    openWindow();
    start();
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));

    press(u"open-browser-again"_s);
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[1], opened[0]);

    press(u"cancel-sign-in"_s);
    ASSERT_TRUE(waitUntil([&] { return shownPhase() == SignInPhase::idle; }));
    EXPECT_EQ(controller->signInPhase, SignInPhase::idle);

    browserOpens = false;
    press(u"sign-in"_s);
    ASSERT_TRUE(waitUntil([&] { return shownPhase() == SignInPhase::failed; }));
    EXPECT_EQ(opened.size(), 3);
    EXPECT_EQ(find<QLabel>(u"signin-error"_s)->text(), u"Could not open the browser to sign in"_s);

    browserOpens = true;
    press(u"try-again"_s);
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 4; }));
    EXPECT_EQ(shownPhase(), SignInPhase::waiting);
}

TEST_F(PrintAppTest, ALostSessionShowsTheNoticeAboveTheWaitingForm) {
    signedInAs();
    printerChosen();
    openWindow();
    start();
    tick();
    service.revokeSession(u"user-1"_s);
    tick();
    ASSERT_TRUE(waitForState(u"sign-in"_s));
    ASSERT_TRUE(waitUntil([&] { return shownPhase() == SignInPhase::waiting; }));
    EXPECT_TRUE(shows(app.get(), u"signin-notice"_s));
    EXPECT_EQ(find<QLabel>(u"signin-notice"_s)->text(),
              u"Your sign-in expired — sign in again to keep printing."_s);
    // Still there after Cancel.
    press(u"cancel-sign-in"_s);
    ASSERT_TRUE(waitUntil([&] { return shownPhase() == SignInPhase::idle; }));
    EXPECT_TRUE(shows(app.get(), u"signin-notice"_s));
}

TEST_F(PrintAppTest, EachHomePageControlRunsItsCommand) {
    signedInAs();
    printerChosen();
    printer->installed = {u"Office"_s, u"Front"_s};
    openWindow();
    start();
    ASSERT_EQ(state(), u"home"_s);
    auto* list = find<QComboBox>(u"printer-list"_s);
    EXPECT_EQ(list->count(), 2);

    // Refresh: a printer installed since shows up.
    printer->installed.append(u"Back"_s);
    press(u"refresh-printers"_s);
    ASSERT_TRUE(waitUntil([&] { return list->count() == 3; }));

    // Choosing the second printer saves it.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return controller->settings.printerId == u"Front"_s; }));
    ASSERT_TRUE(waitUntil([&] {
        return readAll(dataDir() + u"/settings.json"_s).contains(R"("printerId":"Front")");
    }));
    EXPECT_EQ(list->currentIndex(), 1);

    // The stamp switch.
    press(u"stamp-pages"_s);
    ASSERT_TRUE(waitUntil([&] { return !controller->settings.stampPages; }));

    // Pause and resume.
    press(u"pause"_s);
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(u"status-text"_s)->text() == u"Paused"_s; }));
    EXPECT_TRUE(controller->settings.paused);
    EXPECT_EQ(find(u"pause"_s)->text(), u"Resume"_s);
    press(u"pause"_s);
    ASSERT_TRUE(
        waitUntil([&] { return find<QLabel>(u"status-text"_s)->text() == u"✅ Connected"_s; }));
    EXPECT_FALSE(controller->settings.paused);
    EXPECT_EQ(find(u"pause"_s)->text(), u"Pause"_s);

    // Start at login: the host's answer decides what the box shows.
    ASSERT_EQ(controller->loginItemStatus, LoginItemStatus::notRegistered);
    EXPECT_FALSE(find<QCheckBox>(u"start-at-login"_s)->isChecked());
    host.answer(u"setLoginItem"_s, MethodReply::success(u"requiresApproval"_s));
    press(u"start-at-login"_s);
    ASSERT_TRUE(waitUntil([&] { return shows(app.get(), u"login-approval"_s); }));
    EXPECT_TRUE(find<QCheckBox>(u"start-at-login"_s)->isChecked());
    EXPECT_EQ(callsOf(u"setLoginItem"_s), 1);
    press(u"open-login-items"_s);
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"openLoginItemsSettings"_s) == 1; }));

    // Signing out.
    press(u"sign-out"_s);
    ASSERT_TRUE(waitForState(u"sign-in"_s));
}

TEST_F(PrintAppTest, NotificationsWhileTheListIsOpenLeaveItOpen) {
    signedInAs();
    printerChosen();
    printer->installed = {u"Office"_s, u"Front"_s};
    openWindow();
    start();
    auto* list = find<QComboBox>(u"printer-list"_s);
    list->showPopup();
    ASSERT_TRUE(list->view()->isVisible());
    list->view()->setCurrentIndex(list->model()->index(1, 0));
    // Polls go on while the user looks: each ends in a notification.
    tick();
    tick();
    EXPECT_TRUE(list->view()->isVisible());
    EXPECT_EQ(list->view()->currentIndex().row(), 1);
    EXPECT_EQ(controller->settings.printerId, u"Office"_s);
}

// --- pictures of each screen at the window's size, for people to look at

class ScreenshotTest : public PrintAppTest {
protected:
    void SetUp() override {
        PrintAppTest::SetUp();
        clock->set(at("2026-03-05T10:00:00"));
        openWindow();
        controller->ready = true;
    }

    // Shows the controller's fields as they are now and writes the picture.
    void snap(const char* name) {
        Q_EMIT controller->changed();
        EXPECT_EQ(app->size(), appearance::defaultWindowSize);
        const QString path = saveScreenshot(*app, QString::fromLatin1(name));
        EXPECT_FALSE(QImage(path).isNull());
    }

    void signedInHome() {
        controller->signedIn = true;
        controller->accountEmail = u"frontdesk@example.com"_s;
        controller->printers = {{u"office"_s, u"Office LaserJet"_s, true},
                                {u"front"_s, u"Front desk"_s, false}};
        controller->settings.printerId = u"office"_s;
        controller->settings.printerName = u"Office LaserJet"_s;
        controller->loginItemStatus = LoginItemStatus::enabled;
        controller->statusText = u"✅ Connected"_s;
        controller->numbersLoaded = true;
        controller->receivingNumbers = {u"+12125550100"_s};
        controller->lastCheckedAt = at("2026-03-05T09:59:00");
        PrintEvent printed{.time = at("2026-03-05T09:41:00"), .kind = PrintEventKind::printed};
        printed.pages = 2;
        printed.fromNumber = u"+12125550199"_s;
        PrintEvent failed{.time = at("2026-03-05T08:12:00"), .kind = PrintEventKind::failed};
        failed.pages = 1;
        PrintEvent seeded{.time = at("2026-03-04T18:03:00"), .kind = PrintEventKind::seeded};
        seeded.count = 12;
        seeded.seedReason = SeedReason::firstRun;
        controller->events = {printed, failed, seeded};
    }
};

TEST_F(ScreenshotTest, SignInIdle) {
    snap("signin_idle");
}

TEST_F(ScreenshotTest, SignInWaitingWithNotice) {
    controller->sessionNotice = u"Your sign-in expired — sign in again to keep printing."_s;
    controller->signInPhase = SignInPhase::waiting;
    snap("signin_waiting_notice");
}

TEST_F(ScreenshotTest, SignInFailed) {
    controller->signInPhase = SignInPhase::failed;
    controller->signInError = u"Sign-in failed: OAuthException(discovery_failed): Could not reach "
                              u"the sign-in server (503)"_s;
    snap("signin_failed");
}

TEST_F(ScreenshotTest, HomeWithPrinter) {
    signedInHome();
    snap("home_printer");
}

TEST_F(ScreenshotTest, HomeWithoutPrinter) {
    signedInHome();
    controller->settings.printerId.reset();
    controller->settings.printerName.reset();
    controller->loginItemStatus = LoginItemStatus::requiresApproval;
    controller->statusText = u"Choose a printer"_s;
    controller->events.clear();
    controller->lastCheckedAt.reset();
    snap("home_no_printer");
}

TEST_F(ScreenshotTest, HomePausedWithError) {
    signedInHome();
    controller->settings.paused = true;
    controller->statusText = u"Paused"_s;
    controller->lastError = u"Could not reach Quorvel. Retrying."_s;
    snap("home_paused_error");
}

} // namespace
} // namespace quorvel::test
