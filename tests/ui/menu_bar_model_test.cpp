/*
 * Builds the menu-bar menu from hand-made states and a fixed "now", and compares it row by row
 * with the rows expected. Ids are stripped before most comparisons, so one test covers them apart:
 * a click is turned back into a command by looking its id up in the list that was set last. That
 * test builds two menus in a row, the second numbered on from the first, to show that an old id
 * finds nothing in the new list. The icon's tone is checked last, from the session state and the
 * last error alone.
 */
#include "ui/event_text.h"
#include "ui/menu_bar_model.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel {
namespace {

using namespace std::chrono;

// 19:00 UTC. The 14:00 expected further down is this same instant read five hours behind UTC.
const Instant now = sys_days(year(2025) / 3 / 5) + hours(19);

using K = MenuItemKind;
using C = MenuCommand;

// Kind, label, enabled and command of each item; ids are checked on their own.
struct Shown {
    K kind;
    QString label;
    bool enabled;
    C command;
    // Compares all four fields, which is what lets EXPECT_EQ compare whole vectors of rows.
    bool operator==(const Shown&) const = default;
};

// GoogleTest prints rows through this when a comparison fails. A separator has an empty label, so
// it is drawn as dashes to stay visible in the message.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << (s.kind == K::separator ? "---" : s.label.toStdString())
               << (s.enabled ? " [enabled " : " [disabled ") << int(s.command) << "]";
}

// Drops the id of each item, as ids depend on the first number handed to menuBarItems and would
// tie each expected row to its place.
std::vector<Shown> shown(const QList<MenuItem>& items) {
    std::vector<Shown> out;
    for (const MenuItem& item : items)
        out.push_back({item.kind, item.label, item.enabled, item.command});
    return out;
}

// Rows that inform are enabled, so that panels draw them readable; a click opens the window.
Shown status(const char* text) {
    // The fixed prefix is added here, so status("Signed out") stands for the row "Quorvel Connect:
    // Signed out".
    return {K::normal, QStringLiteral("Quorvel Connect: ") + QString::fromUtf8(text), true,
            C::showWindow};
}
const Shown separator{K::separator, QString(), false, C::none};
const Shown open{K::normal, QStringLiteral("Open Quorvel Connect\u2026"), true, C::showWindow};
const Shown quit{K::normal, QStringLiteral("Quit Quorvel Connect"), true, C::quit};
const Shown pause{K::normal, QStringLiteral("Pause printing"), true, C::pause};
const Shown resume{K::normal, QStringLiteral("Resume printing"), true, C::resume};
const Shown checkNow{K::normal, QStringLiteral("Check now"), true, C::checkNow};

PrintEvent printedAt(Instant time, int pages) {
    PrintEvent e;
    e.time = time;
    e.kind = PrintEventKind::printed;
    e.pages = pages;
    e.fromNumber = QStringLiteral("+12125550100");
    return e;
}

// The base state: no error, no events, not paused. It gives status, separator, check now, pause,
// open, separator, quit, and the tests change one thing at a time from there.
MenuBarState signedInWithPrinter() {
    MenuBarState s;
    s.signedIn = true;
    s.printerChosen = true;
    s.statusText = QStringLiteral("Watching for faxes");
    return s;
}

TEST(MenuBarModelTest, SignedOutShowsNoPauseItemEvenWithAPrinterChosen) {
    MenuBarState state;
    state.statusText = QStringLiteral("Signed out");
    // Set on purpose: with a printer chosen, only the missing sign-in can explain why the check
    // and pause rows are absent.
    state.printerChosen = true;
    const std::vector<Shown> expected{status("Signed out"), separator, open, separator, quit};
    EXPECT_EQ(shown(menuBarItems(state, now, 1)), expected);
}

TEST(MenuBarModelTest, ShowsExactlyTheFiveNewestEventsBetweenTwoSeparators) {
    MenuBarState state = signedInWithPrinter();
    // Seven events for five places: i = 0 is "now" with 7 pages, i = 6 is six minutes earlier with
    // 1 page. The events of 2 pages and 1 page must be cut.
    for (int i = 0; i < 7; ++i) // newest first: 7 pages, 6 pages, ...
        state.events.append(printedAt(now - minutes(i), 7 - i));

    std::vector<Shown> expected{
        status("Watching for faxes"), separator, checkNow, pause, open, separator};
    // These labels come from describeEvent itself, so they prove order and number only. The
    // literal text compared at the end pins the wording; it sits at index 6, after the six rows
    // above.
    for (int i = 0; i < 5; ++i)
        expected.push_back({K::normal, describeEvent(state.events[i], now), true, C::showWindow});
    expected.push_back(separator);
    expected.push_back(quit);
    EXPECT_EQ(shown(menuBarItems(state, now, 1)), expected);
    // The lines are the event texts, with the times of the menu's "now".
    EXPECT_EQ(expected[6].label,
              QStringLiteral("14:00  Printed 7 pages \u00B7 From +1 (212) 555-0100"));
}

TEST(MenuBarModelTest, AFailedPollPutsItsMessageOnTheSecondLine) {
    MenuBarState state = signedInWithPrinter();
    state.statusText = QStringLiteral("Could not reach Quorvel. Retrying.");
    // Same words as the status text, and still the error must get a row of its own.
    state.lastError = QStringLiteral("Could not reach Quorvel. Retrying.");
    const QList<MenuItem> items = menuBarItems(state, now, 1);
    // Fatal, because items[1] and items[2] are read next.
    ASSERT_GE(items.size(), 3);
    const Shown error{K::normal, *state.lastError, true, C::showWindow};
    EXPECT_EQ(shown({items[1]}).front(), error);
    EXPECT_EQ(items[2].kind, K::separator);
}

TEST(MenuBarModelTest, PauseAndCheckNowFollowThePausedSettingAndNeedAPrinter) {
    struct Case {
        const char* name;
        bool printerChosen, paused;
        std::vector<Shown> expected;
    };
    const Case cases[] = {
        {"running",
         true,
         false,
         {status("Watching for faxes"), separator, checkNow, pause, open, separator, quit}},
        {"paused",
         true,
         true,
         {status("Watching for faxes"), separator, resume, open, separator, quit}},
        {"no printer",
         false,
         false,
         {status("Watching for faxes"), separator, open, separator, quit}},
        {"no printer, paused",
         false,
         true,
         {status("Watching for faxes"), separator, open, separator, quit}},
    };
    for (const Case& c : cases) {
        // Names the case in a failure, which would otherwise only point at the shared line in the
        // loop.
        SCOPED_TRACE(c.name);
        MenuBarState state = signedInWithPrinter();
        state.printerChosen = c.printerChosen;
        state.paused = c.paused;
        EXPECT_EQ(shown(menuBarItems(state, now, 1)), c.expected);
    }
}

TEST(MenuBarModelTest, ClicksMatchEnabledItemsOfTheMenuSetLast) {
    MenuBarState state = signedInWithPrinter();
    state.paused = true;
    state.events.append(printedAt(now, 1));
    // Eight items: status, separator, resume, open, separator, the event, separator, quit. Their
    // ids run from 1 to 8.
    const QList<MenuItem> first = menuBarItems(state, now, 1);

    std::set<int> ids;
    for (qsizetype i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].id, 1 + i);
        ids.insert(first[i].id);
    }
    // Separators are in the list too: a disabled item must answer none, whatever command it
    // carries.
    for (const MenuItem& item : first)
        EXPECT_EQ(menuCommandFor(first, item.id), item.enabled ? item.command : C::none)
            << item.label.toStdString();
    // One below the first id, so it belongs to no item.
    EXPECT_EQ(menuCommandFor(first, 0), C::none);

    // The next build follows on from the last id, so the lists share none: a click on the
    // older menu's "Open" cannot run whatever the newer menu put at the same place.
    state.lastError = QStringLiteral("Could not reach Quorvel. Retrying.");
    // Starts at 9. The error adds a row, so places shift as well: "Open" is fourth in the first
    // list and fifth in this one.
    const QList<MenuItem> second = menuBarItems(state, now, first.last().id + 1);
    for (const MenuItem& item : second)
        EXPECT_FALSE(ids.count(item.id)) << item.id;
    for (const MenuItem& item : first)
        EXPECT_EQ(menuCommandFor(second, item.id), C::none) << item.label.toStdString();
}

TEST(MenuBarModelTest, ToneOfTheIcon) {
    struct Case {
        SessionState session;
        bool failed;
        StatusTone tone;
    };
    using S = SessionState;
    // The last two rows repeat printing and paused with an error set: the error outranks the tone
    // the session alone would give.
    const Case cases[] = {
        {S::printing, false, StatusTone::normal},
        {S::starting, false, StatusTone::normal},
        {S::paused, false, StatusTone::attention},
        {S::choosePrinter, false, StatusTone::attention},
        {S::printerNotFound, false, StatusTone::attention},
        {S::waitingForPrinter, false, StatusTone::attention},
        {S::signedOut, false, StatusTone::attention},
        {S::unreachable, false, StatusTone::error},
        {S::failed, false, StatusTone::error},
        {S::printing, true, StatusTone::error},
        {S::paused, true, StatusTone::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sessionStateName(c.session).toStdString() + (c.failed ? ", failed" : ""));
        MenuBarState state;
        state.session = c.session;
        if (c.failed) state.lastError = QStringLiteral("Could not reach Quorvel. Retrying.");
        EXPECT_EQ(menuBarTone(state), c.tone);
    }
}

} // namespace
} // namespace quorvel
