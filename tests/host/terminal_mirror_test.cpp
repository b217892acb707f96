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
    QStringList lines;
    std::function<void(const QString&)> writeLine() {
        return [this](const QString& line) { lines << line; };
    }
    std::function<Instant()> now() {
        return [this] { return clock->now(); };
    }
    Instant started = clock->now();
    // An event `minutesLater` after the mirror started (before it when negative).
    PrintEvent printed(int minutesLater, const char* from) {
        PrintEvent event;
        event.time = started + std::chrono::minutes(minutesLater);
        event.kind = PrintEventKind::printed;
        event.pages = 2;
        event.fromNumber = text(from);
        return event;
    }
};

} // namespace

TEST_F(TerminalMirrorTest, WritesEachChangeOnceAndNewEventsOldestFirst) {
    create();
    TerminalMirror mirror(controller.get(), writeLine(), now());
    EXPECT_EQ(lines, QStringList{text("Status: Starting…")});

    lines.clear();
    controller->ready = true;
    controller->signedIn = true;
    controller->statusText = text("✅ Connected");
    clock->advance(5min);
    controller->events = {printed(2, "+12125550147"), printed(1, "+16175550106")};
    Q_EMIT controller->changed();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], text("Status: ✅ Connected"));
    EXPECT_EQ(lines[1], text("Signed in"));
    EXPECT_EQ(lines[2], describeEvent(controller->events[1], clock->now()));
    EXPECT_EQ(lines[3], describeEvent(controller->events[0], clock->now()));
    EXPECT_TRUE(lines[2].contains(text("(617) 555-0106"))) << lines[2].toStdString();

    // Nothing changed: nothing written. One more event: only it.
    lines.clear();
    Q_EMIT controller->changed();
    EXPECT_TRUE(lines.isEmpty());
    controller->events.prepend(printed(3, "+13125550100"));
    Q_EMIT controller->changed();
    EXPECT_EQ(lines, QStringList{describeEvent(controller->events[0], clock->now())});

    lines.clear();
    controller->signInPhase = SignInPhase::failed;
    controller->signInError = text("The browser could not be opened.");
    controller->lastError = text("Could not reach Quorvel. Retrying.");
    Q_EMIT controller->changed();
    EXPECT_EQ(lines, (QStringList{text("Sign-in failed: The browser could not be opened."),
                                  text("Error: Could not reach Quorvel. Retrying.")}));
}

// After a restart the log comes back from the print ledger: what was printed before is not
// printed news.
TEST_F(TerminalMirrorTest, EventsFromBeforeTheStartAreMarkedAsEarlier) {
    create();
    TerminalMirror mirror(controller.get(), writeLine(), now());
    lines.clear();
    controller->events = {printed(1, "+12125550147"), printed(-30, "+16175550106")};
    Q_EMIT controller->changed();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], text("Earlier: ") + describeEvent(controller->events[1], clock->now()));
    EXPECT_EQ(lines[1], describeEvent(controller->events[0], clock->now()));
}

TEST_F(TerminalMirrorTest, ChoosesTheNamedPrinterOnceReadyWhenNoneIsChosen) {
    start();
    ASSERT_FALSE(controller->settings.printerId);
    PrinterPreselection preselection(controller.get(), text(kOffice), writeLine());
    settle(50ms);
    EXPECT_EQ(controller->settings.printerId, std::optional<QString>(text(kOffice)));
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(TerminalMirrorTest, LeavesAChosenPrinterAloneAndSaysWhenTheNamedOneIsMissing) {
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
        if (c.chosenBefore) printerChosen();
        start();
        lines.clear();
        PrinterPreselection preselection(controller.get(), text(c.named), writeLine());
        settle(50ms);
        EXPECT_EQ(controller->settings.printerId, c.chosenAfter);
        EXPECT_EQ(lines.size(), c.messages);
        controller.reset();
        QDir(dataDir()).removeRecursively();
    }
}
