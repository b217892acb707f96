// The road of a received fax through the controller, the real inbox client and the fake
// service: seeding, printing once, relisting, and the failures the auto printer records.
#include "api/user_agent_client.h"
#include "controller_fixture.h"

#include <QUrlQuery>

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// These tests drive the controller through start() and tick() against a fake service, printer,
// stamper, clock and timers, then compare what three places hold: the ledger on disk, the
// controller's events and the printer's jobs. SetUp signs in and chooses the printer before the
// controller starts, and tests about later faxes call seeded() first, because whatever the first
// poll finds is recorded as seen and not printed. A fax added after that counts as new on the next
// tick. Events are kept newest first, so events[0] is the outcome of the latest step. Time moves
// by setting the fake clock, which is how a day of retries runs without waiting.
class PrintingTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        signedInAs();
        printerChosen();
    }

    // A session whose first poll has seeded the inbox with one old fax.
    void seeded() {
        // Added before start(), so the first poll already finds it; added after tick(), it would
        // count as new and print.
        addFax(u"old"_s, 3600s);
        start();
        tick();
        // A failed ASSERT returns from this helper only; the calling test goes on, so its later
        // failures may stem from here.
        ASSERT_EQ(stateOnDisk(u"old"_s), LedgerState::seen);
        ASSERT_TRUE(printer->jobs.isEmpty());
    }

    // A fax the service lists but has not stored yet.
    void addUnstoredFax(const QString& id) {
        auto record = FakeQuorvelService::fax(id, receivedAgo(60s));
        // Without this key the download has to be tried again, even though the fake service is
        // handed the PDF.
        record.erase("s3Key");
        service.addFax(record, pdfOf(id));
    }

    // Gives the limits in the order of the requests. A listing sent without a limit would appear
    // as 0, because toInt() yields 0 for an empty string.
    QList<int> listingLimits() const {
        QList<int> limits;
        for (const auto& request : service.requestsTo("/v1/inbox"))
            limits << request.query.queryItemValue(u"limit"_s).toInt();
        return limits;
    }
};

TEST_F(PrintingTest, TheFirstPollListsWith500SeedsEveryFaxAndPrintsNothing) {
    addFax(u"a"_s, 7200s);
    addFax(u"b"_s, 3600s);
    addFax(u"c"_s, 60s);
    start();
    tick();

    // One listing in all: the first poll asks for 500 straight away instead of trying 50 first.
    EXPECT_EQ(listingLimits(), QList<int>{500});
    for (const auto id : {u"a"_s, u"b"_s, u"c"_s})
        EXPECT_EQ(stateOnDisk(id), LedgerState::seen) << id.toStdString();
    ASSERT_EQ(eventKinds(), QList<PrintEventKind>{PrintEventKind::seeded});
    // The three faxes share a single event that carries their count, not one event each.
    EXPECT_EQ(controller->events[0].count, 3);
    EXPECT_EQ(controller->events[0].seedReason, SeedReason::firstRun);
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_EQ(controller->lastCheckedAt, clock->now());
    EXPECT_EQ(controller->lastError, std::nullopt);
    EXPECT_EQ(timers->pendingDelay(), 30s);
}

TEST_F(PrintingTest, AFaxThatArrivesLaterPrintsOnceStampedUnderTheJobName) {
    seeded();
    addFax(u"new"_s, 30s);
    // Only growth is checked below, so notifications raised while seeding do not matter.
    const int before = notifications;
    tick();

    ASSERT_EQ(printer->jobs.size(), 1);
    const auto& job = printer->jobs.first();
    EXPECT_EQ(job.printerId, u"Office"_s);
    EXPECT_EQ(job.jobName, u"Quorvel received fax"_s);
    // The job carries the stamper's output, not the bytes as downloaded.
    EXPECT_EQ(job.pdf, FakePageStamper::stamped(pdfOf(u"new"_s)));
    ASSERT_EQ(stamper->calls.size(), 1);
    EXPECT_EQ(stamper->calls[0].pageCount, 1);
    EXPECT_EQ(stamper->calls[0].fromNumber, u"+15550001111"_s);
    EXPECT_TRUE(stamper->calls[0].receivedAt.has_value());

    ASSERT_FALSE(controller->events.isEmpty());
    const PrintEvent& printed = controller->events.first();
    EXPECT_EQ(printed.kind, PrintEventKind::printed);
    EXPECT_EQ(printed.pages, 1);
    EXPECT_EQ(printed.fromNumber, u"+15550001111"_s);
    EXPECT_GT(notifications, before);
    EXPECT_EQ(stateOnDisk(u"new"_s), LedgerState::printed);

    // The service still lists the fax, so only its ledger state keeps these two polls, one at once
    // and one ten minutes later, from printing it again.
    tick();
    clock->advance(10min);
    tick();
    EXPECT_EQ(printedFaxes(), QStringList{u"new"_s});
}

TEST_F(PrintingTest, AListingOf50WithNothingKnownIsRepeatedWith500) {
    seeded();
    // n0 is 100 seconds old and n49 is 51, so all fifty are newer than the hour-old seeded fax.
    // They fill a listing of 50, which then holds no fax the ledger knows, and the controller must
    // look further back.
    for (int i = 0; i < 50; ++i)
        addFax(u"n%1"_s.arg(i), std::chrono::seconds(100 - i));
    // Drops the seeding poll's own listing of 500, which would otherwise come first in
    // listingLimits().
    service.clearRecords();
    tick();
    EXPECT_EQ(listingLimits(), (QList<int>{50, 500}));
    EXPECT_EQ(printer->jobs.size(), 50);
    // Oldest first.
    EXPECT_EQ(printedFaxes().first(), u"n0"_s);
    EXPECT_EQ(printedFaxes().last(), u"n49"_s);
}

TEST_F(PrintingTest, AFaxTheServiceNoLongerHasIsGoneSilently) {
    seeded();
    addFax(u"gone"_s);
    service.script("/v1/inbox/gone",
                   Scripted{.status = 404, .body = R"({"error":"Fax not found"})"});
    // The whole list is copied, so a changed event would show up as well as an added one.
    const auto eventsBefore = controller->events;
    tick();
    EXPECT_EQ(stateOnDisk(u"gone"_s), LedgerState::gone);
    EXPECT_EQ(controller->events, eventsBefore);
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_EQ(controller->lastError, std::nullopt);
}

TEST_F(PrintingTest, AFaxNotStoredYetIsRetriedWithBackOffAndGivenUpAfter24Hours) {
    seeded();
    const Instant start = clock->now();
    addUnstoredFax(u"late"_s);
    const auto eventsBefore = controller->events;
    tick();
    auto entry = entryOnDisk(u"late"_s);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->state, LedgerState::retry);
    EXPECT_EQ(entry->nextAttemptAt, clock->now() + 30s);
    EXPECT_EQ(controller->events, eventsBefore) << "a retry is silent";
    EXPECT_EQ(controller->lastError, std::nullopt);

    int ticks = 0;
    // Each round jumps to exactly the time the ledger names, so the test needs no copy of the
    // back-off steps. The bound of 200 ends the loop if the fax is never given up, and the state
    // check below then fails.
    while (entry && entry->state == LedgerState::retry && ticks < 200) {
        clock->set(*entry->nextAttemptAt);
        tick();
        entry = entryOnDisk(u"late"_s);
        ++ticks;
    }
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->state, LedgerState::gaveUp);
    // Counted from the first attempt, not from the receipt a minute earlier. Giving up happens on
    // an attempt, so it may overshoot 24 hours by part of the last wait; the test allows less than
    // one hour.
    EXPECT_GE(clock->now() - start, 24h);
    EXPECT_LT(clock->now() - start, 25h);
    ASSERT_FALSE(controller->events.isEmpty());
    EXPECT_EQ(controller->events[0].kind, PrintEventKind::gaveUp);
    EXPECT_EQ(controller->events[0].gaveUpReason, GaveUpReason::download);
    EXPECT_EQ(controller->events[0].pages, 1);
    EXPECT_TRUE(printer->jobs.isEmpty());
    // Retries in between were silent.
    EXPECT_EQ(controller->events.size(), eventsBefore.size() + 1);
}

TEST_F(PrintingTest, AFaxWhoseDownloadTheServiceAbandonedIsGivenUpAtOnce) {
    seeded();
    addUnstoredFax(u"lost"_s);
    tick();
    ASSERT_EQ(stateOnDisk(u"lost"_s), LedgerState::retry);
    service.setFaxStatus(u"lost"_s, u"download_abandoned"_s);
    // One second past the 30 second back-off, so the fax is due again and its new status is read.
    clock->advance(31s);
    tick();
    EXPECT_EQ(stateOnDisk(u"lost"_s), LedgerState::gaveUp);
    ASSERT_FALSE(controller->events.isEmpty());
    EXPECT_EQ(controller->events[0].kind, PrintEventKind::gaveUp);
    EXPECT_EQ(controller->events[0].gaveUpReason, GaveUpReason::download);
    EXPECT_TRUE(printer->jobs.isEmpty());
}

TEST_F(PrintingTest, ADownloadOverItsByteBudgetIsAFailedDownload) {
    seeded();
    addFax(u"huge"_s);
    // A body of 65 MiB takes the place of the fax's small PDF, for this one download.
    service.script(service.downloadPath(u"huge"_s),
                   Scripted{.generatedBody = qint64(65) * 1024 * 1024});
    tick();
    EXPECT_EQ(stateOnDisk(u"huge"_s), LedgerState::retry);
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_EQ(controller->lastError, std::nullopt);
    // One full body of 65 MiB fits under this bound; two would come to 130 MiB and break it.
    EXPECT_LE(service.generatedBytesSent(), qint64(66) * 1024 * 1024);

    // The next attempt gets the fax as it is and prints it.
    clock->advance(31s);
    tick();
    EXPECT_EQ(printedFaxes(), QStringList{u"huge"_s});
}

struct StampProblem {
    const char* name;
    // A factory, so the exception is made when the test body runs and not when the cases are
    // registered.
    std::function<std::exception_ptr()> error;
    PrintEventKind kind;
};
// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const StampProblem& value, std::ostream* out) {
    *out << value.name;
}

class StampProblems : public PrintingTest, public ::testing::WithParamInterface<StampProblem> {};

TEST_P(StampProblems, PrintTheFaxUnstampedAfterTheirEvent) {
    seeded();
    addFax(u"f"_s);
    stamper->error = GetParam().error();
    tick();
    ASSERT_EQ(printer->jobs.size(), 1);
    EXPECT_EQ(printer->jobs[0].pdf, pdfOf(u"f"_s));
    ASSERT_GE(controller->events.size(), 2);
    // The problem is recorded before the print, so with the newest first it sits at index 1, right
    // below the printed event.
    EXPECT_EQ(controller->events[0].kind, PrintEventKind::printed);
    EXPECT_EQ(controller->events[1].kind, GetParam().kind);
    EXPECT_EQ(controller->events[1].pages, 1);
    EXPECT_EQ(stateOnDisk(u"f"_s), LedgerState::printed);
}

// The exception's type decides the event: TooManyPagesToStamp gives stampSkipped, while a plain
// Error gives stampFailed whatever its text. The last argument names the tests after their case,
// as in Controller/StampProblems.PrintTheFaxUnstampedAfterTheirEvent/TooManyPages.
INSTANTIATE_TEST_SUITE_P(
    Controller, StampProblems,
    ::testing::Values(StampProblem{"TooManyPages",
                                   [] { return std::make_exception_ptr(TooManyPagesToStamp(100)); },
                                   PrintEventKind::stampSkipped},
                      StampProblem{"HelperCrashed",
                                   [] {
                                       return std::make_exception_ptr(
                                           Error(u"The stamping helper ended with signal 11"_s));
                                   },
                                   PrintEventKind::stampFailed},
                      StampProblem{"HelperOutOfTime",
                                   [] {
                                       return std::make_exception_ptr(
                                           Error(u"The stamping helper ran out of time"_s));
                                   },
                                   PrintEventKind::stampFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// The stamper as the program runs it, with its helper process: the real one, or a stand-in
// that crashes or never finishes.
struct HelperCase {
    const char* name;
    const char* script; // nullptr: the real quorvel-stamper
    // Empty means that stamping is expected to succeed.
    std::optional<PrintEventKind> problem;
    std::chrono::milliseconds wallTime = 60s;
};
void PrintTo(const HelperCase& value, std::ostream* out) {
    *out << value.name;
}

class StampingHelper : public PrintingTest, public ::testing::WithParamInterface<HelperCase> {};

TEST_P(StampingHelper, AHelperThatCrashesOrRunsOutOfTimeLetsTheFaxPrintUnstamped) {
    QString helper = QStringLiteral(QUORVEL_STAMPER_PATH);
    if (GetParam().script) {
        helper = tempDir.filePath(u"helper.sh"_s);
        writePlain(helper, GetParam().script);
        // A script that is not executable could not start at all, which is a different problem
        // from crashing or running out of time.
        QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Set before seeded(), because that starts the controller.
    realStamper =
        std::make_shared<PageStamper>(helper, StampLimits{.wallTime = GetParam().wallTime});
    seeded();
    addFax(u"f"_s);
    tick();

    ASSERT_EQ(printer->jobs.size(), 1);
    // A reference into the job list; it stays valid because no further tick adds a job.
    const QByteArray& sent = printer->jobs[0].pdf;
    ASSERT_GE(controller->events.size(), 2);
    EXPECT_EQ(controller->events[0].kind, PrintEventKind::printed);
    EXPECT_EQ(stateOnDisk(u"f"_s), LedgerState::printed);
    if (GetParam().problem) {
        EXPECT_EQ(sent, pdfOf(u"f"_s));
        EXPECT_EQ(controller->events[1].kind, *GetParam().problem);
    } else {
        EXPECT_TRUE(sent.startsWith("%PDF-"));
        EXPECT_NE(sent, pdfOf(u"f"_s)) << "stamped";
        // The seeding event lies directly below the printed one, which proves that no stamping
        // problem was recorded between them.
        EXPECT_EQ(controller->events[1].kind, PrintEventKind::seeded);
    }
}

// The crashing script sends SIGSEGV to its own shell. In the slow one, exec replaces the shell
// with sleep, so stopping the helper stops the sleep too and leaves no child behind; 30 seconds
// against a limit of 300 ms cannot finish in time.
INSTANTIATE_TEST_SUITE_P(Controller, StampingHelper,
                         ::testing::Values(HelperCase{"Stamps", nullptr, std::nullopt},
                                           HelperCase{"Crashes", "#!/bin/sh\nkill -SEGV $$\n",
                                                      PrintEventKind::stampFailed},
                                           HelperCase{"RunsOutOfTime", "#!/bin/sh\nexec sleep 30\n",
                                                      PrintEventKind::stampFailed, 300ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrintingTest, AHelperThatCannotStartIsALastingProblemUntilItCanAndEachFaxSaysWhy) {
    // Only a path so far: nothing exists there until the real helper is copied in further down.
    const QString helper = tempDir.filePath(u"quorvel-stamper"_s);
    realStamper = std::make_shared<PageStamper>(helper);
    seeded();
    addFax(u"a"_s);
    tick();

    ASSERT_EQ(printer->jobs.size(), 1);
    EXPECT_EQ(printer->jobs[0].pdf, pdfOf(u"a"_s)) << "printed without the footer";
    ASSERT_GE(controller->events.size(), 2);
    EXPECT_EQ(controller->events[1].kind, PrintEventKind::stampFailed);
    ASSERT_TRUE(controller->events[1].reason.has_value());
    EXPECT_TRUE(controller->events[1].reason->contains(u"missing"_s))
        << controller->events[1].reason->toStdString();
    // The event tells why this one fax lacks its footer, while this field stays set until stamping
    // works again.
    ASSERT_TRUE(controller->stamperProblem.has_value());
    EXPECT_TRUE(controller->stamperProblem->startsWith(u"faxes print without the footer: "_s))
        << controller->stamperProblem->toStdString();

    // Mended: the next fax is stamped and the problem goes.
    QFile::copy(QStringLiteral(QUORVEL_STAMPER_PATH), helper);
    QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    addFax(u"b"_s, 60s);
    clock->advance(31s);
    tick();
    ASSERT_EQ(printer->jobs.size(), 2);
    EXPECT_NE(printer->jobs[1].pdf, pdfOf(u"b"_s)) << "stamped";
    EXPECT_FALSE(controller->stamperProblem.has_value());
}

TEST_F(PrintingTest, AFailedJobIsRetriedAfterItsBackOffAndGivenUpAfterTwentyFourHours) {
    seeded();
    addFax(u"f"_s);
    // One more failure than the jobs expected, so a fourth job would fail too and be seen in the
    // call count.
    printer->outcomes = QList<PrintOutcome>(4, PrintOutcome::failed);
    QList<PrintEventKind> outcomes;
    // The ticks fall at 0 s, 10 s, 40 s and 24 h 40 s. The first three each send a job that fails;
    // the last is past the 24 hours and gives up without sending one, hence three calls to
    // printPdf for four outcomes.
    for (const std::chrono::seconds wait : {0s, 10s, 30s, std::chrono::seconds(24h)}) {
        clock->advance(wait);
        tick();
        outcomes << controller->events[0].kind;
    }
    EXPECT_EQ(outcomes, (QList<PrintEventKind>{PrintEventKind::failed, PrintEventKind::failed,
                                               PrintEventKind::failed, PrintEventKind::gaveUp}));
    EXPECT_EQ(controller->events[0].gaveUpReason, GaveUpReason::print);
    EXPECT_EQ(stateOnDisk(u"f"_s), LedgerState::gaveUp);
    EXPECT_EQ(printer->calls.count(u"printPdf"_s), 3) << "none within a back-off";
    // Giving up is final: another poll sends no job.
    tick();
    EXPECT_EQ(printer->calls.count(u"printPdf"_s), 3);
    ASSERT_TRUE(waitUntil([&] { return host.methods().contains(u"notify"_s); }))
        << "a fax given up is notified";
}

TEST_F(PrintingTest, AMissingPrinterIsShownOnceEachWayAndItsFaxesPrintOldestFirstWhenBack) {
    seeded();
    QStringList shown;
    // Connected after seeding, so the list starts with the loss of the printer. Repeats of the
    // same text are dropped, since the signal may fire without a new status.
    QObject::connect(controller.get(), &AppController::changed, [&] {
        if (shown.isEmpty() || shown.last() != controller->statusText)
            shown << controller->statusText;
    });
    printer->installed.clear();
    addFax(u"b"_s, 30s);
    // Added second but received first, so printing a before b shows that the order follows the
    // time of receipt.
    addFax(u"a"_s, 90s);
    tick();
    tick();
    EXPECT_EQ(controller->statusText, u"Printer not found — choose a printer"_s);
    EXPECT_EQ(stateOnDisk(u"a"_s), LedgerState::pending) << "recorded while the printer is away";
    EXPECT_TRUE(printer->jobs.isEmpty());

    printer->installed = {u"Office"_s};
    tick();
    EXPECT_EQ(controller->statusText, u"✅ Connected"_s);
    EXPECT_EQ(printedFaxes(), (QStringList{u"a"_s, u"b"_s}));
    EXPECT_EQ(shown, (QStringList{u"Printer not found — choose a printer"_s, u"✅ Connected"_s}));
}

TEST_F(PrintingTest, APrinterChosenWhileAFaxIsStampedLeavesItForTheNextPollOnTheNewPrinter) {
    seeded();
    addFax(u"f"_s);
    // The new printer must be installed, or the next poll would find it missing and print nothing.
    printer->installed << u"Front"_s;
    stamper->onStamp = [&] {
        stamper->onStamp = nullptr;
        // Started without being awaited, so the choice changes while the poll that is stamping
        // this fax is still under way.
        startDetached(controller->choosePrinter(PrinterInfo{u"Front"_s, u"Front desk"_s}),
                      u"choosing"_s);
    };
    tick();
    EXPECT_TRUE(printer->jobs.isEmpty());
    // Still pending, the fax is free for the next poll; had it been claimed for the old printer,
    // that poll could not simply take it up.
    EXPECT_EQ(stateOnDisk(u"f"_s), LedgerState::pending) << "not claimed";
    // Lets the detached choice finish before the next poll reads the printer.
    settle();
    tick();
    ASSERT_EQ(printer->jobs.size(), 1);
    EXPECT_EQ(printer->jobs[0].printerId, u"Front"_s);
}

} // namespace
} // namespace quorvel::test
