// The CUPS plug-in against a scheduler that misbehaves (tests/printing/fake_scheduler.h): every
// call ends by its deadline, libcups never asks for a password, and a job whose transfer broke
// is reported failed only when the scheduler confirms that it will not print.

#include "printing/fake_scheduler.h"
#include "printing_service/cups_printing_service.h"
#include "support/run_task.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono;

namespace {

const QString jobName = QStringLiteral("Quorvel received fax");
const QByteArray pdf = QByteArrayLiteral("%PDF-1.4\n% a fax\n%%EOF\n");

class CupsSchedulerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString socket = dir.filePath(QStringLiteral("cups.sock"));

    void SetUp() override {
        // libcups reads CUPS_SERVER once per thread; each service starts a thread of its own.
        qputenv("CUPS_SERVER", QFile::encodeName(socket));
        std::signal(SIGPIPE, SIG_IGN);
    }
};

TEST_F(CupsSchedulerTest, AStalledSchedulerEndsEveryCallAtItsDeadline) {
    FakeScheduler scheduler(socket, FakeScheduler::Mode::stall);
    CupsPrintingService service(CupsDeadlines{.connect = seconds(2), .reply = seconds(2)});

    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(runTask(service.printers(), seconds(60)), PrintingServiceError);
    bool printed = true;
    try {
        printed = runTask(service.printPdf(QStringLiteral("Fake"), pdf, jobName), seconds(60))
                      .has_value();
    } catch (const PrintingServiceError&) {
        printed = false;
    }
    EXPECT_FALSE(printed) << "nothing reached the scheduler";
    EXPECT_LT(clock.elapsed(), 30000);
}

// Quitting ends the service while a call waits for a reply that never comes, with another
// queued behind it. Neither may hold up the quit until the reply's deadline.
TEST_F(CupsSchedulerTest, EndingTheServiceDoesNotWaitForAStalledScheduler) {
    auto scheduler = std::make_unique<FakeScheduler>(socket, FakeScheduler::Mode::stall);
    auto service = std::make_unique<CupsPrintingService>(
        CupsDeadlines{.connect = seconds(10), .reply = minutes(10)});
    auto listing = service->printers();
    auto printing = service->printPdf(QStringLiteral("Fake"), pdf, jobName);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scheduler->connectionsAccepted() == 1; }, 30000));

    QElapsedTimer clock;
    clock.start();
    service.reset();
    EXPECT_LT(clock.elapsed(), 60000) << "waited for the reply's deadline";

    // The call left behind ends by itself once the scheduler goes, with no service to return to.
    scheduler.reset();
    EXPECT_THROW(runTask(std::move(listing), seconds(60)), PrintingServiceError);
}

// A scheduler that wants a password gets none and the call ends with an error. Standard input
// is a pipe nobody writes to meanwhile, so that any prompt would wait.
TEST_F(CupsSchedulerTest, ASchedulerThatAsksForAPasswordGetsNone) {
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const int savedInput = ::dup(STDIN_FILENO);
    ::dup2(input[0], STDIN_FILENO);

    FakeScheduler scheduler(socket, FakeScheduler::Mode::unauthorized);
    CupsPrintingService service(CupsDeadlines{.connect = seconds(2), .reply = seconds(5)});
    EXPECT_THROW(runTask(service.printers(), seconds(60)), PrintingServiceError);
    EXPECT_GE(scheduler.passwordChallenges(), 1);

    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ::close(input[0]);
    ::close(input[1]);
}

// The scheduler created the job, then the document's transfer broke. Reporting a failure makes
// the fax print again later; that is right only when the job is confirmed cancelled.
TEST_F(CupsSchedulerTest, ABrokenTransferFailsOnlyWhenTheCancelTakes) {
    // Large enough that writing it fails once the scheduler has dropped the connection.
    const QByteArray largePdf = pdf + QByteArray(8 << 20, ' ');
    for (const bool cancelSucceeds : {true, false}) {
        SCOPED_TRACE(cancelSucceeds ? "cancelled" : "cancel refused");
        FakeScheduler scheduler(socket, FakeScheduler::Mode::brokenJob, cancelSucceeds);
        CupsPrintingService service(CupsDeadlines{.connect = seconds(2), .reply = seconds(5)});
        const bool printed =
            runTask(service.printPdf(QStringLiteral("Fake"), largePdf, jobName), seconds(60))
                .has_value();
        EXPECT_EQ(scheduler.jobsCreated(), 1);
        EXPECT_EQ(scheduler.cancelRequests(), 1);
        EXPECT_EQ(printed, !cancelSucceeds)
            << "a job the scheduler may still print counts as printed";
    }
}

} // namespace
