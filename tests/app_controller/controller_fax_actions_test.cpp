// "Print again" and "Open PDF" of a Recent row: the fax fetched from the service again by its
// id, the ledger's record left alone.
#include "controller_fixture.h"
#include "platform/system_events.h"

#include <QFileInfo>

#include <sys/stat.h>

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// Tests the two actions a user can take on a fax that has already printed, printing it again and
// opening its PDF. Most tests begin with printedOnce(), which leaves one finished job, one logged
// event and an empty request record, so later counts cover the action alone. They then run the
// controller's task and compare the fake printer's jobs, the service's requests, the event log and
// faxActionError. Job progress and the removal of opened copies hang on manual timers, which the
// tests find by their delay and fire themselves.
class FaxActionsTest : public ControllerTest {
protected:
    static unsigned modeOf(const QString& path) {
        struct stat st {};
        // The mask drops the file type, so a regular file's 0100600 becomes 0600. A failed stat
        // gives 0, which matches neither mode expected below, so a missing file fails the check.
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // Signed in, and the fax "f1" printed by the auto printer.
    void printedOnce() {
        signedInAs();
        printerChosen();
        start();
        // This first poll meets an empty inbox, so the fax arrives between two polls.
        tick();
        addFax(u"f1"_s);
        tick();
        ASSERT_EQ(printedFaxes(), QStringList{u"f1"_s});
        ASSERT_EQ(controller->events[0].faxId, u"f1"_s);
        // Forgets the requests of the automatic print; without this the counts of 1 below would
        // include them.
        service.clearRecords();
    }
};

TEST_F(FaxActionsTest, PrintAgainFetchesTheFaxAndPrintsASecondCopyWithoutTouchingTheLedger) {
    printedOnce();
    const QByteArray ledgerBefore = readAll(ledgerPath());

    runTask(controller->printAgain(u"f1"_s));

    EXPECT_EQ(printedFaxes(), (QStringList{u"f1"_s, u"f1"_s}));
    EXPECT_EQ(service.count("/v1/inbox/f1"), 1) << "the detail, asked again";
    EXPECT_EQ(service.count(service.downloadPath(u"f1"_s)), 1);
    EXPECT_EQ(readAll(ledgerPath()), ledgerBefore);
    // The newest event stands at index 0, ahead of the one from the automatic print.
    ASSERT_EQ(controller->events[0].kind, PrintEventKind::printedAgain);
    EXPECT_EQ(controller->events[0].faxId, u"f1"_s);
    // The automatic print took job 1, so the second copy is job 2.
    EXPECT_EQ(controller->events[0].jobId, 2);
    EXPECT_FALSE(controller->faxActionError);

    tick();
    EXPECT_EQ(printer->jobs.size(), 2) << "the auto printer does not print it a third time";
}

// The job of "Print again" is followed like any other: printed only once the scheduler
// completed it.
TEST_F(FaxActionsTest, PrintAgainIsLoggedOnlyOnceTheSchedulerCompletedTheJob) {
    printedOnce();
    // Set before the job exists, so that its very first status query already finds it processing.
    printer->jobStates.insert(2, JobStatus{.state = JobState::processing});
    const qsizetype before = controller->events.size();
    // Counted from a baseline, because the automatic print may have asked for its own job's status
    // too.
    const auto asked = [&] { return printer->calls.count(u"jobStatus"_s); };
    const qsizetype askedBefore = asked();

    auto again = controller->printAgain(u"f1"_s);
    ASSERT_TRUE(waitUntil([&] { return asked() == askedBefore + 1; }));
    settle();
    EXPECT_EQ(controller->events.size(), before) << "not printed while it prints";

    // Picks the one-shot follow timer out of whatever else is pending, and gives null when none is
    // armed.
    const auto follow = [&] {
        for (const auto& timer : timers->pending())
            if (timer->delay == PrintingSession::defaultFollowInterval && !timer->periodic)
                return timer;
        return std::shared_ptr<ManualTimers::Armed>();
    };
    ASSERT_TRUE(follow());
    ManualTimers::fire(follow());
    ASSERT_TRUE(waitUntil([&] { return asked() == askedBefore + 2; }));
    settle();
    EXPECT_EQ(controller->events.size(), before);

    // The state has to change before the timer fires, since firing it triggers the next status
    // query. Only then can the task held in `again` run to its end.
    printer->jobStates.insert(2, JobStatus{.state = JobState::completed});
    ManualTimers::fire(follow());
    runTask(std::move(again));
    ASSERT_EQ(controller->events.size(), before + 1);
    EXPECT_EQ(controller->events[0].kind, PrintEventKind::printedAgain);
    EXPECT_EQ(controller->events[0].jobId, 2);
    EXPECT_FALSE(controller->faxActionError);
}

TEST_F(FaxActionsTest, APrintAgainJobThatEndsWithoutPrintingIsShownAndNotLogged) {
    const struct {
        const char* name;
        JobStatus status;
        std::optional<const char*> error; // what the error says; none: ends quietly
    } cases[] = {
        {"aborted", JobStatus{.state = JobState::aborted, .reasons = {u"job-aborted-by-system"_s}},
         "did not finish the job (job-aborted-by-system)"},
        {"stopped part-way", JobStatus{.state = JobState::aborted, .impressionsCompleted = 1},
         "stopped after 1 pages"},
        {"forgotten by the scheduler", JobStatus{.state = JobState::unknown}, "lost track"},
        {"canceled by the user",
         JobStatus{.state = JobState::canceled, .reasons = {u"job-canceled-by-user"_s}},
         std::nullopt},
    };
    printedOnce();
    int job = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Job 1 was the automatic print, so the four cases use jobs 2 to 5, each with its outcome
        // in place before it is sent.
        printer->jobStates.insert(++job, c.status);
        const qsizetype before = controller->events.size();
        runTask(controller->printAgain(u"f1"_s));
        EXPECT_EQ(controller->events.size(), before) << "never printed on a guess";
        // The canceled case runs last, after three that left an error, so finding none here also
        // shows that a new request clears the old message.
        if (!c.error) {
            EXPECT_FALSE(controller->faxActionError);
            continue;
        }
        ASSERT_TRUE(controller->faxActionError);
        EXPECT_TRUE(controller->faxActionError->startsWith(u"Could not print the fax again: "_s));
        EXPECT_TRUE(controller->faxActionError->contains(QString::fromUtf8(*c.error)))
            << controller->faxActionError->toStdString();
    }
}

// "Print again" chosen on a notification reaches the controller as the host's event.
TEST_F(FaxActionsTest, PrintAgainFromANotificationPrintsTheFaxAgain) {
    printedOnce();
    SystemEvents events(systemChannel(transport.libraryEnd()), controller->systemEventHandlers());

    runTask(host.sendEvent(u"printAgain"_s, ArgumentMap{{u"faxId"_s, u"f1"_s}}));
    runTask(host.sendEvent(u"printAgain"_s)); // without a fax: nothing

    // The print can outlast the delivery of the host's event, so its logged result is waited for.
    ASSERT_TRUE(
        waitUntil([&] { return controller->events[0].kind == PrintEventKind::printedAgain; }));
    EXPECT_EQ(printedFaxes(), (QStringList{u"f1"_s, u"f1"_s}));
    settle();
    // One automatic print and one from the event; a third job would mean the event without a fax
    // id had printed something.
    EXPECT_EQ(printer->jobs.size(), 2);
}

TEST_F(FaxActionsTest, AFaxTheServiceNoLongerHasIsAnErrorAndNothingPrints) {
    printedOnce();
    service.removeFax(u"f1"_s);
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "print again");
        runTask(open ? controller->openPdf(u"f1"_s) : controller->printAgain(u"f1"_s));
        ASSERT_TRUE(controller->faxActionError);
        EXPECT_TRUE(controller->faxActionError->contains(u"no longer has this fax"_s))
            << controller->faxActionError->toStdString();
    }
    // The one job is the automatic print from the setup.
    EXPECT_EQ(printer->jobs.size(), 1);
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(FaxActionsTest, OpenHandsAPrivateCopyToTheViewerAndRemovesItLater) {
    printedOnce();

    runTask(controller->openPdf(u"f1"_s));

    ASSERT_EQ(opened.size(), 1);
    ASSERT_TRUE(opened[0].isLocalFile()) << opened[0].toString().toStdString();
    const QString copy = opened[0].toLocalFile();
    EXPECT_EQ(readAll(copy), pdfOf(u"f1"_s));
    EXPECT_EQ(modeOf(copy), 0600);
    EXPECT_EQ(modeOf(QFileInfo(copy).absolutePath()), 0700);
    EXPECT_EQ(printer->jobs.size(), 1) << "opening prints nothing";
    EXPECT_FALSE(controller->faxActionError);

    // Holding the timer here lets its cancelled flag be read after it has fired.
    std::shared_ptr<ManualTimers::Armed> removal;
    for (const auto& timer : timers->pending())
        if (timer->delay == AppController::copyLifetime) removal = timer;
    ASSERT_TRUE(removal);
    ManualTimers::fire(removal);
    EXPECT_FALSE(QFile::exists(copy));
    EXPECT_TRUE(removal->cancelled) << "a spent timer is let go, not kept until the end";

    // This second copy's timer is never fired, so only the controller's destruction can remove the
    // file.
    runTask(controller->openPdf(u"f1"_s));
    ASSERT_EQ(opened.size(), 2);
    const QString again = opened[1].toLocalFile();
    ASSERT_TRUE(QFile::exists(again));
    controller.reset();
    EXPECT_FALSE(QFile::exists(again)) << "no copy outlives the program";
}

} // namespace
} // namespace quorvel::test
