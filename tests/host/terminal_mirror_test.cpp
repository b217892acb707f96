/*
 * Checks the lines written to a terminal as the controller's state changes, and the choice of a
 * printer given at start. Most tests set the controller's fields directly, emit changed() and
 * compare the captured lines, with no real sign-in or printing involved. The mirror remembers what
 * it has written, so emitting changed() again without a change must add nothing. Tests that need
 * the controller's own startup use start() and settle() instead of create().
 */
#include "../app_controller/controller_fixture.h"
#include "terminal_mirror.h"
#include "ui/event_text.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

class TerminalMirrorTest : public ControllerTest {
protected:
    // Filled through writeLine(), and cleared by tests between steps so that a comparison covers
    // just the latest change.
    QStringList lines;
    std::function<void(const QString&)> writeLine() {
        return [this](const QString& line) { lines << line; };
    }
    // Gives the mirror the fixture's clock, so clock->advance() moves its idea of the present as
    // well.
    std::function<Instant()> now() {
        return [this] { return clock->now(); };
    }
    // Read once when the fixture is built and not moved by later clock changes. Tests create the
    // mirror before they advance the clock, so a positive offset in printed() means after its
    // start.
    Instant started = clock->now();
    // An event `minutesLater` after the mirror started (before it when negative).
    PrintEvent printed(int minutesLater, const char* from) {
        // Fax id, job id and printer are left as they are by default; tests that care set them.
        // With 2 pages and "+12125550147" the line becomes "Printed 2 pages · From +1 (212)
        // 555-0147".
        PrintEvent event;
        event.time = started + std::chrono::minutes(minutesLater);
        event.kind = PrintEventKind::printed;
        event.pages = 2;
        event.fromNumber = text(from);
        return event;
    }
};

} // namespace

// The writer stamps each line with the date and time: an event written as it happens says its
// time no second time.
TEST_F(TerminalMirrorTest, WritesEachChangeOnceAndNewEventsOldestFirst) {
    create();
    TerminalMirror mirror(controller.get(), writeLine(), now());
    // The constructor already writes the current status, before any changed().
    EXPECT_EQ(lines, QStringList{text("Status: Starting…")});

    lines.clear();
    controller->ready = true;
    controller->signedIn = true;
    controller->statusText = text("✅ Connected");
    clock->advance(5min);
    // The controller's list has the newest event first, while the terminal gets the oldest first:
    // the print at minute 1 is written before the one at minute 2. One changed() carries several
    // changes here, and status and sign-in come before the prints.
    controller->events = {printed(2, "+12125550147"), printed(1, "+16175550106")};
    Q_EMIT controller->changed();
    EXPECT_EQ(lines, (QStringList{text("Status: ✅ Connected"), text("Signed in"),
                                  text("Printed 2 pages · From +1 (617) 555-0106"),
                                  text("Printed 2 pages · From +1 (212) 555-0147")}));

    // Nothing changed: nothing written. One more event: only it.
    lines.clear();
    Q_EMIT controller->changed();
    EXPECT_TRUE(lines.isEmpty());
    // New events go to the front of the list, so the mirror has to find what is new there and not
    // at the end.
    controller->events.prepend(printed(3, "+13125550100"));
    Q_EMIT controller->changed();
    EXPECT_EQ(lines, QStringList{text("Printed 2 pages · From +1 (312) 555-0100")});

    lines.clear();
    // A failed sign-in and the last error are reported as separate lines, each with its own label
    // in front of the controller's unaltered text.
    controller->signInPhase = SignInPhase::failed;
    controller->signInError = text("Sign-in failed: timeout");
    controller->lastError = text("Could not reach Quorvel. Retrying.");
    Q_EMIT controller->changed();
    EXPECT_EQ(lines, (QStringList{text("Sign-in failed: Sign-in failed: timeout"),
                                  text("Error: Could not reach Quorvel. Retrying.")}));
}

TEST_F(TerminalMirrorTest, SaysOnceWhenFaxesPrintWithoutTheFooterAndWhenTheyNoLongerDo) {
    create();
    TerminalMirror mirror(controller.get(), writeLine(), now());
    lines.clear();
    controller->stamperProblem =
        text("faxes print without the footer: /usr/bin/quorvel-stamper is missing");
    Q_EMIT controller->changed();
    // The second emission carries the same problem and must stay silent; the same is done after
    // the reset. Two transitions, set and cleared, give two lines from four emissions.
    Q_EMIT controller->changed();
    controller->stamperProblem.reset();
    Q_EMIT controller->changed();
    Q_EMIT controller->changed();
    EXPECT_EQ(lines, (QStringList{text("Warning: faxes print without the footer: "
                                       "/usr/bin/quorvel-stamper is missing"),
                                  text("Faxes print with the footer again")}));
}

// After a restart the log comes back from the print ledger: what was printed before is not
// printed news, and its own time is what matters.
TEST_F(TerminalMirrorTest, EventsFromBeforeTheStartAreMarkedAsEarlierWithTheirTime) {
    create();
    TerminalMirror mirror(controller.get(), writeLine(), now());
    lines.clear();
    // The print at minute -30 is older than the mirror, so it gets the "Earlier: " mark and its
    // time. The one at minute 1 is written as it happens and has neither.
    controller->events = {printed(1, "+12125550147"), printed(-30, "+16175550106")};
    Q_EMIT controller->changed();
    // ASSERT, because the lines are indexed below. The older event is events[1] but lines[0], as
    // the order is turned round.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], text("Earlier: ") + historyTime(controller->events[1].time, clock->now()) +
                            text("  Printed 2 pages · From +1 (617) 555-0106"));
    EXPECT_EQ(lines[1], text("Printed 2 pages · From +1 (212) 555-0147"));
}

// A sign-out empties the log and a sign-in brings the latest prints back from the ledger (with
// the ledger's time and fewer details): in a journal that must not read as printing again.
TEST_F(TerminalMirrorTest, TheLogBroughtBackBySigningInAgainIsNotWrittenAgain) {
    create();
    TerminalMirror mirror(controller.get(), writeLine(), now());
    clock->advance(5min);
    // Written once as live news; the lines are then cleared, so whatever appears later is a
    // repetition.
    PrintEvent live = printed(2, "+16175550106");
    live.faxId = text("f1");
    live.jobId = 17;
    controller->events = {live};
    Q_EMIT controller->changed();
    lines.clear();

    // An emptied log must not make the mirror forget which prints it has already written.
    controller->events.clear();
    Q_EMIT controller->changed();
    // Same print as the live one, but 1 ms earlier and without the job id, so comparing times or
    // whole events would take it for a new one. The fax id is what they share. At nearly minute 2
    // it is still later than the mirror's start, so the "Earlier" rule does not come into play.
    PrintEvent fromLedger = printed(2, "+16175550106");
    fromLedger.time -= 1ms;
    fromLedger.faxId = live.faxId;
    controller->events = {fromLedger};
    Q_EMIT controller->changed();
    EXPECT_TRUE(lines.isEmpty()) << lines.join(u'\n').toStdString();

    // Recognising old prints must not silence new ones: this one has another time and number and
    // is written.
    controller->events.prepend(printed(3, "+12125550147"));
    Q_EMIT controller->changed();
    EXPECT_EQ(lines, QStringList{text("Printed 2 pages · From +1 (212) 555-0147")});
}

TEST_F(TerminalMirrorTest, SaysTheAccountOnceKnownThePrinterOfEachPrintAndTheSignInLink) {
    create();
    controller->ready = true;
    // The list supplies the display names for the prints further down.
    controller->printers = {PrinterInfo{text(kOffice), text("Office LaserJet"), true}};
    TerminalMirror mirror(controller.get(), writeLine(), now());
    lines.clear();

    // The sign-in cannot open a browser: the link goes to the terminal.
    controller->signInPhase = SignInPhase::waiting;
    // The link must be written with its escapes intact: if "%2B" were shown decoded as "+", the
    // opened link would carry a different state value.
    controller->signInLink = QUrl(text("http://127.0.0.1:9/authorize?state=a%2Bb"));
    Q_EMIT controller->changed();
    EXPECT_EQ(lines.last(), text("The browser could not be opened. To sign in, open this link in "
                                 "a browser on this computer: "
                                 "http://127.0.0.1:9/authorize?state=a%2Bb"));

    // The account's address comes after the sign-in, with the receiving numbers.
    lines.clear();
    controller->signInLink.reset();
    controller->signInPhase = SignInPhase::idle;
    controller->signedIn = true;
    Q_EMIT controller->changed();
    // The address arrives in a later change than the sign-in, so it gets a line of its own, and
    // the further emission does not repeat it.
    controller->accountEmail = text("front@example.com");
    Q_EMIT controller->changed();
    Q_EMIT controller->changed();
    EXPECT_EQ(lines, (QStringList{text("Signed in"), text("Signed in as front@example.com")}));

    // The system's default printer, taken for the user; then a print on it and on a queue
    // that is gone from the list.
    lines.clear();
    controller->settings.printerId = text(kOffice);
    controller->settings.printerName = text("Office LaserJet");
    controller->printerNotice = text("Printing on Office LaserJet, this computer's default "
                                     "printer. You can choose another.");
    Q_EMIT controller->changed();
    // A queue in the list is shown by its display name, "Office LaserJet". One that is no longer
    // there has no name to look up, so its id, "Old_Queue", is shown instead.
    PrintEvent onOffice = printed(1, "+16175550106");
    onOffice.printerId = text(kOffice);
    PrintEvent onGone = printed(2, "+16175550106");
    onGone.printerId = text("Old_Queue");
    controller->events = {onGone, onOffice};
    Q_EMIT controller->changed();
    EXPECT_EQ(lines, (QStringList{text("Printer: Office LaserJet"),
                                  text("Printing on Office LaserJet, this computer's default "
                                       "printer. You can choose another."),
                                  text("Printed 2 pages · From +1 (617) 555-0106 · on Office "
                                       "LaserJet"),
                                  text("Printed 2 pages · From +1 (617) 555-0106 · on "
                                       "Old_Queue")}));
}

TEST_F(TerminalMirrorTest, ChoosesTheNamedPrinterOnceReadyWhenNoneIsChosen) {
    start();
    // The test means something only if startup itself has chosen no printer.
    ASSERT_FALSE(controller->settings.printerId);
    PrinterPreselection preselection(controller.get(), text(kOffice), writeLine());
    // The choice is made once the controller is ready, so the event loop needs time to run before
    // the result is checked.
    settle(50ms);
    EXPECT_EQ(controller->settings.printerId, std::optional<QString>(text(kOffice)));
    // No mirror exists in this test, so `lines` holds just what the preselection writes; a
    // successful choice is not announced by it.
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(TerminalMirrorTest, LeavesAChosenPrinterAloneAndSaysWhenTheNamedOneIsMissing) {
    // With a printer already chosen, the named one is ignored, and its absence is not worth a
    // message. With none chosen, a missing name leaves the choice empty and gives one message.
    struct Case {
        bool chosenBefore;
        const char* named;
        std::optional<QString> chosenAfter;
        qsizetype messages;
    };
    const Case cases[] = {
        {true, "Front_Desk", text(kOffice), 0},
        {false, "Front_Desk", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        // Done before start(), so the controller comes up with the choice already made.
        if (c.chosenBefore) printerChosen();
        start();
        lines.clear();
        PrinterPreselection preselection(controller.get(), text(c.named), writeLine());
        settle(50ms);
        EXPECT_EQ(controller->settings.printerId, c.chosenAfter);
        EXPECT_EQ(lines.size(), c.messages);
        // The preselection lives until the end of the loop body, so it outlasts the controller
        // here and its destructor must not use it.
        controller.reset();
        // Clears what the first case stored, or its chosen printer would still be there in the
        // second.
        QDir(dataDir()).removeRecursively();
    }
}

// Headless without --printer: signed in, nothing chosen and no default to take, the terminal
// says how to choose one, once.
TEST_F(TerminalMirrorTest, WithoutANamedPrinterSaysHowToChooseOneWhenThereIsNoDefault) {
    struct Case {
        const char* name;
        QList<PrinterInfo> printers;
        bool chosen;
        QStringList said;
    };
    // The ids and display names differ on purpose: the message has to list "Front_Desk", which is
    // what --printer accepts, and not "Front desk". The last field marks the system's default
    // printer.
    const PrinterInfo office{text(kOffice), text("Office"), false};
    const PrinterInfo front{text("Front_Desk"), text("Front desk"), false};
    const PrinterInfo frontDefault{text("Front_Desk"), text("Front desk"), true};
    const Case cases[] = {
        {"printers, no default",
         {office, front},
         false,
         {text("No printer is chosen and this computer has no default printer. Start again "
               "with --printer QUEUE (installed: Office, Front_Desk), or make one the "
               "default with: lpoptions -d QUEUE")}},
        {"no printers",
         {},
         false,
         {text("No printer is chosen and this computer has no default printer. Start again "
               "with --printer QUEUE (no printer is installed yet), or make one the default "
               "with: lpoptions -d QUEUE")}},
        {"a default the controller takes", {office, frontDefault}, false, {}},
        {"a printer chosen", {office, front}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create();
        // create() leaves the state to the test: the advice is due only when ready and signed in,
        // and changed() has to be emitted by hand after the preselection exists.
        controller->ready = true;
        controller->signedIn = true;
        controller->printers = c.printers;
        // Either a choice already made or a default in the list is enough to keep the terminal
        // quiet.
        if (c.chosen) controller->settings.printerId = text(kOffice);
        lines.clear();
        PrinterPreselection preselection(controller.get(), std::nullopt, writeLine());
        Q_EMIT controller->changed();
        EXPECT_EQ(lines, c.said);
        controller.reset();
    }
}
