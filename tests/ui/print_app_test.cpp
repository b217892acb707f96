// The window bound to a real controller: its three states, and each button running its
// command, seen through what the commands change (the browser, the settings file, the host).
#include "app_controller/controller_fixture.h"
#include "screen_helpers.h"
#include "ui/controls.h"
#include "ui/home_page.h"
#include "ui/quorvel_print_app.h"
#include "ui/sign_in_screen.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Adds the window and its helpers to the controller's fixture. A test first arranges session,
// printers and host answers, then calls openWindow(), then start(); between the last two the
// window can be seen still loading.
class PrintAppTest : public ControllerTest {
protected:
    void TearDown() override {
        // The window holds a reference to the controller, so it has to go before the base class
        // tears down what it refers to.
        app.reset();
        ControllerTest::TearDown();
    }

    // The controller and its window, before the controller's start-up.
    void openWindow() {
        // Has to come first: the next line dereferences the controller to build the window.
        create();
        app = std::make_unique<QuorvelPrintApp>(*controller, clock);
        app->resize(app->sizeHint());
        app->show();
    }

    // Which of the three states the window shows.
    QString state() const {
        // Loading is asked first and wins over the other two. Both screens are then looked up with
        // no null check, so the window must own them from the start and only show or hide them.
        // "none" means that no state is visible, and makes a comparison fail with a readable word.
        if (shows(app.get(), u"loading"_s)) return u"loading"_s;
        if (app->findChild<SignInScreen*>()->isVisibleTo(app.get())) return u"sign-in"_s;
        if (app->findChild<HomePage*>()->isVisibleTo(app.get())) return u"home"_s;
        return u"none"_s;
    }

    // For changes that arrive through the event loop. Where a test compares state() directly after
    // start(), it also demands that the change is already there.
    bool waitForState(const QString& wanted) {
        return waitUntil([&] { return state() == wanted; });
    }

    // Looks for a QPushButton unless told otherwise; check boxes, labels and lists need their type
    // named, as in find<QLabel>.
    template <typename W = QPushButton> W* find(const QString& name) const {
        return child<W>(app.get(), name);
    }

    // Clicks as a user would, with the mouse. The ASSERTs leave only this function: the failure is
    // recorded, but the calling test goes on with its next line.
    void press(const QString& name) {
        QAbstractButton* button = find<QAbstractButton>(name);
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isVisibleTo(app.get())) << name.toStdString();
        // A check box may be much wider than its box and text, and a click on the blank part does
        // not toggle it. So it is hit 6 pixels from the left edge, at half height; other buttons
        // are hit in the middle.
        QTest::mouseClick(button, Qt::LeftButton, {},
                          qobject_cast<QCheckBox*>(button) ? QPoint(6, button->height() / 2)
                                                           : button->rect().center());
    }

    // The form of the sign-in screen that is shown.
    SignInPhase shownPhase() const {
        // Read from what is drawn, not from the controller, so that tests can compare the two.
        // Idle is what remains when neither the waiting nor the error part shows, which is also
        // the answer while another screen is up.
        if (shows(app.get(), u"signin-waiting"_s)) return SignInPhase::waiting;
        if (shows(app.get(), u"signin-error"_s)) return SignInPhase::failed;
        return SignInPhase::idle;
    }

    // How often the host was asked to run `method`; 0 when it never was.
    int callsOf(const QString& method) const { return int(host.methods().count(method)); }

    // Must not outlive the controller it was built on; TearDown sees to that.
    std::unique_ptr<QuorvelPrintApp> app;
};

TEST_F(PrintAppTest, LoadingThenSignInThenHomeAndBack) {
    openWindow();
    EXPECT_EQ(state(), u"loading"_s);
    EXPECT_TRUE(shows(app.get(), u"loading-progress"_s));

    // No session: once ready, the sign-in screen, already waiting for the browser.
    start();
    EXPECT_EQ(state(), u"sign-in"_s);
    // One link handed to the browser without any button pressed: start-up begins the sign-in by
    // itself.
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(shownPhase(), SignInPhase::waiting);

    // The browser finishes the sign-in: the home page.
    press(u"cancel-sign-in"_s);
    // The first attempt has to be over before "sign-in" can be pressed, as press() demands a
    // visible button.
    ASSERT_TRUE(waitUntil([&] { return shownPhase() == SignInPhase::idle; }));
    // Set only now, so that the first attempt stayed waiting long enough to be looked at.
    browserFollows = true;
    press(u"sign-in"_s);
    ASSERT_TRUE(waitForState(u"home"_s));
    EXPECT_EQ(child<QLabel>(app.get(), u"signed-in-as"_s)->text(), u"Signed in"_s);

    press(u"sign-out"_s);
    ASSERT_TRUE(waitForState(u"sign-in"_s));
    EXPECT_FALSE(controller->signedIn);
    // Unlike start-up, signing out by choice does not begin a new sign-in: the form rests at idle.
    EXPECT_EQ(shownPhase(), SignInPhase::idle);
}

TEST_F(PrintAppTest, StartedWithASessionGoesStraightHome) {
    signedInAs();
    printerChosen();
    openWindow();
    start();
    EXPECT_EQ(state(), u"home"_s);
    // Going straight home happens without asking the host to bring the window up.
    EXPECT_EQ(callsOf(u"showWindow"_s), 0);
}

TEST_F(PrintAppTest, EachSignInButtonRunsItsCommand) {
    // The sign-in at start-up fails: the server cannot be reached.
    service.script("/.well-known/oauth-authorization-server",
                   Scripted{.status = 503, .body = "{}"});
    openWindow();
    start();
    ASSERT_TRUE(waitUntil([&] { return shownPhase() == SignInPhase::failed; }));
    // The attempt failed while finding the server, before there was a link to open.
    EXPECT_TRUE(opened.isEmpty());

    // The server answers normally again from here, so the retry can get as far as the browser.
    service.clearScripts();
    press(u"try-again"_s);
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(shownPhase(), SignInPhase::waiting);

    press(u"open-browser-again"_s);
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
    // The same link as before: the button reopens the attempt under way and does not begin
    // another.
    EXPECT_EQ(opened[1], opened[0]);

    press(u"cancel-sign-in"_s);
    ASSERT_TRUE(waitUntil([&] { return shownPhase() == SignInPhase::idle; }));
    EXPECT_EQ(controller->signInPhase, SignInPhase::idle);

    press(u"sign-in"_s);
    // The third opening comes from a new attempt, as the one before was cancelled.
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 3; }));
    EXPECT_EQ(shownPhase(), SignInPhase::waiting);
}

// Without a browser the sign-in still finishes: the link is shown, and the user opens it.
TEST_F(PrintAppTest, TheSignInLinkStandsInForABrowserThatDoesNotOpen) {
    // Has to be set before start(), which opens the browser at once.
    browserOpens = false;
    openWindow();
    start();
    ASSERT_TRUE(waitUntil([&] { return shows(app.get(), u"signin-link"_s); }));
    EXPECT_EQ(shownPhase(), SignInPhase::waiting);
    // A failed opening is recorded as well, so `opened` holds the link to compare with the one in
    // the field.
    ASSERT_EQ(opened.size(), 1);
    const QUrl link(find<QLineEdit>(u"signin-link"_s)->text());
    EXPECT_EQ(link, opened[0]);
    EXPECT_EQ(controller->signInLink, std::optional(link));

    // "Open browser again" fails the same way and keeps the link.
    press(u"open-browser-again"_s);
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
    EXPECT_TRUE(shows(app.get(), u"signin-link"_s));

    // Pasted into a browser by hand.
    browser.open(link);
    ASSERT_TRUE(waitForState(u"home"_s));
    // Once signed in the link is spent, and the controller must have dropped it.
    EXPECT_FALSE(controller->signInLink.has_value());
}

TEST_F(PrintAppTest, ALostSessionShowsTheNoticeAboveTheWaitingForm) {
    signedInAs();
    printerChosen();
    openWindow();
    start();
    // This round runs while the session is still good. The session is revoked after it, so the
    // loss is met by a running app and not at start-up.
    tick();
    service.revokeSession(u"user-1"_s);
    tick();
    ASSERT_TRUE(waitForState(u"sign-in"_s));
    // A lost session leads to a new sign-in without a click, in contrast to signing out by hand.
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
    // This pointer is used to the end of the test, so a refresh must refill the same drop-down and
    // not replace it.
    auto* list = find<QComboBox>(u"printer-list"_s);
    EXPECT_EQ(list->count(), 2);

    // Refresh: a printer installed since shows up.
    printer->installed.append(u"Back"_s);
    press(u"refresh-printers"_s);
    ASSERT_TRUE(waitUntil([&] { return list->count() == 3; }));

    // Choosing the second printer saves it.
    list->setFocus();
    // Moves from "Office" at index 0 to "Front" at index 1, as choosing with the keyboard does.
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return controller->settings.printerId == u"Front"_s; }));
    // Waited for apart from the setting in memory, since the file may be written a little later.
    ASSERT_TRUE(waitUntil([&] {
        return readAll(dataDir() + u"/settings.json"_s).contains(R"("printerId":"Front")");
    }));
    EXPECT_EQ(list->currentIndex(), 1);

    // The stamp switch.
    press(u"stamp-pages"_s);
    ASSERT_TRUE(waitUntil([&] { return !controller->settings.stampPages; }));

    // Pause and resume.
    press(u"pause"_s);
    // The same button is pressed twice; its text and the status line show which way it works at
    // the moment.
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(u"status-text"_s)->text() == u"Paused"_s; }));
    EXPECT_TRUE(controller->settings.paused);
    EXPECT_EQ(find(u"pause"_s)->text(), u"Resume"_s);
    press(u"pause"_s);
    ASSERT_TRUE(
        waitUntil([&] { return find<QLabel>(u"status-text"_s)->text() == u"✅ Connected"_s; }));
    EXPECT_FALSE(controller->settings.paused);
    EXPECT_EQ(find(u"pause"_s)->text(), u"Pause"_s);

    // Check now: the next poll at once instead of after the interval.
    tick();
    // Makes the next check mean something: there has to be a poll waiting with a delay above zero,
    // or the 0 ms after "Check now" would prove nothing.
    ASSERT_GT(timers->pendingDelay().value_or(0ms), 0ms);
    press(u"check-now"_s);
    // Compared without waiting: the click itself must move the poll forward.
    EXPECT_EQ(timers->pendingDelay(), std::optional(0ms));

    // Start at login: the host's answer decides what the box shows.
    ASSERT_EQ(controller->loginItemStatus, LoginItemStatus::notRegistered);
    EXPECT_FALSE(find<QCheckBox>(u"start-at-login"_s)->isChecked());
    // The answer must be in place before the click that asks for it. "requiresApproval" is the
    // in-between case: the box is ticked, and the window also says that the desktop has yet to
    // allow it.
    host.answer(u"setLoginItem"_s, MethodReply::success(u"requiresApproval"_s));
    press(u"start-at-login"_s);
    ASSERT_TRUE(waitUntil([&] { return shows(app.get(), u"login-approval"_s); }));
    EXPECT_TRUE(find<QCheckBox>(u"start-at-login"_s)->isChecked());
    EXPECT_EQ(callsOf(u"setLoginItem"_s), 1);
    EXPECT_FALSE(shows(app.get(), u"open-login-items"_s)); // nothing here could open them
    // Written straight into the controller, so the signal has to be sent by hand for the window to
    // draw the button.
    controller->canOpenLoginItemsSettings = true;
    Q_EMIT controller->changed();
    press(u"open-login-items"_s);
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"openLoginItemsSettings"_s) == 1; }));

    // Signing out.
    press(u"sign-out"_s);
    ASSERT_TRUE(waitForState(u"sign-in"_s));
}

// The job options follow the chosen printer's queue, are saved for that printer, and a change
// the queue no longer offers is refused under them with the settings left as they were.
TEST_F(PrintAppTest, JobOptionsOfTheChosenPrinterAreSavedForIt) {
    signedInAs();
    printerChosen();
    printer->installed = {u"Office"_s, u"Front"_s};
    // Copies and two sides are offered, paper sources are not: the copies row must show and the
    // source row must stay hidden.
    printer->choicesOf[u"Office"_s] = {.maxCopies = 5,
                                       .sides = {u"one-sided"_s, u"two-sided-long-edge"_s}};
    openWindow();
    start();
    ASSERT_EQ(state(), u"home"_s);
    ASSERT_TRUE(waitUntil([&] { return shows(app.get(), u"job-options"_s); }));
    EXPECT_TRUE(shows(app.get(), u"job-copies-row"_s));
    EXPECT_FALSE(shows(app.get(), u"job-source-row"_s));

    auto* sides = find<QComboBox>(u"job-sides"_s);
    sides->setFocus();
    // End picks the last entry, two-sided, however many entries stand before it.
    QTest::keyClick(sides, Qt::Key_End);
    // All other options stay at their defaults, so the comparison also fails if choosing the sides
    // changed anything else.
    const JobOptions twoSided{.sides = u"two-sided-long-edge"_s};
    ASSERT_TRUE(
        waitUntil([&] { return controller->settings.jobOptions(u"Office"_s) == twoSided; }));
    ASSERT_TRUE(waitUntil(
        [&] { return readAll(dataDir() + u"/settings.json"_s).contains("two-sided-long-edge"); }));

    // The queue stopped offering what is stored since the window asked.
    printer->choicesOf[u"Office"_s].sides = {u"one-sided"_s};
    auto* copies = find<QSpinBox>(u"job-copies"_s);
    copies->setFocus();
    // Takes the copies from 0 to 1. The change carries the stored two-sided along, which the queue
    // no longer has, so the whole of it is refused and the field goes back to 0.
    QTest::keyClick(copies, Qt::Key_Up);
    ASSERT_TRUE(waitUntil([&] { return shows(app.get(), u"job-options-error"_s); }));
    EXPECT_EQ(find<QLabel>(u"job-options-error"_s)->text(),
              u"The printer \"Office\" does not offer these options"_s);
    EXPECT_EQ(controller->settings.jobOptions(u"Office"_s), twoSided);
    EXPECT_EQ(copies->value(), 0) << "shows the stored options again";

    // Another printer: its own queue's choices, here none.
    auto* list = find<QComboBox>(u"printer-list"_s);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return controller->settings.printerId == u"Front"_s; }));
    // No choices were set for "Front", so the whole group goes away and not just its rows.
    ASSERT_TRUE(waitUntil([&] { return !shows(app.get(), u"job-options"_s); }));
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
    // Moves the highlight to "Front" without choosing it. If a notification refilled the list, the
    // highlight would be lost or the popup closed.
    list->view()->setCurrentIndex(list->model()->index(1, 0));
    // Polls go on while the user looks: each ends in a notification.
    tick();
    tick();
    EXPECT_TRUE(list->view()->isVisible());
    EXPECT_EQ(list->view()->currentIndex().row(), 1);
    // Highlighting is not choosing: the saved printer is the old one.
    EXPECT_EQ(controller->settings.printerId, u"Office"_s);
}

// What a screen reader learns through Qt's accessibility (AT-SPI on the desktop).
QAccessibleInterface* accessible(QObject* object) {
    // The interface belongs to Qt's own cache, so callers must not delete it. The check below is
    // an EXPECT because an ASSERT cannot be used in a function that returns a value.
    QAccessibleInterface* found = QAccessible::queryAccessibleInterface(object);
    EXPECT_TRUE(found) << object->objectName().toStdString();
    return found;
}

// What a screen reader calls `widget`: its name, or for a drop-down (whose name on Linux is its
// value) the label it is labelled by.
QString spokenName(QWidget* widget) {
    QAccessibleInterface* a = accessible(widget);
    if (a->role() == QAccessible::ComboBox) {
        // Each relation is a pair whose first part is the interface of the label. A drop-down
        // without a label gives an empty string, which then fails the comparison of names.
        const auto labels = a->relations(QAccessible::Label);
        return labels.isEmpty() ? QString() : labels.first().first->text(QAccessible::Name);
    }
    return a->text(QAccessible::Name);
}

// The widgets Tab stops at, in order, on the screen shown.
QList<QWidget*> tabStops(QWidget* root) {
    QList<QWidget*> stops;
    QWidget* w = root;
    // The focus chain is a ring, so the walk ends when it is back at `root`. The limit of 500
    // steps only keeps the test from hanging should it never get there.
    for (int i = 0; i < 500; ++i) {
        w = w->nextInFocusChain();
        if (w == root) break;
        // A widget whose focus goes to another (a spin box's field) is passed by, as Qt does.
        if (w->isVisibleTo(root) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            !w->focusProxy())
            stops << w;
    }
    return stops;
}

TEST_F(PrintAppTest, EveryTabStopHasANameAndTheDrawnPartsSayWhatTheyAre) {
    browserOpens = false; // the link field is a stop too
    openWindow();
    // Looked at before start(), the only time the loading screen is up.
    QAccessibleInterface* loading = accessible(find<QWidget>(u"loading-progress"_s));
    EXPECT_EQ(loading->role(), QAccessible::ProgressBar);
    EXPECT_EQ(loading->text(QAccessible::Name),
              u"Loading your settings, the printers and your sign-in from the keyring…"_s);

    start();
    ASSERT_TRUE(waitUntil([&] { return shows(app.get(), u"signin-link"_s); }));
    QAccessibleInterface* logo = accessible(find<QLabel>(u"signin-logo"_s));
    EXPECT_EQ(logo->text(QAccessible::Name), u"Quorvel Connect logo"_s);
    QAccessibleInterface* spinner = accessible(find<QWidget>(u"signin-progress"_s));
    EXPECT_EQ(spinner->role(), QAccessible::ProgressBar);
    EXPECT_EQ(spinner->text(QAccessible::Name), u"Waiting for the sign-in in the browser"_s);
    QStringList names;
    for (QWidget* stop : tabStops(app.get())) {
        // A scroll area in the chain would be a stop with nothing to say, so it is reported by
        // itself, beside the list of names.
        EXPECT_FALSE(qobject_cast<QAbstractScrollArea*>(stop)) << "a scroll area takes the focus";
        names << spokenName(stop);
    }
    // Compares names and order at once: a stop that is missing, extra, unnamed or out of place
    // fails here.
    EXPECT_EQ(names, (QStringList{u"Open browser again"_s, u"Cancel"_s, u"Sign-in link"_s,
                                  u"Copy link"_s}));
}

TEST_F(PrintAppTest, TheHomePagesControlsAndEventTimesHaveNames) {
    signedInAs();
    printerChosen();
    printer->installed = {u"Office"_s, u"Front"_s};
    // Both answers are given before start(), so that the button for the startup applications is
    // already among the stops when they are collected.
    host.answer(u"loginItemStatus"_s, MethodReply::success(u"requiresApproval"_s));
    host.answer(u"canOpenLoginItemsSettings"_s, MethodReply::success(u"yes"_s));
    // One choice of each kind is enough to bring up all three job controls, which the list of
    // stops below expects.
    printer->choicesOf[u"Office"_s] = {
        .maxCopies = 9, .sides = {u"one-sided"_s}, .mediaSources = {u"tray-1"_s}};
    openWindow();
    start();
    ASSERT_EQ(state(), u"home"_s);
    ASSERT_TRUE(waitUntil([&] { return shows(app.get(), u"job-options"_s); }));
    PrintEvent printed{.time = clock->now(), .kind = PrintEventKind::printed};
    printed.pages = 2;
    // Replaces the events directly, as no fax is printed in this test; the signal after it makes
    // the window draw them.
    controller->events = {printed};
    Q_EMIT controller->changed();

    QAccessibleInterface* list = accessible(find<QComboBox>(u"printer-list"_s));
    EXPECT_EQ(list->role(), QAccessible::ComboBox);
    EXPECT_EQ(spokenName(find<QComboBox>(u"printer-list"_s)), u"Printer"_s);
    const auto times = visibleInOrder<TabularDigitsLabel>(app.get(), u"event-time"_s);
    ASSERT_EQ(times.size(), 1);
    QAccessibleInterface* time = accessible(times.first());
    EXPECT_EQ(time->role(), QAccessible::StaticText);
    // The time is painted by its own widget, so its accessible name has to be given by that
    // widget. The check for an empty text keeps two empty strings from passing as equal.
    EXPECT_EQ(time->text(QAccessible::Name), times.first()->text());
    EXPECT_FALSE(times.first()->text().isEmpty());

    QStringList names;
    for (QWidget* stop : tabStops(app.get())) {
        EXPECT_FALSE(qobject_cast<QAbstractScrollArea*>(stop)) << "a scroll area takes the focus";
        names << spokenName(stop);
    }
    // Tab goes down the page in reading order. The list and spin box are named by their labels,
    // "Printer" and "Copies", not by their values.
    EXPECT_EQ(names, (QStringList{
                         u"Sign out"_s, u"Printer"_s, u"Refresh printers"_s, u"Routing rules"_s,
                         u"Copies"_s, u"Two-sided"_s, u"Paper source"_s, u"Start at login"_s,
                         u"Open Startup Applications"_s,
                         u"Stamp sender and time on printed pages"_s, u"Check now"_s, u"Pause"_s}));
}

// --- each screen on a light and on a dark desktop: what it says, that every text on it can be
// read, and a picture of it for people to look at

enum class Scheme { light, dark };

// A dark desktop as a dark style or theme gives it to the application.
QPalette darkDesktop() {
    // Button colour first, then window colour; Qt derives the remaining roles from these two. The
    // text and field colours are set after it, so that they do not depend on what Qt derives.
    QPalette p(QColor(0x35, 0x35, 0x35), QColor(0x2a, 0x2a, 0x2a));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(role, QColor(0xee, 0xee, 0xee));
    p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    return p;
}

// WCAG contrast, worked out here rather than taken from the code under test.
double contrast(const QColor& a, const QColor& b) {
    // Relative luminance, from 0 for black to 1 for white: each channel is made linear first, then
    // weighted, green most and blue least.
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour is always on top, so the order of the arguments does not matter. Black
    // and white give 1.05 / 0.05 = 21, two equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of the text drawn in `area` of `image`: the most common colour there is the
// background; the text's colour is the pixel that stands out from it most (the inside of a
// glyph's stem, which antialiasing does not touch).
double shownContrast(const QImage& image, const QRect& area) {
    // Counts each colour in the area. QRect's bottom() and right() are the last pixels inside,
    // hence the <= in both loops. The area must lie within the image, which the caller ensures by
    // clipping.
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    // Below any real count, so the first colour looked at is taken. Of two equally common colours,
    // the one met first stays the background.
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    // 1 is the contrast of a colour with itself. An area that is empty or of one colour keeps this
    // value, and so fails the limit instead of passing unseen.
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrast(QColor::fromRgb(it.key()), QColor::fromRgb(background)));
    return best;
}

// Every text the window shows: labels, buttons, the drop-down, the time column, the link.
QList<QWidget*> textWidgets(QWidget* root) {
    // Goes through all descendants, so the editing field inside a spin box is found as a
    // QLineEdit, although the spin box itself is not listed. That is how the "2" of the copies
    // gets among the texts.
    QList<QWidget*> found;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root)) continue;
        if (const auto* label = qobject_cast<QLabel*>(w)) {
            // Labels and buttons without text, such as those that only carry a picture, have no
            // text to measure.
            if (!label->text().isEmpty()) found << w;
        } else if (const auto* button = qobject_cast<QAbstractButton*>(w)) {
            if (!button->text().isEmpty()) found << w;
        } else if (qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w) ||
                   qobject_cast<TabularDigitsLabel*>(w)) {
            found << w;
        }
    }
    return found;
}

// Has a branch for each type that textWidgets() collects. A type added there needs one here too,
// or its text comes back empty.
QString shownText(const QWidget* w) {
    if (const auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
    // With nothing chosen, a drop-down draws its placeholder, so that is the text a user sees.
    if (const auto* list = qobject_cast<const QComboBox*>(w))
        return list->currentIndex() >= 0 ? list->currentText() : list->placeholderText();
    if (const auto* field = qobject_cast<const QLineEdit*>(w)) return field->text();
    if (const auto* time = qobject_cast<const TabularDigitsLabel*>(w)) return time->text();
    return QString();
}

// One state of the window, written straight into the controller rather than reached by running the
// app.
struct Scene {
    const char* name;
    std::function<void(AppController&)> setUp;
    // Each entry must equal the whole text of one widget; a part of a longer text does not count.
    QStringList says; // among what the window shows
    // What the queue of the printer "office" offers of the job options.
    std::optional<JobChoices> officeChoices = {};
};

// GoogleTest finds these two by the type of the parameter and prints the words in place of raw
// bytes.
void PrintTo(const Scene& scene, std::ostream* out) {
    *out << scene.name;
}
void PrintTo(Scheme scheme, std::ostream* out) {
    *out << (scheme == Scheme::dark ? "dark" : "light");
}

// A full home page, from which the other home scenes take away or change what they are about.
void signedInHome(AppController& c) {
    c.signedIn = true;
    c.accountEmail = u"frontdesk@example.com"_s;
    // The flag marks the computer's default printer: "office" is shown as "Office LaserJet
    // (default)".
    c.printers = {{u"office"_s, u"Office LaserJet"_s, true}, {u"front"_s, u"Front desk"_s, false}};
    c.settings.printerId = u"office"_s;
    c.settings.printerName = u"Office LaserJet"_s;
    c.loginItemStatus = LoginItemStatus::enabled;
    c.statusText = u"✅ Connected"_s;
    c.numbersLoaded = true;
    c.receivingNumbers = {u"+12125550100"_s};
    // One minute before the 10:00 that SetUp puts on the clock, and shown as "Last checked 09:59".
    c.lastCheckedAt = at("2026-03-05T09:59:00");
    PrintEvent printed{.time = at("2026-03-05T09:41:00"), .kind = PrintEventKind::printed};
    printed.pages = 2;
    printed.fromNumber = u"+12125550199"_s;
    PrintEvent failed{.time = at("2026-03-05T08:12:00"), .kind = PrintEventKind::failed};
    failed.pages = 1;
    PrintEvent seeded{.time = at("2026-03-04T18:03:00"), .kind = PrintEventKind::seeded};
    seeded.count = 12;
    seeded.seedReason = SeedReason::firstRun;
    // Newest first. The last one is from the day before, so the page has a row that is not of
    // today.
    c.events = {printed, failed, seeded};
}

// The names end up in test names and in picture names, so they must be unique and hold only
// letters, digits and underscores.
const Scene scenes[] = {
    {"loading",
     [](AppController& c) { c.ready = false; },
     {u"Loading your settings, the printers and your sign-in from the keyring…"_s}},
    {"signin_idle", [](AppController&) {}, {u"Quorvel Connect"_s, u"Sign in"_s}},
    {"signin_waiting_notice",
     [](AppController& c) {
         c.sessionNotice = u"Your sign-in expired — sign in again to keep printing."_s;
         c.signInPhase = SignInPhase::waiting;
     },
     {u"Your sign-in expired — sign in again to keep printing."_s, u"Continue in your browser…"_s,
      u"Open browser again"_s, u"Cancel"_s}},
    {"signin_waiting_link",
     [](AppController& c) {
         c.signInPhase = SignInPhase::waiting;
         // Unlike the waiting scene before it, this one has a link, which brings up the
         // explanation, the field and "Copy link".
         c.signInLink = QUrl(u"http://127.0.0.1:8123/authorize?client_id=abc&state=xyz"_s);
     },
     {u"The browser could not be opened. Open this link in a browser on this computer to sign "
      u"in:"_s,
      u"http://127.0.0.1:8123/authorize?client_id=abc&state=xyz"_s, u"Copy link"_s}},
    {"signin_failed",
     [](AppController& c) {
         // Only the heading and the button are asked for by text; the long error message is still
         // measured for contrast where it is shown.
         c.signInPhase = SignInPhase::failed;
         c.signInError = u"Sign-in failed: OAuthException(discovery_failed): Could not reach "
                         u"the sign-in server (503)"_s;
     },
     {u"Sign-in did not finish"_s, u"Try again"_s}},
    {"home_printer",
     signedInHome,
     {u"Signed in as frontdesk@example.com"_s, u"Office LaserJet (default)"_s, u"✅ Connected"_s,
      u"Check now"_s, u"Pause"_s, u"Receiving on +1 (212) 555-0100"_s, u"Last checked 09:59"_s,
      u"09:41"_s, u"Printed 2 pages · From +1 (212) 555-0199"_s}},
    {"home_no_printer",
     [](AppController& c) {
         signedInHome(c);
         // Id and name are cleared together, as both describe the one chosen printer.
         c.settings.printerId.reset();
         c.settings.printerName.reset();
         c.loginItemStatus = LoginItemStatus::requiresApproval;
         c.canOpenLoginItemsSettings = true;
         c.statusText = u"Choose a printer"_s;
         c.events.clear();
         c.lastCheckedAt.reset();
     },
     {u"Choose the printer your faxes should print on."_s, u"Choose a printer"_s,
      u"Turned off in your desktop's startup applications: allow Quorvel Connect there"_s,
      u"Open Startup Applications"_s, u"Nothing printed yet."_s}},
    {"home_default_printer",
     [](AppController& c) {
         signedInHome(c);
         c.printerNotice = u"Printing on Office LaserJet, this computer's default printer. You "
                           u"can choose another."_s;
     },
     {u"Printing on Office LaserJet, this computer's default printer. You can choose another."_s,
      u"Office LaserJet (default)"_s}},
    {"home_paused_error",
     [](AppController& c) {
         signedInHome(c);
         c.settings.paused = true;
         c.statusText = u"Paused"_s;
         // Paused and failing at once: the status must go on saying "Paused", with the error shown
         // beside it.
         c.lastError = u"Could not reach Quorvel. Retrying."_s;
     },
     {u"Paused"_s, u"Resume"_s, u"Could not reach Quorvel. Retrying."_s}},
    {"home_job_options",
     [](AppController& c) {
         signedInHome(c);
         // Keeps just the first event, the printed one, and drops the two older ones.
         c.events.resize(1);
         // The paper source is left unset, which is why the scene expects "Printer's own setting"
         // there.
         c.settings.setJobOptions(u"office"_s, {.copies = 2, .sides = u"two-sided-long-edge"_s});
     },
     {u"Job options"_s, u"Copies"_s, u"2"_s, u"Two-sided"_s, u"Two-sided (long edge)"_s,
      u"Paper source"_s, u"Printer's own setting"_s},
     JobChoices{.maxCopies = 99,
                .sides = {u"one-sided"_s, u"two-sided-long-edge"_s},
                .mediaSources = {u"auto"_s, u"tray-1"_s}}},
};

// Shows each scene in both schemes. start() is not called: the fields a scene sets are all the
// window has to go by.
class ScreenTest : public PrintAppTest,
                   public testing::WithParamInterface<std::tuple<Scene, Scheme>> {
protected:
    void SetUp() override {
        PrintAppTest::SetUp();
        // Kept before any change, since the palette belongs to the whole application and would
        // carry over into later tests.
        _desktop = QApplication::palette();
        if (scheme() == Scheme::dark) QApplication::setPalette(darkDesktop());
        // Palette and clock are both set before the window is built, so that it is drawn in the
        // right colours and at a fixed time from the beginning.
        clock->set(at("2026-03-05T10:00:00"));
        openWindow();
        // Stands in for the start-up that is skipped. The window hears of it with the signal the
        // test sends, and the loading scene sets it back to false.
        controller->ready = true;
    }
    void TearDown() override {
        // The window goes first, so it never sees the palette being put back.
        PrintAppTest::TearDown();
        QApplication::setPalette(_desktop);
    }

    const Scene& scene() const { return std::get<0>(GetParam()); }
    Scheme scheme() const { return std::get<1>(GetParam()); }

private:
    QPalette _desktop;
};

TEST_P(ScreenTest, SaysWhatItShouldAndEveryTextCanBeRead) {
    // Has to be there before the signal below, after which the window shows what the queue offers.
    // The choices do not come at once, hence the wait that follows.
    if (scene().officeChoices) printer->choicesOf[u"office"_s] = *scene().officeChoices;
    scene().setUp(*controller);
    Q_EMIT controller->changed();
    if (scene().officeChoices)
        ASSERT_TRUE(waitUntil([&] { return shows(app.get(), u"job-options"_s); }));
    // The contents of a scene must not push the window beyond its default size.
    EXPECT_EQ(app->size(), appearance::defaultWindowSize);
    const QString name =
        QString::fromLatin1(scene().name) + (scheme() == Scheme::dark ? u"_dark"_s : u"_light"_s);
    // The checks read the saved file back, so they judge the very picture that people look at.
    const QString path = saveScreenshot(*app, name);
    const QImage image(path);
    ASSERT_FALSE(image.isNull());
    // The window follows the desktop's choice of light or dark.
    EXPECT_EQ(app->palette().color(QPalette::Window).lightness() < 128, scheme() == Scheme::dark);

    QStringList shown;
    for (QWidget* w : textWidgets(app.get())) {
        shown << shownText(w);
        // The widget's place in the window, used directly as pixels of the picture, so the picture
        // needs one pixel for each unit of the window's size.
        const QRect area(w->mapTo(app.get(), QPoint()), w->size());
        // 4.5 is the WCAG AA minimum for text of normal size. A widget lying wholly outside the
        // picture is clipped to nothing, scores 1 and fails.
        EXPECT_GE(shownContrast(image, area & image.rect()), 4.5)
            << w->metaObject()->className() << " " << w->objectName().toStdString() << ": "
            << shownText(w).toStdString();
    }
    for (const QString& text : scene().says)
        EXPECT_TRUE(shown.contains(text))
            << text.toStdString() << "\nshown: " << shown.join(u" | "_s).toStdString();
}

// Ten scenes in two schemes make twenty tests.
INSTANTIATE_TEST_SUITE_P(EachScreen, ScreenTest,
                         testing::Combine(testing::ValuesIn(scenes),
                                          testing::Values(Scheme::light, Scheme::dark)),
                         [](const testing::TestParamInfo<ScreenTest::ParamType>& info) {
                             // Gives names such as "home_paused_error_dark", built like the names
                             // of the pictures, so a failed test leads to its picture.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Scheme::dark ? "_dark" : "_light");
                         });

} // namespace
} // namespace quorvel::test
