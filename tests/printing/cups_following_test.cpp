// Jobs and printers followed through a real cupsd: what the scheduler says, and what the
// auto printer makes of it.
#include "common/iso_time.h"
#include "poller/auto_printer.h"
#include "printing/cups_queue.h"
#include "printing/fax_printer.h"
#include "printing/test_pdf.h"
#include "printing_service/cups_printing_service.h"
#include "support/fake_clock.h"
#include "support/fake_inbox_api.h"
#include "support/fake_ledger_saves.h"
#include "support/fake_page_stamper.h"
#include "support/run_task.h"

#include <QTest>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono;

namespace {

class CupsFollowingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (cupsDir().isEmpty() || qEnvironmentVariableIsEmpty("CUPS_SERVER"))
            GTEST_FAIL() << "run this test after services_start from tests/env/services.sh";
    }

    // Asks until the job has ended (or 30 s passed).
    JobStatus endOf(int jobId) {
        JobStatus status;
        (void)QTest::qWaitFor(
            [&] {
                status = runTask(service.jobStatus(jobId));
                return status.ended();
            },
            30000);
        return status;
    }

    int submit(const Queue& queue) {
        const std::optional<int> job =
            runTask(service.printPdf(queue.name(), makePdf({PdfPage{}}), jobName));
        EXPECT_TRUE(job);
        return job.value_or(0);
    }

    CupsPrintingService service;
};

TEST_F(CupsFollowingTest, PrinterStateFollowsTheQueue) {
    Queue queue("state");
    ASSERT_TRUE(queue.ok());
    const auto status = [&] { return runTask(service.printerStatus(queue.name())); };

    PrinterStatus ready = status();
    EXPECT_TRUE(ready.found);
    EXPECT_TRUE(ready.canTakeJobs());
    EXPECT_FALSE(ready.reportsTrouble());
    EXPECT_TRUE(ready.waitReason().isEmpty());

    queue.stop(u"Out of paper in tray 2"_s);
    PrinterStatus stopped = status();
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(stopped.reasons.contains(u"paused"_s)) << stopped.reasons.join(u',').toStdString();
    EXPECT_EQ(stopped.message, u"Out of paper in tray 2"_s);
    EXPECT_FALSE(stopped.canTakeJobs());
    EXPECT_TRUE(stopped.waitReason().startsWith(u"Out of paper in tray 2"_s));

    queue.start();
    queue.reject(u"Closed for the night"_s);
    PrinterStatus rejecting = status();
    EXPECT_FALSE(rejecting.stopped);
    EXPECT_FALSE(rejecting.acceptingJobs);
    EXPECT_FALSE(rejecting.canTakeJobs());
    EXPECT_TRUE(rejecting.waitReason().contains(u"not accepting jobs"_s));

    queue.accept();
    EXPECT_TRUE(status().canTakeJobs());
}

TEST_F(CupsFollowingTest, ADeletedPrinterIsGoneAndComesBackWhenAddedAgain) {
    auto queue = std::make_unique<Queue>("readded");
    ASSERT_TRUE(queue->ok());
    const QString name = queue->name();
    const auto listed = [&] {
        const QList<ServicePrinter> all = runTask(service.printers());
        return std::any_of(all.cbegin(), all.cend(),
                           [&](const ServicePrinter& p) { return p.id == name; });
    };
    ASSERT_TRUE(listed());

    queue->remove();
    EXPECT_FALSE(runTask(service.printerStatus(name)).found);
    EXPECT_FALSE(listed());

    queue.reset();
    queue = std::make_unique<Queue>("readded");
    ASSERT_TRUE(queue->ok());
    EXPECT_TRUE(runTask(service.printerStatus(name)).canTakeJobs());
    EXPECT_TRUE(listed());
}

// How each way a job can end is reported.
TEST_F(CupsFollowingTest, JobEndsAsTheSchedulerSaysTheyEnded) {
    Queue queue("ends", {}, Queue::Device::perJobRaw);
    ASSERT_TRUE(queue.ok());

    const JobStatus completed = endOf(submit(queue));
    EXPECT_EQ(completed.state, JobState::completed);

    queue.failJobs(true);
    const JobStatus aborted = endOf(submit(queue));
    EXPECT_EQ(aborted.state, JobState::aborted);
    EXPECT_FALSE(aborted.canceledByPerson());
    EXPECT_EQ(aborted.impressionsCompleted, 0);
    queue.failJobs(false);

    queue.stop();
    const int held = submit(queue);
    const JobStatus waiting = runTask(service.jobStatus(held));
    EXPECT_FALSE(waiting.ended());
    EXPECT_EQ(waiting.state, JobState::pending);
    ASSERT_EQ(run(u"cancel"_s, {QString::number(held)}).exitCode, 0);
    const JobStatus canceled = endOf(held);
    EXPECT_EQ(canceled.state, JobState::canceled);
    EXPECT_TRUE(canceled.canceledByPerson()) << canceled.reasons.join(u',').toStdString();

    EXPECT_EQ(runTask(service.jobStatus(987654)).state, JobState::unknown);
}

// ---- the auto printer on a real scheduler

const Instant T0 = Instant{sys_days{2026y / 3 / 5}} + 12h;

// The printer adapter with a hook before each job goes out, so a test can change the queue
// between the auto printer's look at it and the job.
class HookedPrinter : public FaxPrinter {
public:
    explicit HookedPrinter(PrintingService& service)
        : _inner(service) {}
    std::function<void()> beforeJob;
    QList<int> jobIds;

    QCoro::Task<QList<PrinterInfo>> listPrinters() override { return _inner.listPrinters(); }
    QCoro::Task<PrinterStatus> printerStatus(QString id) override {
        return _inner.printerStatus(std::move(id));
    }
    QCoro::Task<Submission> printPdf(QString id, PdfDocument pdf, QString name) override {
        if (beforeJob) beforeJob();
        const Submission sent = co_await _inner.printPdf(std::move(id), std::move(pdf), name);
        if (sent.jobId) jobIds.append(*sent.jobId);
        co_return sent;
    }
    QCoro::Task<JobStatus> jobStatus(int jobId) override { return _inner.jobStatus(jobId); }

private:
    PrintingPackagePrinter _inner;
};

class CupsAutoPrinterTest : public CupsFollowingTest {
protected:
    void SetUp() override {
        CupsFollowingTest::SetUp();
        ASSERT_TRUE(queue.ok());
        printer = std::make_shared<HookedPrinter>(service);
        autoPrinter = make();
        runTask(autoPrinter->recover());
        // The first listing records what is there; the fax arrives after it.
        runTask(autoPrinter->poll([] { return true; }));
        ReceivedFax fax;
        fax.id = u"fax-1"_s;
        fax.status = u"received"_s;
        fax.receivedAt = T0 + 1min;
        fax.pageCount = 1;
        fax.stored = true;
        fax.userId = u"u1"_s;
        fax.fromNumber = u"+12125550100"_s;
        api->add(fax);
        api->pdfs.insert(FakeInboxApi::downloadUrl(fax.id), makePdf({PdfPage{}}));
        schedule->requestFullList();
    }

    std::unique_ptr<AutoPrinter> make() {
        return std::make_unique<AutoPrinter>(AutoPrinter::Inputs{
            .stamper = std::make_shared<FakePageStamper>(),
            .stampEnabled = [] { return false; },
            .onPrinterMissing = [](bool) {},
            .api = api,
            .printer = printer,
            .ledger = ledger,
            .saveLedger = saves->function(),
            .schedule = schedule,
            .printerId = [this] { return std::optional(queue.name()); },
            .onEvent = [this](const PrintEvent& event) { events.append(event); },
            .clock = clock,
        });
    }

    void poll() {
        runTask(autoPrinter->poll([] { return true; }));
    }
    void follow() {
        runTask(autoPrinter->follow([] { return true; }));
    }
    // Follows until nothing is under way any more (or 30 s passed).
    bool followToTheEnd() {
        return QTest::qWaitFor(
            [&] {
                follow();
                return ledger->jobsUnderWay().isEmpty();
            },
            30000);
    }
    const LedgerEntry& entry() const {
        return *ledger->at(FaxRef{identityDigest(u"u1"_s), u"fax-1"_s});
    }
    QList<PrintEventKind> kinds() const {
        QList<PrintEventKind> list;
        for (const PrintEvent& e : events)
            list << e.kind;
        return list;
    }

    Queue queue{"auto", {}, Queue::Device::perJobRaw};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0 + 2min);
    std::shared_ptr<FakeInboxApi> api = std::make_shared<FakeInboxApi>();
    std::shared_ptr<HookedPrinter> printer;
    std::shared_ptr<PrintLedger> ledger = std::make_shared<PrintLedger>();
    std::shared_ptr<PollSchedule> schedule = std::make_shared<PollSchedule>(T0);
    std::shared_ptr<FakeLedgerSaves> saves = std::make_shared<FakeLedgerSaves>();
    QList<PrintEvent> events;
    std::unique_ptr<AutoPrinter> autoPrinter;
};

// A queue that cannot take jobs (stopped, or refusing them) holds the fax back without a job
// and without spending a retry; it prints once the queue is back.
TEST_F(CupsAutoPrinterTest, AFaxWaitsForAQueueThatCannotTakeJobs) {
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "rejecting");
        stopped ? queue.stop() : queue.reject();
        poll();
        EXPECT_TRUE(printer->jobIds.isEmpty());
        EXPECT_EQ(entry().state, LedgerState::pending);
        EXPECT_TRUE(autoPrinter->needsFollowing());
        ASSERT_TRUE(autoPrinter->printerStatus());
        EXPECT_FALSE(autoPrinter->printerStatus()->canTakeJobs());
        stopped ? queue.start() : queue.accept();
    }

    follow(); // the printer is back: the due fax goes out without waiting for the inbox
    ASSERT_EQ(printer->jobIds.size(), 1);
    ASSERT_TRUE(followToTheEnd());
    EXPECT_EQ(entry().state, LedgerState::printed);
    EXPECT_EQ(entry().printAttempts, 0);
    EXPECT_EQ(queue.printedFiles(), 1);
    EXPECT_EQ(kinds(), QList<PrintEventKind>{PrintEventKind::printed});
    EXPECT_EQ(events.last().jobId, printer->jobIds[0]);
}

// A job that lands in a queue stopped after the look is followed while it waits, and printed
// once when the queue starts again; restarting the app meanwhile changes nothing.
TEST_F(CupsAutoPrinterTest, AJobInAStoppedQueueIsFollowedAcrossARestartAndPrintsOnce) {
    printer->beforeJob = [&] { queue.stop(u"Paper jam"_s); };
    poll();
    ASSERT_EQ(printer->jobIds.size(), 1);
    EXPECT_EQ(entry().state, LedgerState::claimed);
    EXPECT_EQ(entry().jobId, printer->jobIds[0]);
    EXPECT_TRUE(events.isEmpty()) << "not printed, not failed: waiting";

    // A new run over the ledger as saved: the claim is followed, not taken for interrupted.
    *ledger = PrintLedger::fromJson(saves->onDisk()->toJson());
    autoPrinter = make();
    runTask(autoPrinter->recover());
    EXPECT_TRUE(events.isEmpty());
    follow();
    EXPECT_EQ(entry().state, LedgerState::claimed);

    printer->beforeJob = nullptr;
    queue.start();
    ASSERT_TRUE(followToTheEnd());
    EXPECT_EQ(entry().state, LedgerState::printed);
    EXPECT_EQ(entry().printAttempts, 0);
    poll();
    EXPECT_EQ(printer->jobIds.size(), 1);
    EXPECT_EQ(queue.printedFiles(), 1);
}

// The backend fails the job: a print failure, retried after its back-off, printed once the
// printer works again.
TEST_F(CupsAutoPrinterTest, AnAbortedJobIsRetriedAndPrintsOnceTheBackendWorks) {
    queue.failJobs(true);
    poll();
    ASSERT_TRUE(followToTheEnd());
    EXPECT_EQ(entry().state, LedgerState::retry);
    EXPECT_EQ(entry().printAttempts, 1);
    ASSERT_EQ(kinds(), QList<PrintEventKind>{PrintEventKind::failed});
    ASSERT_TRUE(events[0].retryAt);
    EXPECT_EQ(*events[0].retryAt, clock->now() + 30s);

    queue.failJobs(false);
    poll();
    EXPECT_EQ(printer->jobIds.size(), 1) << "not before its back-off";
    clock->advance(31s);
    poll();
    ASSERT_EQ(printer->jobIds.size(), 2);
    ASSERT_TRUE(followToTheEnd());
    EXPECT_EQ(entry().state, LedgerState::printed);
    EXPECT_EQ(queue.printedFiles(), 1);
}

// A person canceled the job with `cancel`: their decision, logged and not retried.
TEST_F(CupsAutoPrinterTest, AJobCanceledByAPersonIsNotRetried) {
    printer->beforeJob = [&] { queue.stop(); };
    poll();
    ASSERT_EQ(printer->jobIds.size(), 1);
    ASSERT_EQ(run(u"cancel"_s, {QString::number(printer->jobIds[0])}).exitCode, 0);
    printer->beforeJob = nullptr;
    queue.start();
    ASSERT_TRUE(followToTheEnd());
    EXPECT_EQ(kinds(), QList<PrintEventKind>{PrintEventKind::canceled});
    EXPECT_EQ(entry().state, LedgerState::gaveUp);
    clock->advance(1h);
    poll();
    EXPECT_EQ(printer->jobIds.size(), 1);
    EXPECT_EQ(queue.printedFiles(), 0);
}

// The scheduler counts the pages that went through its filters before the backend failed:
// part of the fax may be on paper, so it is not sent again on its own.
TEST_F(CupsFollowingTest, AJobAbortedAfterPagesWentOutIsPartlyPrinted) {
    Queue queue("partial", {}, Queue::Device::perJob);
    ASSERT_TRUE(queue.ok());
    queue.failJobs(true);
    const JobStatus aborted = endOf(submit(queue));
    EXPECT_EQ(aborted.state, JobState::aborted);
    EXPECT_GT(aborted.impressionsCompleted, 0);
}

} // namespace

namespace {

// The scheduler's own notifications name what changed, without asking each printer: every
// printer added, deleted or changed, and every job.
TEST_F(CupsFollowingTest, TheSchedulerNotifiesWhatChanged) {
    auto queue = std::make_unique<Queue>("notified", QString(), Queue::Device::perJobRaw);
    ASSERT_TRUE(queue->ok());
    const QString name = queue->name();
    // The first call subscribes; everything after it is reported.
    ASSERT_TRUE(runTask(service.nextChanges()).empty());

    // Waits until the notifications say what `expected` asks for (a change may come in
    // more than one piece).
    const auto notified = [&](const std::function<bool(const SchedulerChanges&)>& expected) {
        SchedulerChanges all;
        for (int round = 0; round < 5 && !expected(all); ++round) {
            const SchedulerChanges next = runTask(service.nextChanges(), 60s);
            all.printerList |= next.printerList;
            all.printers << next.printers;
            all.jobs << next.jobs;
        }
        return expected(all);
    };
    const auto aboutTheQueue = [&](const SchedulerChanges& c) { return c.printers.contains(name); };
    const auto aboutTheList = [](const SchedulerChanges& c) { return c.printerList; };

    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<bool(const SchedulerChanges&)> expected;
    };
    const Case cases[] = {
        {"disabled", [&] { queue->stop(); }, aboutTheQueue},
        {"enabled", [&] { queue->start(); }, aboutTheQueue},
        {"rejecting", [&] { queue->reject(); }, aboutTheQueue},
        {"accepting", [&] { queue->accept(); }, aboutTheQueue},
        {"deleted", [&] { queue->remove(); }, aboutTheList},
        {"added again",
         [&] {
             queue.reset(); // its destructor deletes the queue again
             queue = std::make_unique<Queue>("notified", QString(), Queue::Device::perJobRaw);
         },
         aboutTheList},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_TRUE(notified(c.expected));
    }

    const int job = submit(*queue);
    EXPECT_TRUE(notified([&](const SchedulerChanges& c) { return c.jobs.contains(job); }));
    EXPECT_EQ(endOf(job).state, JobState::completed);
}

} // namespace
