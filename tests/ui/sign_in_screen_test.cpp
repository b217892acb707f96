/*
 * Drives a sign-in screen through its phases and checks what a user would see and do: texts,
 * colours, layout, button signals, the link to copy and keyboard focus. Each test starts with a
 * new screen, already shown, hands it a SignInView through show(), and reads the result back from
 * the widget tree by object name. Since show() also runs pending events, positions can be read
 * straight after it, while a test that resizes the screen has to run them itself. column() turns
 * the layout into lines, so one comparison covers wording, order and which buttons share a row.
 */
#include "screen_helpers.h"
#include "ui/sign_in_screen.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace Qt::StringLiterals;
using test::child;
using test::shows;
using test::visibleTexts;

const QString expired = u"Your sign-in expired — sign in again to keep printing."_s;

class SignInScreenTest : public testing::Test {
protected:
    void SetUp() override {
        test::dressAsWindow(screen);
        screen.show();
    }

    void show(const SignInView& view) {
        screen.setView(view);
        // Qt posts layout work as events; without this, positions would still be those of the
        // previous view.
        QApplication::processEvents();
    }

    // The visible texts of the column, top to bottom, buttons as [label].
    QStringList column() const {
        const QWidget* col = child(&screen, u"signin-column"_s);
        // A null name matches children of every name at any depth, so containers come along too;
        // whatever is neither a label nor a push button adds no line below.
        QList<QWidget*> widgets = test::visibleInOrder<QWidget>(col, QString());
        QStringList lines;
        // Far enough above the column that the first button opens a line of its own, so
        // lines.last() is never called on an empty list.
        int lastButtonRow = -100;
        for (const QWidget* w : widgets) {
            if (const auto* label = qobject_cast<const QLabel*>(w)) {
                if (!label->text().isEmpty()) lines << label->text();
            } else if (const auto* button = qobject_cast<const QPushButton*>(w)) {
                // Middles are compared so that buttons of different heights still count as one
                // row. Middles at 200 and 201 give "[Open browser again] [Cancel]"; a next one at
                // 240 starts a new line.
                const int middle = button->mapTo(col, QPoint(0, button->height() / 2)).y();
                // Buttons side by side share one line.
                if (std::abs(middle - lastButtonRow) <= 2)
                    lines.last() += u" ["_s + button->text() + u']';
                else
                    lines << u'[' + button->text() + u']';
                lastButtonRow = middle;
            }
        }
        return lines;
    }

    QColor colour(const QString& name) const {
        // WindowText is the palette role a label draws its text with.
        return child<QWidget>(&screen, name)->palette().color(QPalette::WindowText);
    }

    SignInScreen screen;
};

TEST_F(SignInScreenTest, EachPhaseWithAndWithoutTheNotice) {
    struct Case {
        SignInPhase phase;
        std::optional<QString> error;
        QStringList lines; // below the logo and the notice
    };
    const Case cases[] = {
        {SignInPhase::idle,
         {},
         {u"Quorvel Connect"_s,
          u"Prints the faxes you receive. Sign in opens your browser; Quorvel Connect asks only "
          u"to read the faxes you receive."_s,
          u"[Sign in]"_s}},
        {SignInPhase::waiting,
         {},
         {u"Continue in your browser…"_s,
          u"Sign in to Quorvel in the browser window that opened. Quorvel Connect comes back by "
          u"itself."_s,
          u"[Open browser again] [Cancel]"_s}},
        {SignInPhase::failed,
         u"The browser could not be opened."_s,
         {u"Sign-in did not finish"_s, u"The browser could not be opened."_s, u"[Try again]"_s}},
        {SignInPhase::failed,
         {},
         {u"Sign-in did not finish"_s, u"Something went wrong."_s, u"[Try again]"_s}},
    };
    // Four cases, each without and with the notice, make eight views. They follow one another on
    // the same screen, so leftovers of an earlier phase would show up too.
    for (const Case& c : cases)
        for (const bool notice : {false, true}) {
            SCOPED_TRACE(testing::Message() << int(c.phase) << " notice " << notice);
            show({notice ? std::optional(expired) : std::nullopt, c.phase, c.error, {}});
            QStringList expected = c.lines;
            // The notice goes on top in any phase and leaves the lines below it unchanged.
            if (notice) expected.prepend(expired);
            EXPECT_EQ(column(), expected);
            EXPECT_TRUE(shows(&screen, u"signin-logo"_s));
            EXPECT_EQ(shows(&screen, u"signin-notice"_s), notice);
            EXPECT_EQ(shows(&screen, u"signin-waiting"_s), c.phase == SignInPhase::waiting);
            EXPECT_EQ(shows(&screen, u"signin-progress"_s), c.phase == SignInPhase::waiting);
            EXPECT_EQ(shows(&screen, u"signin-error"_s), c.phase == SignInPhase::failed);
        }
}

TEST_F(SignInScreenTest, ColoursThatCarryMeaning) {
    show({expired, SignInPhase::failed, u"Sign-in failed: timeout"_s, {}});
    // The expected colour comes from the screen's own palette, so the check does not depend on a
    // light or dark look.
    EXPECT_EQ(colour(u"signin-notice"_s),
              appearance::statusColour(StatusTone::attention, screen.palette()));
    EXPECT_GE(child<QLabel>(&screen, u"signin-notice"_s)->font().weight(), QFont::DemiBold);
    EXPECT_EQ(colour(u"signin-error"_s),
              appearance::statusColour(StatusTone::error, screen.palette()));
    show({{}, SignInPhase::waiting, {}, {}});
    // fromRgba keeps the alpha part, which the QColor constructor taking the same number would
    // ignore.
    EXPECT_EQ(child<BusyIndicator>(&screen, u"signin-progress"_s)->colour(),
              QColor::fromRgba(theme::brand));
    EXPECT_EQ(colour(u"signin-waiting-text"_s),
              appearance::roleColour(appearance::TextRole::secondary, screen.palette()));
}

TEST_F(SignInScreenTest, ColumnIsCentredAndAtMost360Wide) {
    show({expired, SignInPhase::idle, {}, {}});
    for (const int width : {900, 520, 300}) {
        SCOPED_TRACE(width);
        screen.resize(width, 600);
        QApplication::processEvents();
        const QWidget* col = child(&screen, u"signin-column"_s);
        EXPECT_LE(col->width(), SignInScreen::columnWidth);
        const QPoint left = col->mapTo(&screen, QPoint());
        // Uses the width the screen really has, since a minimum size may keep it from shrinking to
        // the one asked for.
        const int right = screen.width() - (left.x() + col->width());
        // An odd remainder cannot be halved: 161 spare pixels split into 80 and 81.
        EXPECT_NEAR(left.x(), right, 1);
        // Nothing inside sticks out of the column.
        for (const QWidget* w : test::visibleInOrder<QWidget>(col, QString()))
            EXPECT_LE(w->mapTo(col, QPoint(w->width(), 0)).x(), col->width())
                << w->objectName().toStdString();
    }
}

TEST_F(SignInScreenTest, NarrowWindowWrapsTheWaitingButtons) {
    show({{}, SignInPhase::waiting, {}, {}});
    const auto* again = child<QPushButton>(&screen, u"open-browser-again"_s);
    const auto* cancel = child<QPushButton>(&screen, u"cancel-sign-in"_s);
    screen.resize(520, 600);
    QApplication::processEvents();
    const auto middle = [](const QWidget* w) { return w->y() + w->height() / 2; };
    EXPECT_NEAR(middle(again), middle(cancel), 1);
    // Built from the real button widths, so it follows font and style. Buttons of 160 and 120 give
    // 160 + 60 + 48 = 268, less than the 280 they need side by side.
    screen.resize(again->width() + cancel->width() / 2 + 48, 600);
    QApplication::processEvents();
    EXPECT_GT(cancel->y(), again->y());
    // Each row centred.
    const QWidget* row = child(&screen, u"signin-waiting-buttons"_s);
    // The gap left of the first button must equal the gap to its right, which holds only if it is
    // alone and centred in its row.
    EXPECT_NEAR(again->x(), row->width() - again->x() - again->width(), 1);
}

TEST_F(SignInScreenTest, EachButtonReportsItsPress) {
    // One list for all signals, so the final comparison catches a missing, doubled or misplaced
    // one.
    QStringList pressed;
    QObject::connect(&screen, &SignInScreen::signInRequested, [&] { pressed << u"signIn"_s; });
    QObject::connect(&screen, &SignInScreen::reopenBrowserRequested,
                     [&] { pressed << u"reopenBrowser"_s; });
    QObject::connect(&screen, &SignInScreen::cancelRequested, [&] { pressed << u"cancel"_s; });
    const auto click = [&](const QString& name) {
        QPushButton* button = child<QPushButton>(&screen, name);
        // ASSERT leaves only this lambda, not the test; a skipped press then also shows as a gap
        // in the list.
        ASSERT_TRUE(button->isVisibleTo(&screen)) << name.toStdString();
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    };
    show({{}, SignInPhase::idle, {}, {}});
    click(u"sign-in"_s);
    show({{}, SignInPhase::waiting, {}, {}});
    click(u"open-browser-again"_s);
    click(u"cancel-sign-in"_s);
    show({{}, SignInPhase::failed, {}, {}});
    // Trying again raises the same signal as the first sign-in, hence the second "signIn" at the
    // end.
    click(u"try-again"_s);
    EXPECT_EQ(pressed, (QStringList{u"signIn"_s, u"reopenBrowser"_s, u"cancel"_s, u"signIn"_s}));
}

// The browser could not be opened: the link, to open by hand, selectable and copied whole.
TEST_F(SignInScreenTest, LinkToCopyWhenTheBrowserCouldNotBeOpened) {
    // The escapes matter: a decoded %2B would become a plus sign and change the state value.
    const QUrl link(u"http://127.0.0.1:8123/authorize?client_id=abc&state=x%2By&redirect_uri="
                    u"http%3A%2F%2F127.0.0.1%3A4711%2Fcallback"_s);
    show({{}, SignInPhase::waiting, {}, {}});
    EXPECT_FALSE(shows(&screen, u"signin-link"_s));
    EXPECT_FALSE(shows(&screen, u"copy-signin-link"_s));

    show({{}, SignInPhase::waiting, {}, link});
    ASSERT_TRUE(shows(&screen, u"signin-link"_s));
    auto* field = child<QLineEdit>(&screen, u"signin-link"_s);
    EXPECT_EQ(QUrl(field->text()), link);
    EXPECT_TRUE(field->isReadOnly());
    // Focus policies are bit masks, so this also accepts StrongFocus, which adds focus by click.
    EXPECT_EQ(field->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    // The link sentence replaces the usual waiting text and stands below the buttons. The field
    // itself is a line edit, so it has no line here.
    EXPECT_EQ(column(),
              (QStringList{u"Continue in your browser…"_s, u"[Open browser again] [Cancel]"_s,
                           u"The browser could not be opened. Open this link in a browser on "
                           u"this computer to sign in:"_s,
                           u"[Copy link]"_s}));

    // Emptied first, so that text left from before cannot pass for the copied link.
    QApplication::clipboard()->clear();
    QTest::mouseClick(child<QPushButton>(&screen, u"copy-signin-link"_s), Qt::LeftButton);
    EXPECT_EQ(QUrl(QApplication::clipboard()->text()), link);
    test::saveScreenshot(screen, u"sign-in-link"_s);

    // Another phase: the link has no use any more.
    show({{}, SignInPhase::idle, {}, {}});
    EXPECT_FALSE(shows(&screen, u"signin-link"_s));
}

TEST_F(SignInScreenTest, SameViewAgainKeepsTheFocus) {
    // A widget holds the application's focus only while its window is active, so the test stops
    // here if activation fails.
    screen.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
    show({{}, SignInPhase::waiting, {}, {}});
    QWidget* cancel = child(&screen, u"cancel-sign-in"_s);
    cancel->setFocus();
    // Adds the notice first, then repeats the identical view; hiding or recreating the button in
    // either step would lose its focus.
    show({expired, SignInPhase::waiting, {}, {}});
    show({expired, SignInPhase::waiting, {}, {}});
    EXPECT_EQ(QApplication::focusWidget(), cancel);
}

} // namespace
} // namespace quorvel
