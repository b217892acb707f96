// The controller on the private cupsd: the printer list and the session's state follow the
// scheduler's own notifications. The test fires no timer, so no poll of the inbox and no
// fallback follow-up is what noticed a change; without notifications the fallback still works.
#include "controller_fixture.h"
#include "printing/cups_queue.h"
#include "printing_service/cups_printing_service.h"

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// The real adapter, with notifications that fail as a scheduler refusing subscriptions would,
// until `refuse` is cleared.
class UnnotifiedPrinter : public PrintingPackagePrinter {
public:
    using PrintingPackagePrinter::PrintingPackagePrinter;
    bool refuse = true;
    QCoro::Task<SchedulerChanges> nextChanges() override {
        if (refuse) throw PrintingServiceError(u"subscriptions refused"_s);
        co_return co_await PrintingPackagePrinter::nextChanges();
    }
};

class CupsControllerTest : public ControllerTest {
protected:
    void SetUp() override {
        if (cupsDir().isEmpty() || qEnvironmentVariableIsEmpty("CUPS_SERVER"))
            GTEST_FAIL() << "run this test after services_start from tests/env/services.sh";
        ControllerTest::SetUp();
        ASSERT_TRUE(queue->ok());
        signedInAs();
        settingsFile(R"({"printerId":")" + queue->name().toUtf8() + R"(","printerName":"Q"})");
    }

    // Signed in, the first poll done (it seeds the empty inbox), the printer ready.
    void startOn(std::shared_ptr<FaxPrinter> adapter) {
        AppController::Dependencies d = dependencies();
        d.printer = std::move(adapter);
        // Long enough that only a notification can explain a prompt change.
        d.followInterval = 1h;
        controller = std::make_unique<AppController>(std::move(d));
        runTask(controller->init());
        tick();
        ASSERT_EQ(controller->sessionState(), SessionState::printing);
    }
    void startNotified() {
        startOn(std::make_shared<PrintingPackagePrinter>(cups));
        ASSERT_TRUE(waitUntil([&] { return AppControllerTestAccess::notified(*controller); }));
    }

    bool listed() const {
        return std::any_of(controller->printers.cbegin(), controller->printers.cend(),
                           [&](const PrinterInfo& p) { return p.id == queue->name(); });
    }
    bool stateIs(SessionState state) const { return controller->sessionState() == state; }
    void readd() {
        queue.reset(); // its destructor deletes the queue
        queue = std::make_unique<Queue>("ctl", QString(), Queue::Device::perJobRaw);
    }
    // Fires the follow-up timers that are pending (the fallback's 1 h one among them).
    void fireFollowUps() {
        for (const auto& timer : timers->pending(false))
            if (timer->delay == 1h) ManualTimers::fire(timer);
    }

    CupsPrintingService cups;
    std::unique_ptr<Queue> queue =
        std::make_unique<Queue>("ctl", QString(), Queue::Device::perJobRaw);
};

TEST_F(CupsControllerTest, ListAndStateFollowAPrinterDeletedAndAddedAgain) {
    startNotified();
    ASSERT_TRUE(listed());

    queue->remove();
    EXPECT_TRUE(waitUntil([&] { return !listed() && stateIs(SessionState::printerNotFound); }))
        << sessionStateName(controller->sessionState()).toStdString();

    readd();
    ASSERT_TRUE(queue->ok());
    EXPECT_TRUE(waitUntil([&] { return listed() && stateIs(SessionState::printing); }))
        << sessionStateName(controller->sessionState()).toStdString();
}

// A fax held by a disabled queue prints once it is enabled, and its job's end is seen at once:
// all through notifications.
TEST_F(CupsControllerTest, ADisabledQueueHoldsTheFaxAndItPrintsOnceWhenEnabled) {
    startNotified();
    queue->stop(u"Paper jam"_s);
    ASSERT_TRUE(waitUntil([&] { return stateIs(SessionState::waitingForPrinter); }));
    EXPECT_EQ(controller->sessionStateReason().value_or(QString()).left(9), u"Paper jam"_s);

    addFax(u"f"_s, 30s);
    tick();
    EXPECT_EQ(stateOnDisk(u"f"_s), LedgerState::pending) << "held back: no job, no retry spent";
    EXPECT_TRUE(queue->jobs().isEmpty());

    queue->start();
    // The event comes once the ledger is saved.
    ASSERT_TRUE(waitUntil(
        [&] { return eventKinds().value(0, PrintEventKind::seeded) == PrintEventKind::printed; },
        30s));
    EXPECT_EQ(stateOnDisk(u"f"_s), LedgerState::printed);
    EXPECT_TRUE(stateIs(SessionState::printing));
    EXPECT_EQ(entryOnDisk(u"f"_s)->printAttempts, 0);
    EXPECT_EQ(queue->jobs().size(), 1);
    EXPECT_EQ(queue->printedFiles(), 1);
}

// A route's printer is watched as the chosen one is: its fax waits while it is stopped and
// prints, through a notification alone, once it is started.
TEST_F(CupsControllerTest, AStoppedRoutePrinterHoldsItsFaxUntilANotificationSaysItIsBack) {
    Queue route("rte", QString(), Queue::Device::perJobRaw);
    ASSERT_TRUE(route.ok());
    AppSettings settings;
    settings.printerId = queue->name();
    settings.routes = {RouteRule::make(RouteMatch::senderPrefix, u"+1617"_s, route.name())};
    settingsFile(QByteArray::fromStdString(boost::json::serialize(settings.toJson())));
    startNotified();
    route.stop(u"Paper jam"_s);

    auto record = FakeQuorvelService::fax(u"r"_s, receivedAgo(30s));
    record["fromNumber"] = "+16175550100";
    service.addFax(record, pdfOf(u"r"_s));
    tick();
    ASSERT_TRUE(waitUntil([&] { return stateIs(SessionState::waitingForPrinter); }));
    EXPECT_EQ(stateOnDisk(u"r"_s), LedgerState::pending);
    EXPECT_TRUE(route.jobs().isEmpty());

    route.start();
    ASSERT_TRUE(waitUntil([&] { return stateOnDisk(u"r"_s) == LedgerState::printed; }, 30s));
    EXPECT_EQ(route.jobs().size(), 1);
    EXPECT_TRUE(queue->jobs().isEmpty());
    EXPECT_EQ(entryOnDisk(u"r"_s)->printAttempts, 0);
}

// Without notifications the follow-up timer and the inbox polls do the same, only later.
TEST_F(CupsControllerTest, WithoutNotificationsTheFallbackPollFollows) {
    const auto adapter = std::make_shared<UnnotifiedPrinter>(cups);
    startOn(adapter);
    EXPECT_FALSE(AppControllerTestAccess::notified(*controller));

    queue->stop();
    addFax(u"f"_s, 30s);
    tick();
    ASSERT_TRUE(stateIs(SessionState::waitingForPrinter));
    queue->start();
    settle(1500ms);
    EXPECT_TRUE(stateIs(SessionState::waitingForPrinter)) << "nothing told it";
    fireFollowUps();
    ASSERT_TRUE(waitUntil([&] { return queue->jobs().size() == 1; }));
    // The job's end, at the next follow-up.
    EXPECT_TRUE(waitUntil(
        [&] {
            fireFollowUps();
            return stateOnDisk(u"f"_s) == LedgerState::printed;
        },
        30s));

    // The list is read again after every poll of the inbox.
    queue->remove();
    tick();
    EXPECT_TRUE(waitUntil([&] { return !listed(); }));
    EXPECT_TRUE(stateIs(SessionState::printerNotFound));
    readd();
    tick();
    EXPECT_TRUE(waitUntil([&] { return listed(); }));
    EXPECT_TRUE(stateIs(SessionState::printing));

    // Subscriptions are asked for again a minute later; once they work, they take over.
    adapter->refuse = false;
    const auto retries = timers->pending(false);
    const auto retry = std::find_if(retries.cbegin(), retries.cend(),
                                    [](const auto& timer) { return timer->delay == 60s; });
    ASSERT_NE(retry, retries.cend());
    ManualTimers::fire(*retry);
    ASSERT_TRUE(waitUntil([&] { return AppControllerTestAccess::notified(*controller); }));
    queue->stop();
    EXPECT_TRUE(waitUntil([&] { return stateIs(SessionState::waitingForPrinter); }));
}

} // namespace
} // namespace quorvel::test
