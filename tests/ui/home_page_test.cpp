/*
 * Feeds the home page hand-built HomeView values and a fixed time, then finds its widgets by
 * object name and checks their text, visibility, colour and order. In the other direction, tests
 * click and type as a user would and record the signals the page emits. The two directions meet in
 * the rule that showing a view reports nothing back, while a user's change is reported and the
 * settings shown come with the next view. The HomePageTest fixture keeps one page per test, so
 * successive views in a test also check that the page leaves nothing behind from the view before.
 * The last tests show new views while the user has the focus, a scroll position or an open list.
 */
#include "screen_helpers.h"
#include "ui/event_text.h"
#include "ui/home_page.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFrame>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace Qt::StringLiterals;

using test::at;
using test::child;
using test::shows;
using test::visibleTexts;

// The last field marks the computer's default printer, which the list shows as "Office LaserJet
// (default)". Tests tell the two apart by id, since the label differs from the name.
const PrinterInfo office{QStringLiteral("office"), QStringLiteral("Office LaserJet"), true};
const PrinterInfo front{QStringLiteral("front"), QStringLiteral("Front desk"), false};

PrintEvent printed(Instant time, int pages, QString from) {
    PrintEvent e{.time = time, .kind = PrintEventKind::printed};
    e.pages = pages;
    e.fromNumber = std::move(from);
    return e;
}

// Without a page count the event carries none at all, which is not the same as zero pages.
PrintEvent ofKind(Instant time, PrintEventKind kind, std::optional<int> pages = {}) {
    PrintEvent e{.time = time, .kind = kind};
    e.pages = pages;
    return e;
}

PrintEvent seeded(Instant time, int count, SeedReason reason) {
    PrintEvent e{.time = time, .kind = PrintEventKind::seeded};
    e.count = count;
    e.seedReason = reason;
    return e;
}

// Fixed, so that texts which depend on the time come out the same on each run. The sample events
// lie before it, one of them on the previous day.
const Instant now = at("2026-03-05T10:00:00");

// The full view that most tests start from and then change in one or two places. Its events run
// newest first and carry no fax id, and it sets neither routes nor job options; tests that need
// those add them.
HomeView withPrinter() {
    HomeView view;
    view.accountLabel = QStringLiteral("pat@example.com");
    view.printers = {office, front};
    view.settings.printerId = office.id;
    view.settings.printerName = office.name;
    view.loginItemStatus = LoginItemStatus::enabled;
    view.statusText = QStringLiteral("Watching for faxes");
    view.numbersLoaded = true;
    view.receivingNumbers = {QStringLiteral("+12125550100")};
    view.lastCheckedAt = at("2026-03-05T09:41:00");
    view.events = {printed(at("2026-03-05T09:05:00"), 2, QStringLiteral("+12125550199")),
                   ofKind(at("2026-03-05T08:11:00"), PrintEventKind::stampSkipped, 120),
                   seeded(at("2026-03-04T23:59:00"), 12, SeedReason::newInbox)};
    return view;
}

// Printers are installed but none is chosen, and there are no events, no account label and no
// loaded numbers.
HomeView withoutPrinter() {
    HomeView view;
    view.printers = {office, front};
    view.loginItemStatus = LoginItemStatus::notRegistered;
    view.statusText = QStringLiteral("Choose a printer");
    return view;
}

class HomePageTest : public testing::Test {
protected:
    // The page is visible before it gets its first view, so show() exercises updates to a page the
    // user is already looking at.
    void SetUp() override {
        test::dressAsWindow(page);
        page.show();
    }

    // Events are processed after each view so that layout and repainting are done before a test
    // reads positions, visibility or pixels.
    void show(const HomeView& view) {
        page.setView(view, now);
        QApplication::processEvents();
    }

    // The cards' headings, top to bottom.
    QStringList cardOrder() const {
        // Headings are read from the cards' accessible names, so these checks also hold the names
        // a screen reader gets.
        QStringList titles;
        for (const QFrame* card : test::visibleInOrder<QFrame>(&page, QStringLiteral("card")))
            titles << card->accessibleName();
        return titles;
    }

    QStringList entries() const {
        QStringList labels;
        for (int i = 0; i < list()->count(); ++i)
            labels << list()->itemText(i);
        return labels;
    }

    // Each shown event as one line: its time, two spaces and its text.
    QStringList eventLines() const {
        // Times and texts are paired by position. The loop stops at the shorter list to stay in
        // range, and the check after it reports a row that lacks one of the two.
        const auto times =
            test::visibleInOrder<TabularDigitsLabel>(&page, QStringLiteral("event-time"));
        const QStringList texts = visibleTexts(&page, QStringLiteral("event-text"));
        QStringList lines;
        for (int i = 0; i < times.size() && i < texts.size(); ++i)
            lines << times[i]->text() + QStringLiteral("  ") + texts[i];
        EXPECT_EQ(times.size(), texts.size());
        return lines;
    }

    const QWidget* card(const char* title) const {
        for (const QFrame* card : page.findChildren<QFrame*>(QStringLiteral("card")))
            if (card->accessibleName() == QLatin1String(title)) return card;
        // The failure is recorded without ending the test, and the page itself is returned so that
        // the caller has a valid widget to go on with.
        ADD_FAILURE() << "no card " << title;
        return &page;
    }

    // Widgets are looked up by object name at each call, so a test does not hold on to one across
    // a new view.
    QComboBox* list() const { return child<QComboBox>(&page, QStringLiteral("printer-list")); }
    QCheckBox* startAtLogin() const {
        return child<QCheckBox>(&page, QStringLiteral("start-at-login"));
    }
    QAbstractButton* stampSwitch() const {
        return child<QAbstractButton>(&page, QStringLiteral("stamp-pages"));
    }
    QPushButton* pause() const { return child<QPushButton>(&page, QStringLiteral("pause")); }
    QString text(const QString& name) const { return child<QLabel>(&page, name)->text(); }
    // Reads the colour set in the widget's palette rather than sampling pixels, so antialiased
    // text does not matter.
    QColor colour(const QString& name) const {
        return child<QWidget>(&page, name)->palette().color(QPalette::WindowText);
    }
    // The expected colour is worked out from the page's own palette, so the checks do not depend
    // on fixed colour values.
    QColor colourOf(appearance::TextRole role) const {
        return appearance::roleColour(role, page.palette());
    }

    HomePage page;
};

TEST_F(HomePageTest, PrinterCardComesFirstUntilAPrinterIsChosen) {
    show(withoutPrinter());
    EXPECT_EQ(cardOrder(), (QStringList{u"Printer"_s, u"Account"_s, u"Status"_s, u"Recent"_s}));
    EXPECT_TRUE(shows(&page, QStringLiteral("choose-printer")));
    EXPECT_EQ(text(QStringLiteral("choose-printer")),
              QStringLiteral("Choose the printer your faxes should print on."));

    // Chosen while the user looks: nothing moves; the line says where faxes print.
    const int listBefore = list()->mapTo(&page, QPoint()).y();
    show(withPrinter());
    EXPECT_EQ(cardOrder(), (QStringList{u"Printer"_s, u"Account"_s, u"Status"_s, u"Recent"_s}));
    EXPECT_TRUE(shows(&page, QStringLiteral("choose-printer")));
    EXPECT_EQ(text(QStringLiteral("choose-printer")), u"Faxes print on Office LaserJet."_s);
    EXPECT_EQ(list()->mapTo(&page, QPoint()).y(), listBefore);

    // Shown again later: the usual order, without the line.
    page.hide();
    show(withPrinter());
    page.show();
    QApplication::processEvents();
    EXPECT_EQ(cardOrder(), (QStringList{u"Account"_s, u"Printer"_s, u"Status"_s, u"Recent"_s}));
    EXPECT_FALSE(shows(&page, QStringLiteral("choose-printer")));

    // Losing the printer is different from gaining one: the Printer card goes back to the top at
    // once, although the page is visible.
    show(withoutPrinter());
    EXPECT_EQ(cardOrder(), (QStringList{u"Printer"_s, u"Account"_s, u"Status"_s, u"Recent"_s}));
}

TEST_F(HomePageTest, APrinterChosenForTheUserIsSaid) {
    HomeView view = withPrinter();
    view.printerNotice = u"Printing on Office LaserJet, this computer's default printer. You can "
                         u"choose another."_s;
    show(view);
    EXPECT_TRUE(shows(&page, QStringLiteral("choose-printer")));
    // The notice is shown word for word and takes the place of the usual "Faxes print on" line.
    EXPECT_EQ(text(QStringLiteral("choose-printer")), *view.printerNotice);
    EXPECT_EQ(list()->currentText(), u"Office LaserJet (default)"_s);

    // The user chooses another: the notice has done its work.
    view.settings.printerId = front.id;
    view.settings.printerName = front.name;
    view.printerNotice.reset();
    show(view);
    EXPECT_EQ(text(QStringLiteral("choose-printer")), u"Faxes print on Front desk."_s);
}

TEST_F(HomePageTest, HeadingAndCardsLookAsDesigned) {
    show(withPrinter());
    EXPECT_EQ(text(QStringLiteral("home-title")), QStringLiteral("Quorvel Connect"));
    EXPECT_EQ(text(QStringLiteral("home-subtitle")),
              QStringLiteral("Prints each fax you receive, once, to the printer you choose."));
    EXPECT_EQ(colour(QStringLiteral("home-subtitle")), colourOf(appearance::TextRole::secondary));
    EXPECT_EQ(page.palette().color(QPalette::Window), QColor::fromRgba(theme::windowBackground));
    // Cards are white with a thin grey border: sample the first card's edge and inside.
    QFrame* card = test::visibleInOrder<QFrame>(&page, QStringLiteral("card")).first();
    // The middle column keeps clear of the rounded corners. Row 0 is the border itself, and row 4
    // lies past it on the card's background.
    const QImage image = card->grab().toImage();
    EXPECT_EQ(image.pixelColor(image.width() / 2, 0), QColor::fromRgba(theme::cardBorder));
    EXPECT_EQ(image.pixelColor(image.width() / 2, 4), QColor::fromRgba(theme::cardBackground));
    // Rounded: the very corner is the window's grey, not the border.
    EXPECT_NE(image.pixelColor(0, 0), QColor::fromRgba(theme::cardBorder));
}

TEST_F(HomePageTest, AccountLine) {
    HomeView view = withPrinter();
    show(view);
    EXPECT_EQ(text(QStringLiteral("signed-in-as")), QStringLiteral("Signed in as pat@example.com"));
    // An account without a label still counts as signed in; the line just drops the "as" part.
    view.accountLabel.reset();
    show(view);
    EXPECT_EQ(text(QStringLiteral("signed-in-as")), QStringLiteral("Signed in"));
}

TEST_F(HomePageTest, PrinterListEntriesSelectionAndHint) {
    struct Case {
        const char* name;
        QList<PrinterInfo> printers;
        std::optional<QString> printerId, printerName;
        QStringList entries;
        int selected;
        QString hint; // shown when nothing is selected
    };
    // A chosen printer that is missing goes before an empty list: with no printers at all but
    // office saved, the hint is "Office LaserJet (not found)", not "No printers found". The name
    // comes from the settings, since the list no longer has it.
    const Case cases[] = {
        {"chosen and installed",
         {office, front},
         office.id,
         office.name,
         {u"Office LaserJet (default)"_s, u"Front desk"_s},
         0,
         {}},
        {"the second one",
         {office, front},
         front.id,
         front.name,
         {u"Office LaserJet (default)"_s, u"Front desk"_s},
         1,
         {}},
        {"chosen one uninstalled",
         {front},
         office.id,
         office.name,
         {u"Front desk"_s},
         -1,
         u"Office LaserJet (not found)"_s},
        {"uninstalled, no printers left",
         {},
         office.id,
         office.name,
         {},
         -1,
         u"Office LaserJet (not found)"_s},
        {"none chosen, none installed", {}, {}, {}, {}, -1, u"No printers found"_s},
        {"none chosen",
         {office, front},
         {},
         {},
         {u"Office LaserJet (default)"_s, u"Front desk"_s},
         -1,
         u"Choose a printer"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The base view has no chosen printer, so id and name come from the case alone. All cases
        // run on the same page, so each also has to undo the selection and the hint of the one
        // before.
        HomeView view = withoutPrinter();
        view.printers = c.printers;
        view.settings.printerId = c.printerId;
        view.settings.printerName = c.printerName;
        show(view);
        EXPECT_EQ(entries(), c.entries);
        EXPECT_EQ(list()->currentIndex(), c.selected);
        // At index -1 the combo box has no current text and paints its placeholder instead, so the
        // hint has to be read from there.
        if (c.selected < 0) {
            EXPECT_EQ(list()->placeholderText(), c.hint);
            // What the closed list shows is the hint.
            EXPECT_EQ(list()->currentText(), QString());
        }
    }
}

TEST_F(HomePageTest, EmptyPrinterListDoesNotOpen) {
    HomeView view = withoutPrinter();
    view.printers = {};
    show(view);
    // Called directly rather than by a click, so it is the opening itself that is refused,
    // whatever asked for it.
    list()->showPopup();
    EXPECT_FALSE(list()->view()->isVisible());
}

TEST_F(HomePageTest, StartAtLoginFollowsTheLoginItem) {
    struct Case {
        LoginItemStatus status;
        bool canOpen;
        bool shown, checked, approval, openButton;
    };
    // The status decides the box, its tick and the approval line; canOpen matters for the button
    // alone. An item that waits for approval is still ticked, and the line below explains why that
    // is not enough: requiresApproval without a way to open the settings gives box, tick and line,
    // but no button.
    const Case cases[] = {
        {LoginItemStatus::unsupported, true, false, false, false, false},
        {LoginItemStatus::enabled, true, true, true, false, false},
        {LoginItemStatus::requiresApproval, true, true, true, true, true},
        // Nothing on this desktop opens its startup applications: no button that does nothing.
        {LoginItemStatus::requiresApproval, false, true, true, true, false},
        {LoginItemStatus::notRegistered, true, true, false, false, false},
        {LoginItemStatus::notFound, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        // The suffix tells the two requiresApproval cases apart in a failure message.
        SCOPED_TRACE(loginItemStatusText(c.status).toStdString() +
                     (c.canOpen ? "" : ", nothing opens the settings"));
        HomeView view = withPrinter();
        view.loginItemStatus = c.status;
        view.canOpenLoginItemsSettings = c.canOpen;
        show(view);
        EXPECT_EQ(shows(&page, QStringLiteral("start-at-login")), c.shown);
        EXPECT_EQ(startAtLogin()->isChecked(), c.checked);
        EXPECT_EQ(shows(&page, QStringLiteral("login-approval")), c.approval);
        EXPECT_EQ(shows(&page, QStringLiteral("open-login-items")), c.openButton);
    }
    EXPECT_EQ(startAtLogin()->text(), QStringLiteral("Start at login"));
    EXPECT_EQ(text(QStringLiteral("start-at-login-subtitle")),
              QStringLiteral("Faxes print only while Quorvel Connect is running."));
    EXPECT_EQ(colour(QStringLiteral("start-at-login-subtitle")),
              colourOf(appearance::TextRole::caption));
    // The last case hides this line, but a hidden label keeps its text and colour, so both can
    // still be checked here.
    EXPECT_EQ(text(QStringLiteral("login-approval")),
              u"Turned off in your desktop's startup applications: allow Quorvel Connect there"_s);
    EXPECT_EQ(colour(QStringLiteral("login-approval")),
              appearance::statusColour(StatusTone::attention, page.palette()));
    EXPECT_EQ(child<QPushButton>(&page, QStringLiteral("open-login-items"))->text(),
              u"Open Startup Applications"_s);
    // The box comes before its label.
    EXPECT_EQ(startAtLogin()->layoutDirection(), Qt::LeftToRight);
}

TEST_F(HomePageTest, StampSwitchFollowsTheSetting) {
    HomeView view = withPrinter();
    // On, off and on again goes through both changes, whatever state the switch starts in.
    for (const bool stamp : {true, false, true}) {
        view.settings.stampPages = stamp;
        show(view);
        EXPECT_EQ(stampSwitch()->isChecked(), stamp);
    }
    EXPECT_EQ(text(QStringLiteral("stamp-pages-label")),
              QStringLiteral("Stamp sender and time on printed pages"));
    EXPECT_EQ(text(QStringLiteral("stamp-pages-subtitle")),
              QStringLiteral("A small footer: From number, time received, page N of M."));
}

TEST_F(HomePageTest, PauseButtonOnlyWhenSignedInWithAPrinter) {
    struct Case {
        bool signedIn, printer, paused;
        std::optional<QString> label; // absent: no button
    };
    // Signing in and a printer are both needed before paused matters at all: the fourth case is
    // paused but has no printer, so there is no button rather than "Resume".
    const Case cases[] = {
        {true, true, false, QStringLiteral("Pause")},
        {true, true, true, QStringLiteral("Resume")},
        {true, false, false, {}},
        {true, false, true, {}},
        {false, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signedIn << c.printer << c.paused);
        HomeView view = withPrinter();
        view.signedIn = c.signedIn;
        // Just the id is cleared and the saved name stays, so the page must go by the id to decide
        // whether a printer is chosen.
        if (!c.printer) view.settings.printerId.reset();
        view.settings.paused = c.paused;
        show(view);
        EXPECT_EQ(shows(&page, QStringLiteral("pause")), c.label.has_value());
        if (c.label) EXPECT_EQ(pause()->text(), *c.label);
    }
}

TEST_F(HomePageTest, ReceivingNumbers) {
    struct Case {
        const char* name;
        bool loaded;
        QList<QString> numbers;
        std::optional<QStringList> lines; // absent: no block at all
    };
    // The first case does carry a number, which must stay hidden until loading is done. Loaded and
    // empty is another matter: the block is there and says that the account has no number. Of the
    // two real numbers, +12125550100 is grouped as +1 (212) 555-0100 and +442079460000 is left as
    // it is.
    const Case cases[] = {
        {"not loaded", false, {QStringLiteral("+12125550100")}, {}},
        {"none on the account", true, {}, QStringList{u"No fax number on this account"_s}},
        {"formatted, in order",
         true,
         {QStringLiteral("+12125550100"), QStringLiteral("+442079460000")},
         QStringList{u"Receiving on +1 (212) 555-0100"_s, u"Receiving on +442079460000"_s}},
        {"as received when it cannot be formatted",
         true,
         {QStringLiteral("ext. -")},
         QStringList{u"Receiving on ext. -"_s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeView view = withPrinter();
        view.numbersLoaded = c.loaded;
        view.receivingNumbers = c.numbers;
        show(view);
        EXPECT_EQ(shows(&page, QStringLiteral("receiving-numbers")), c.lines.has_value());
        // Without a block there are no lines or colours to compare.
        if (!c.lines) continue;
        const QWidget* block = child(&page, QStringLiteral("receiving-numbers"));
        EXPECT_EQ(visibleTexts(block, QString()), *c.lines);
        // The line about having no number is toned down, while actual numbers use the normal text
        // colour.
        const QColor expected = colourOf(c.numbers.isEmpty() ? appearance::TextRole::secondary
                                                             : appearance::TextRole::body);
        for (const QLabel* line : block->findChildren<QLabel*>())
            EXPECT_EQ(line->palette().color(QPalette::WindowText), expected);
    }
}

TEST_F(HomePageTest, StatusLinesErrorAndLastChecked) {
    HomeView view = withPrinter();
    view.statusText = QStringLiteral("Paused");
    view.lastError.reset();
    // The base view has a last check at 09:41. It is cleared to show that the line disappears
    // instead of standing there without a time.
    view.lastCheckedAt.reset();
    show(view);
    EXPECT_EQ(text(QStringLiteral("status-text")), QStringLiteral("Paused"));
    EXPECT_FALSE(shows(&page, QStringLiteral("last-error")));
    EXPECT_FALSE(shows(&page, QStringLiteral("last-checked")));

    view.lastError = QStringLiteral("Could not reach Quorvel. Retrying.");
    // The seconds are there on purpose: 09:05:30 has to show as 09:05, cut off and not rounded up.
    view.lastCheckedAt = at("2026-03-05T09:05:30");
    show(view);
    EXPECT_TRUE(shows(&page, QStringLiteral("last-error")));
    EXPECT_EQ(text(QStringLiteral("last-error")),
              QStringLiteral("Could not reach Quorvel. Retrying."));
    EXPECT_EQ(colour(QStringLiteral("last-error")),
              appearance::statusColour(StatusTone::error, page.palette()));
    EXPECT_EQ(text(QStringLiteral("last-checked")), QStringLiteral("Last checked 09:05"));
    EXPECT_EQ(colour(QStringLiteral("last-checked")), colourOf(appearance::TextRole::caption));
    // Status, numbers, error, last checked: in that order.
    EXPECT_EQ(visibleTexts(card("Status"), QString()),
              (QStringList{u"Status"_s, u"Paused"_s, u"Receiving on +1 (212) 555-0100"_s,
                           u"Could not reach Quorvel. Retrying."_s, u"Last checked 09:05"_s}));
}

TEST_F(HomePageTest, RecentEvents) {
    HomeView view = withPrinter();
    view.events.clear();
    show(view);
    EXPECT_TRUE(shows(&page, QStringLiteral("no-events")));
    EXPECT_EQ(text(QStringLiteral("no-events")), QStringLiteral("Nothing printed yet."));
    EXPECT_EQ(colour(QStringLiteral("no-events")), colourOf(appearance::TextRole::secondary));
    EXPECT_TRUE(eventLines().isEmpty());

    view = withPrinter();
    show(view);
    EXPECT_FALSE(shows(&page, QStringLiteral("no-events")));
    // The expected lines come from describeEvent, which would hide a mistake in the wording
    // itself. The first line is therefore also compared with a literal text.
    QStringList expected;
    for (const PrintEvent& e : view.events)
        expected << describeEvent(e, now);
    EXPECT_EQ(eventLines(), expected);
    EXPECT_EQ(expected.first(),
              QStringLiteral("09:05  Printed 2 pages \u00B7 From +1 (212) 555-0199"));

    // Fewer events later: the extra lines go.
    view.events.removeLast();
    show(view);
    EXPECT_EQ(eventLines(), expected.mid(0, 2));
}

// Stands outside the fixture because the fixture builds its page before the test body runs, and
// here the desktop font has to be changed before the page exists.
TEST(HomePageFontTest, EventTimesLineUpWhateverTheDesktopFontsDigits) {
    // Cantarell, GNOME's interface font, has a narrow "1".
    const QFont cantarell(QStringLiteral("Cantarell"));
    // Qt quietly substitutes another family when a font is missing. QFontInfo tells which one is
    // really used, and the message names the package to install.
    ASSERT_EQ(QFontInfo(cantarell).family(), QStringLiteral("Cantarell")) << "fonts-cantarell";
    // If "1" and "0" were equally wide in this font, the times would line up by themselves and the
    // test would prove nothing.
    ASSERT_NE(QFontMetricsF(cantarell).horizontalAdvance(u'1'),
              QFontMetricsF(cantarell).horizontalAdvance(u'0'));
    const QFont desktopFont = QApplication::font();
    QApplication::setFont(cantarell);
    // The font belongs to the whole application, so it must be put back even when an assertion
    // leaves the test early, or later tests would run with it. Being declared before the page, the
    // guard runs after the page is gone.
    const auto restore = qScopeGuard([&] { QApplication::setFont(desktopFont); });

    HomePage page;
    test::dressAsWindow(page);
    page.show();
    HomeView view = withPrinter();
    // 11:11 is made of narrow digits and 00:00 of wide ones, with 08:08 as a further sample. With
    // plain digits the first would take clearly less room than the last.
    view.events = {ofKind(at("2026-03-05T11:11:00"), PrintEventKind::interrupted),
                   ofKind(at("2026-03-05T08:08:00"), PrintEventKind::interrupted),
                   ofKind(at("2026-03-05T00:00:00"), PrintEventKind::interrupted)};
    page.setView(view, now);
    QApplication::processEvents();
    const auto times =
        test::visibleInOrder<TabularDigitsLabel>(&page, QStringLiteral("event-time"));
    ASSERT_EQ(times.size(), 3);
    for (const TabularDigitsLabel* time : times) {
        // The labels must keep the desktop's font. Equal widths gained by switching to another
        // family would not count.
        EXPECT_EQ(QFontInfo(time->font()).family(), QStringLiteral("Cantarell"));
        EXPECT_EQ(time->sizeHint().width(), times[0]->sizeHint().width())
            << time->text().toStdString();
    }
    // And the texts start in one column.
    const auto texts = test::visibleInOrder<QLabel>(&page, QStringLiteral("event-text"));
    ASSERT_EQ(texts.size(), 3);
    for (const QLabel* text : texts)
        EXPECT_EQ(text->x(), texts[0]->x());
}

TEST_F(HomePageTest, EachControlReportsItsAction) {
    show(withPrinter());
    // One list collects all signals, so the comparison at the end checks their order and values
    // and also that no control reported twice or set off another one's signal.
    QStringList actions;
    QObject::connect(&page, &HomePage::signOutRequested, [&] { actions << u"signOut"_s; });
    QObject::connect(&page, &HomePage::refreshPrintersRequested,
                     [&] { actions << u"refreshPrinters"_s; });
    QObject::connect(&page, &HomePage::printerChosen,
                     [&](const PrinterInfo& p) { actions << u"choosePrinter "_s + p.id; });
    QObject::connect(&page, &HomePage::startAtLoginChanged,
                     [&](bool on) { actions << QStringLiteral("setStartAtLogin %1").arg(on); });
    QObject::connect(&page, &HomePage::openLoginItemsRequested,
                     [&] { actions << u"openLoginItemsSettings"_s; });
    QObject::connect(&page, &HomePage::stampPagesChanged,
                     [&](bool on) { actions << QStringLiteral("setStampPages %1").arg(on); });
    QObject::connect(&page, &HomePage::pausedChanged,
                     [&](bool on) { actions << QStringLiteral("setPaused %1").arg(on); });

    QTest::mouseClick(child<QPushButton>(&page, QStringLiteral("sign-out")), Qt::LeftButton);
    QTest::mouseClick(child<QToolButton>(&page, QStringLiteral("refresh-printers")),
                      Qt::LeftButton);
    // Choosing the second entry with the keyboard, as a user would.
    list()->setFocus();
    // On the closed list the key moves the selection from office to the next entry, which is
    // enough to choose front: no popup has to be opened.
    QTest::keyClick(list(), Qt::Key_Down);
    // The click lands 6 pixels from the left edge, on the box itself, since the middle of a wide
    // check box may lie outside the part that reacts. The login item was enabled, so this reports
    // 0.
    QTest::mouseClick(startAtLogin(), Qt::LeftButton, {}, QPoint(6, startAtLogin()->height() / 2));
    // The base view does not set the stamp option, so the switch starts from the setting's
    // default, which is on, and the click reports 0.
    QTest::mouseClick(stampSwitch(), Qt::LeftButton);
    QTest::mouseClick(pause(), Qt::LeftButton);
    // The new view plays the part of the answer to the pause click. With paused set, the same
    // button resumes and reports 0, and the login item that waits for approval brings up the
    // button for the startup applications.
    HomeView paused = withPrinter();
    paused.settings.paused = true;
    paused.loginItemStatus = LoginItemStatus::requiresApproval;
    show(paused);
    QTest::mouseClick(pause(), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(&page, QStringLiteral("open-login-items")),
                      Qt::LeftButton);

    EXPECT_EQ(actions, (QStringList{u"signOut"_s, u"refreshPrinters"_s, u"choosePrinter front"_s,
                                    u"setStartAtLogin 0"_s, u"setStampPages 0"_s, u"setPaused 1"_s,
                                    u"setPaused 0"_s, u"openLoginItemsSettings"_s}));
}

// A Recent row of a fax offers "Print again" and "Open PDF" as buttons and as a context menu,
// which the Menu key or Shift+F10 opens on the row's focused button; rows of no fax offer none.
TEST_F(HomePageTest, RecentRowsOfAFaxOfferPrintAgainAndOpenByButtonAndContextMenu) {
    HomeView view = withPrinter();
    PrintEvent first = printed(at("2026-03-05T09:50:00"), 2, QStringLiteral("+12125550199"));
    first.faxId = u"f0"_s;
    PrintEvent gaveUp = ofKind(at("2026-03-05T09:30:00"), PrintEventKind::gaveUp, 1);
    gaveUp.gaveUpReason = GaveUpReason::print;
    gaveUp.faxId = u"f2"_s;
    // The fax rows f0 and f2 stand around a seeded event that has no fax id, so positions among
    // the buttons and positions among the rows differ.
    view.events = {first, seeded(at("2026-03-05T09:40:00"), 3, SeedReason::firstRun), gaveUp};
    show(view);
    QStringList requested;
    QObject::connect(&page, &HomePage::printAgainRequested,
                     [&](const QString& id) { requested << u"printAgain "_s + id; });
    QObject::connect(&page, &HomePage::openPdfRequested,
                     [&](const QString& id) { requested << u"openPdf "_s + id; });

    const auto again = test::visibleInOrder<QPushButton>(&page, QStringLiteral("print-again"));
    const auto open = test::visibleInOrder<QPushButton>(&page, QStringLiteral("open-pdf"));
    ASSERT_EQ(again.size(), 2) << "the seeded row has none";
    ASSERT_EQ(open.size(), 2);
    // Looked up at each use, because the menu exists only once it has been opened and may be
    // another object the next time.
    const auto menu = [&] { return page.findChild<QMenu*>(QStringLiteral("event-menu")); };
    const auto menuTexts = [&] {
        QStringList texts;
        for (const QAction* action : menu()->actions())
            texts << action->text();
        return texts;
    };

    // There are two sets of buttons for three rows, so open[1] belongs to the third row, f2, and
    // not to the seeded event in the middle.
    QTest::mouseClick(again[0], Qt::LeftButton);
    QTest::mouseClick(open[1], Qt::LeftButton);

    // The Menu key on the last row's focused button, then the keyboard in the menu.
    again[1]->setFocus();
    QTest::keyClick(again[1], Qt::Key_Menu);
    ASSERT_TRUE(menu());
    ASSERT_TRUE(menu()->isVisible());
    EXPECT_EQ(menuTexts(), (QStringList{u"Print again"_s, u"Open PDF"_s}));
    // The menu opens with its first entry already active, so a single step down reaches "Open PDF"
    // and Return asks for f2.
    QTest::keyClick(menu(), Qt::Key_Down);
    QTest::keyClick(menu(), Qt::Key_Return);
    EXPECT_FALSE(menu()->isVisible());

    // Shift+F10 on the first row's button.
    open[0]->setFocus();
    QTest::keyClick(open[0], Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(menu()->isVisible());
    // Triggering an action from code does not close the menu as a click would, so it is hidden by
    // hand before the next part.
    menu()->actions().constFirst()->trigger();
    menu()->hide();

    // The mouse's context menu on a row's text.
    const auto texts = test::visibleInOrder<QLabel>(&page, QStringLiteral("event-text"));
    ASSERT_EQ(texts.size(), 3);
    // The seeded row's text gets the event first and must open nothing; the last row's text then
    // opens the menu for f2. Events are sent straight to the labels, as the platform would after a
    // right click.
    for (QLabel* text : {texts[1], texts[2]}) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(4, 4),
                                text->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(text, &event);
    }
    ASSERT_TRUE(menu()->isVisible()) << "the last row's";
    menu()->actions().constLast()->trigger();

    EXPECT_EQ(requested, (QStringList{u"printAgain f0"_s, u"openPdf f2"_s, u"openPdf f2"_s,
                                      u"printAgain f0"_s, u"openPdf f2"_s}));
}

TEST_F(HomePageTest, RoutingRulesAreShownInOrderAndEachChangeSendsTheWholeList) {
    show(withoutPrinter());
    EXPECT_FALSE(shows(&page, u"routes-panel"_s)); // rules come once there is a printer
    EXPECT_FALSE(shows(&page, u"routes-toggle"_s));
    show(withPrinter());
    EXPECT_FALSE(shows(&page, u"routes-panel"_s)); // folded away while there are no rules
    QTest::mouseClick(child<QPushButton>(&page, u"routes-toggle"_s), Qt::LeftButton);
    EXPECT_TRUE(shows(&page, u"routes-panel"_s));

    HomeView view = withPrinter();
    // The two rules differ in whether their printer exists: front is in the list, while "gone" is
    // not and is known only by the name saved in the rule.
    const RouteRule boston =
        RouteRule::make(RouteMatch::senderPrefix, u"+1617"_s, front.id, front.name);
    const RouteRule second =
        RouteRule::make(RouteMatch::inbox, u"user-2"_s, u"gone"_s, u"Old printer"_s);
    view.settings.routes = {boston, second};
    show(view);
    EXPECT_EQ(visibleTexts(&page, u"route-match"_s),
              (QStringList{u"1. Sender starts with +1617"_s, u"2. Inbox user-2"_s}));
    // An installed printer by its listed name; a missing one by the name it was saved with.
    EXPECT_EQ(visibleTexts(&page, u"route-target"_s),
              (QStringList{u"→ Front desk"_s, u"→ Old printer"_s}));
    EXPECT_EQ(text(u"routes-default"_s), u"Faxes no rule takes print on Office LaserJet."_s);

    // Each entry is a complete rule list as it was sent, since the signal carries the whole list
    // and not the single change.
    QList<QList<RouteRule>> sent;
    QObject::connect(&page, &HomePage::routesChanged,
                     [&](const QList<RouteRule>& rules) { sent << rules; });
    const auto buttons = [&](const QString& name) {
        return test::visibleInOrder<QPushButton>(&page, name);
    };
    // The first rule cannot go up and the last cannot go down, so their buttons are disabled.
    EXPECT_FALSE(buttons(u"route-up"_s)[0]->isEnabled());
    EXPECT_FALSE(buttons(u"route-down"_s)[1]->isEnabled());
    EXPECT_EQ(buttons(u"route-down"_s)[0]->accessibleName(), u"Move rule 1 down"_s);
    // No new view follows these clicks, so each change is worked out from the rules last shown,
    // boston then second. Moving gives {second, boston}; removing index 1 still takes away second
    // and gives {boston}; the later addition gives {boston, second, added}.
    QTest::mouseClick(buttons(u"route-down"_s)[0], Qt::LeftButton);
    QTest::mouseClick(buttons(u"route-remove"_s)[1], Qt::LeftButton);

    // A number that is not one says so and sends nothing; a good one is added at the end.
    auto* value = child<QLineEdit>(&page, u"route-value"_s);
    auto* printer = child<QComboBox>(&page, u"route-printer"_s);
    // Index 1 is the front desk. The kind of match is left as it stands, which is the sender's
    // number.
    printer->setCurrentIndex(1);
    value->setText(u"front desk"_s);
    QTest::mouseClick(child<QPushButton>(&page, u"route-add"_s), Qt::LeftButton);
    EXPECT_TRUE(shows(&page, u"route-error"_s));
    EXPECT_TRUE(text(u"route-error"_s).contains(u"is not a fax number"_s));
    // The second attempt goes through the Return key instead of the button. Success clears both
    // the error and the field, and the spaces are dropped: "+1 212 555 0100" is sent as
    // +12125550100.
    value->setFocus();
    value->setText(u"+1 212 555 0100"_s);
    QTest::keyClick(value, Qt::Key_Return);
    EXPECT_FALSE(shows(&page, u"route-error"_s));
    EXPECT_TRUE(value->text().isEmpty());

    const RouteRule added =
        RouteRule::make(RouteMatch::senderPrefix, u"+12125550100"_s, front.id, front.name);
    EXPECT_EQ(sent, (QList<QList<RouteRule>>{{second, boston}, {boston}, {boston, second, added}}));
}

// Only the options the chosen printer's queue offers get a control.
TEST_F(HomePageTest, JobOptionsShowOnlyWhatTheQueueOffers) {
    struct Case {
        const char* name;
        std::optional<JobChoices> choices;
        QStringList rows; // shown, in order; none means no area
    };
    const QStringList all{u"job-copies-row"_s, u"job-sides-row"_s, u"job-source-row"_s};
    // A limit of one copy leaves nothing to choose, so it counts as not offered. A single paper
    // source is enough for a row, because the printer's own setting is the alternative to it. A
    // queue that has not been asked and one that offers nothing look the same.
    const Case cases[] = {
        {"not asked yet", std::nullopt, {}},
        {"nothing offered", JobChoices{}, {}},
        {"one copy at most", JobChoices{.maxCopies = 1}, {}},
        {"copies only", JobChoices{.maxCopies = 9}, {u"job-copies-row"_s}},
        {"paper source only", JobChoices{.mediaSources = {u"tray-1"_s}}, {u"job-source-row"_s}},
        {"all three",
         JobChoices{.maxCopies = 9,
                    .sides = {u"one-sided"_s, u"two-sided-long-edge"_s},
                    .mediaSources = {u"auto"_s, u"tray-2"_s}},
         all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeView view = withPrinter();
        view.jobChoices = c.choices;
        show(view);
        EXPECT_EQ(shows(&page, u"job-options"_s), !c.rows.isEmpty());
        QStringList rows;
        // A row's visibility takes its parents into account, so the rows go away together with the
        // area that holds them.
        for (const QString& row : all)
            if (shows(&page, row)) rows << row;
        EXPECT_EQ(rows, c.rows);
    }
    // Without a chosen printer there is nothing to set options for.
    HomeView none = withoutPrinter();
    // Choices are supplied on purpose, so that the missing printer is the one reason for hiding
    // the area.
    none.jobChoices = JobChoices{.maxCopies = 9};
    show(none);
    EXPECT_FALSE(shows(&page, u"job-options"_s));
}

TEST_F(HomePageTest, JobOptionsShowTheStoredOnesAndEachChangeSendsThePrintersOptions) {
    HomeView view = withPrinter();
    // Four sides are offered and five entries expected, since the printer's own setting comes
    // first. A keyword the page has no label for, such as "x-vendor", is listed as it is and not
    // dropped.
    view.jobChoices = JobChoices{.maxCopies = 5,
                                 .sides = {u"one-sided"_s, u"two-sided-long-edge"_s,
                                           u"two-sided-short-edge"_s, u"x-vendor"_s},
                                 .mediaSources = {u"auto"_s, u"tray-2"_s}};
    // Options are stored under the printer's id. The paper source is left out, which has to show
    // as the printer's own setting.
    view.settings.setJobOptions(office.id, {.copies = 3, .sides = u"two-sided-short-edge"_s});
    show(view);
    auto* copies = child<QSpinBox>(&page, u"job-copies"_s);
    auto* sides = child<QComboBox>(&page, u"job-sides"_s);
    auto* source = child<QComboBox>(&page, u"job-source"_s);
    ASSERT_TRUE(copies && sides && source);
    QStringList sideLabels;
    for (int i = 0; i < sides->count(); ++i)
        sideLabels << sides->itemText(i);
    EXPECT_EQ(sideLabels,
              (QStringList{u"Printer's own setting"_s, u"One-sided"_s, u"Two-sided (long edge)"_s,
                           u"Two-sided (short edge)"_s, u"x-vendor"_s}));
    EXPECT_EQ(copies->value(), 3);
    EXPECT_EQ(copies->maximum(), 5);
    EXPECT_EQ(sides->currentText(), u"Two-sided (short edge)"_s);
    EXPECT_EQ(source->currentText(), u"Printer's own setting"_s);
    // A spin box or combo box has no text that names it, so each needs an accessible name. The
    // casts give the list one element type.
    for (QWidget* control : {static_cast<QWidget*>(copies), static_cast<QWidget*>(sides),
                             static_cast<QWidget*>(source)})
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();

    QList<std::pair<QString, JobOptions>> sent;
    QObject::connect(&page, &HomePage::jobOptionsChanged,
                     [&](const QString& id, const JobOptions& o) {
                         sent.append({id, o});
                     });
    // Showing the same view again sends nothing.
    show(view);
    EXPECT_TRUE(sent.isEmpty());

    // Each change keeps the other options, the ones sent before it too while the settings
    // are still being saved (no new view in between).
    source->setFocus();
    // From the stored 3 copies and short edge, each step changes one value: the source becomes
    // "auto", copies go from 3 to 4, then the sides are cleared. The third message therefore still
    // has 4 copies and "auto" but no sides.
    QTest::keyClick(source, Qt::Key_Down); // the first source
    copies->setFocus();
    QTest::keyClick(copies, Qt::Key_Up);
    sides->setFocus();
    QTest::keyClick(sides, Qt::Key_Home); // back to the printer's own setting
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0], std::pair(office.id, JobOptions{.copies = 3,
                                                       .sides = u"two-sided-short-edge"_s,
                                                       .mediaSource = u"auto"_s}));
    EXPECT_EQ(sent[1], std::pair(office.id, JobOptions{.copies = 4,
                                                       .sides = u"two-sided-short-edge"_s,
                                                       .mediaSource = u"auto"_s}));
    EXPECT_EQ(sent[2], std::pair(office.id, JobOptions{.copies = 4, .mediaSource = u"auto"_s}));

    // Copies down to the bottom is the printer's own setting again.
    sent.clear();
    // Showing the stored options again drops the unsaved changes. Without this, the next message
    // would still carry "auto" and would lack the short edge.
    show(view);
    // Zero is the bottom of the range and stands for no choice: the message leaves copies out
    // instead of asking for 0 of them, and the field shows words in place of the number.
    copies->setValue(0);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].second, JobOptions{.sides = u"two-sided-short-edge"_s});
    EXPECT_EQ(copies->text(), u"Printer's own setting"_s);
}

TEST_F(HomePageTest, AJobOptionsFailureShowsUnderTheOptions) {
    HomeView view = withPrinter();
    view.jobChoices = JobChoices{.maxCopies = 5};
    show(view);
    EXPECT_FALSE(shows(&page, u"job-options-error"_s));
    // The page shows the message exactly as given, quotation marks included, and takes the line
    // away again once a view comes without it.
    view.jobOptionsError = u"The printer \"office\" does not offer these options"_s;
    show(view);
    ASSERT_TRUE(shows(&page, u"job-options-error"_s));
    EXPECT_EQ(child<QLabel>(&page, u"job-options-error"_s)->text(), *view.jobOptionsError);
    view.jobOptionsError.reset();
    show(view);
    EXPECT_FALSE(shows(&page, u"job-options-error"_s));
}

// Filling the list and moving its selection from code must not look like a choice by the user, or
// each new view would send its own setting back. The selection goes from office to front, then
// from index 1 to 0 as the list is reordered, and nothing may be reported.
TEST_F(HomePageTest, ShowingTheSameSelectionAgainReportsNothing) {
    int chosen = 0;
    QObject::connect(&page, &HomePage::printerChosen, [&] { ++chosen; });
    HomeView view = withPrinter();
    show(view);
    view.settings.printerId = front.id;
    show(view);
    view.printers = {front, office};
    show(view);
    EXPECT_EQ(chosen, 0);
    EXPECT_EQ(list()->currentIndex(), 0);
}

// --- a new view while the user is in the middle of something

TEST_F(HomePageTest, NewViewKeepsTheFocus) {
    // Qt reports a focus widget only while the application has an active window, so the test waits
    // for that before it relies on the focus.
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    HomeView view = withPrinter();
    show(view);
    QWidget* focused = stampSwitch();
    focused->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), focused);

    view.statusText = QStringLiteral("Checking…");
    view.events.prepend(printed(at("2026-03-05T09:59:00"), 1, QStringLiteral("+12125550123")));
    view.lastError = QStringLiteral("Could not reach Quorvel. Retrying.");
    // Without a printer the Printer card moves to the top while the page is visible, so the focus
    // has to survive the cards being rearranged and not just new texts.
    view.settings.printerId.reset(); // the cards change places too
    show(view);
    EXPECT_EQ(QApplication::focusWidget(), focused);
}

TEST_F(HomePageTest, NewViewKeepsTheScrollPosition) {
    // Low enough for the content to overflow. The check below makes sure there is room to scroll,
    // since a scroll bar cuts larger values down to its maximum and 150 would then mean nothing.
    page.resize(appearance::defaultWindowSize.width(), 360);
    HomeView view = withPrinter();
    show(view);
    QScrollBar* bar = child<QScrollArea>(&page, QStringLiteral("home-scroll"))->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 150);
    bar->setValue(150);
    view.statusText = QStringLiteral("Checking…");
    view.lastCheckedAt = at("2026-03-05T09:59:00");
    show(view);
    EXPECT_EQ(bar->value(), 150);
}

TEST_F(HomePageTest, OpenPrinterListStaysOpenWithTheUsersPick) {
    HomeView view = withPrinter();
    show(view);
    list()->showPopup();
    ASSERT_TRUE(list()->view()->isVisible());
    // The user moves to the second entry but has not picked it yet.
    list()->view()->setCurrentIndex(list()->model()->index(1, 0));

    view.events.prepend(printed(at("2026-03-05T09:59:00"), 1, QStringLiteral("+12125550123")));
    view.statusText = QStringLiteral("Checking…");
    show(view);
    EXPECT_TRUE(list()->view()->isVisible());
    EXPECT_EQ(list()->view()->currentIndex().row(), 1);

    // Even a new printer list keeps the entry pointed at, by printer.
    view.printers = {PrinterInfo{QStringLiteral("new"), QStringLiteral("New one"), false}, office,
                     front};
    show(view);
    EXPECT_EQ(list()->view()->currentIndex().row(), 2);

    int chosen = 0;
    // Counts choices of front alone, so a report naming another printer would leave the count at
    // 0.
    QObject::connect(&page, &HomePage::printerChosen,
                     [&](const PrinterInfo& p) { chosen += p.id == front.id; });
    // Return in the popup turns the highlighted entry into a real choice, which shows that the
    // kept highlight is also what gets picked.
    QTest::keyClick(list()->view(), Qt::Key_Return);
    EXPECT_EQ(chosen, 1);
}

} // namespace
} // namespace quorvel
