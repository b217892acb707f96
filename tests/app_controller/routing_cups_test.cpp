// Routing through a real cupsd: faxes of two inboxes and two senders from the fake service,
// each on its route's queue exactly once, and a route printer that goes away holding only
// its own faxes.
#include "controller_fixture.h"
#include "printing/cups_queue.h"
#include "printing/fax_printer.h"
#include "printing_service/cups_printing_service.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// Sets up two real queues and a settings file whose rules point at them, on top of the controller
// fixture. A test calls startWithCups first, then adds faxes, then ticks to poll. What happened is
// read from three places: the ledger on disk, the controller's events and the queues themselves.
class RoutingCupsTest : public ControllerTest {
protected:
    void SetUp() override {
        // GTEST_FAIL returns from SetUp at once, so without a test cupsd no queue is made and the
        // test body does not run.
        if (cupsDir().isEmpty() || qEnvironmentVariableIsEmpty("CUPS_SERVER"))
            GTEST_FAIL() << "run this test after services_start from tests/env/services.sh";
        ControllerTest::SetUp();
        front.emplace("route_front", u"Front desk"_s, Queue::Device::perJobRaw);
        back.emplace("route_back", u"Back office"_s, Queue::Device::perJobRaw);
        ASSERT_TRUE(front->ok() && back->ok());
        signedInAs();
        // The chosen printer is the front desk; three rules send faxes to the back office,
        // and one before them sends a number back to the front desk.
        AppSettings settings;
        settings.printerId = front->name();
        settings.printerName = u"Front desk"_s;
        // Order matters, as the first rule that matches decides. A fax to user-2 from +15550002222
        // fits both the first and the second rule and must go to the front desk. Numbers match
        // however they are punctuated: "+1 555 000 2222" stands for +15550002222, and "+1617"
        // covers "+1 (617) 555-0106". The inbox rule alone is given a display name here.
        settings.routes = {
            RouteRule::make(RouteMatch::senderExact, u"+1 555 000 2222"_s, front->name()),
            RouteRule::make(RouteMatch::inbox, u"user-2"_s, back->name(), u"Back office"_s),
            RouteRule::make(RouteMatch::senderPrefix, u"+1617"_s, back->name()),
        };
        // Written before any controller exists, so the one that startWithCups creates starts with
        // these rules.
        settingsFile(QByteArray::fromStdString(boost::json::serialize(settings.toJson())));
    }

    // The queues go last, after the base class has ended its part. Resetting an empty optional
    // does nothing, so this also works when SetUp stopped early or a test has already deleted a
    // queue.
    void TearDown() override {
        ControllerTest::TearDown();
        front.reset();
        back.reset();
    }

    // Swaps just the printer in the fixture's usual dependencies for the one that talks to cupsd.
    // Call it before addRoutedFax, so that the faxes arrive after the first listing.
    void startWithCups() {
        AppController::Dependencies d = dependencies();
        d.printer = cupsPrinter;
        controller = std::make_unique<AppController>(std::move(d));
        runTask(controller->init());
        tick(); // the first listing: an empty inbox
    }

    // Overwrites the two fields the rules look at: the inbox rule compares userId, the sender
    // rules compare fromNumber.
    void addRoutedFax(const QString& id, const char* userId, const char* from) {
        auto record = FakeQuorvelService::fax(id, receivedAgo(30s));
        record["userId"] = userId;
        record["fromNumber"] = from;
        service.addFax(record, pdfOf(id));
    }

    // Follows the jobs until every fax named has printed, as the follow timer would.
    bool printed(const QStringList& ids) {
        // Gives up with false after 30 seconds. Callers therefore assert on the result before they
        // look at queues or events.
        return waitUntil(
            [&] {
                // One follow pass for each check, then the ledger is read back from disk, so a fax
                // counts as printed once that outcome has been saved and not merely reached in
                // memory.
                runTask(AppControllerTestAccess::follow(*controller));
                return std::all_of(ids.cbegin(), ids.cend(), [&](const QString& id) {
                    return stateOnDisk(id) == LedgerState::printed;
                });
            },
            30s);
    }

    // The printer each fax's printed events name, in the order they came.
    QMultiHash<QString, QString> printedOn() const {
        // A multi-hash keeps a second printed event for the same fax as a second value. Comparing
        // values() with a one-element list thus checks the queue and that the fax printed once.
        QMultiHash<QString, QString> on;
        for (const PrintEvent& event : controller->events)
            if (event.kind == PrintEventKind::printed && event.faxId)
                on.insert(*event.faxId, event.printerId.value_or(u"?"_s));
        return on;
    }

    // Must stay declared before cupsPrinter, whose initializer uses it; members are built in
    // declaration order and destroyed in reverse.
    CupsPrintingService cups;
    std::shared_ptr<FaxPrinter> cupsPrinter = std::make_shared<PrintingPackagePrinter>(cups);
    // Optional, because the queues can be made only after SetUp has checked the environment, and
    // because a test deletes one and creates it again.
    std::optional<Queue> front;
    std::optional<Queue> back;
};

// Sends one fax down each path through the rules: no match, inbox, prefix, and an exact sender
// that also matches the inbox rule. Two faxes should end on each queue.
TEST_F(RoutingCupsTest, EachFaxPrintsOnceOnItsRoutesQueue) {
    startWithCups();
    addRoutedFax(u"inbox-1"_s, "user-1", "+15550001111");     // no rule: the front desk
    addRoutedFax(u"inbox-2"_s, "user-2", "+15550001111");     // inbox rule: back office
    addRoutedFax(u"boston"_s, "user-1", "+1 (617) 555-0106"); // prefix rule: back office
    addRoutedFax(u"exact"_s, "user-2", "+15550002222");       // exact rule first: front
    tick();
    ASSERT_TRUE(printed({u"inbox-1"_s, u"inbox-2"_s, u"boston"_s, u"exact"_s}))
        << controller->statusText.toStdString();
    tick(); // a later poll prints nothing again

    const QMultiHash<QString, QString> on = printedOn();
    EXPECT_EQ(on.values(u"inbox-1"_s), QStringList{front->name()});
    EXPECT_EQ(on.values(u"exact"_s), QStringList{front->name()});
    EXPECT_EQ(on.values(u"inbox-2"_s), QStringList{back->name()});
    EXPECT_EQ(on.values(u"boston"_s), QStringList{back->name()});
    // The events show what the controller recorded; these checks ask the queues. The output files
    // may appear a little later than the job's completion, hence the wait. The job counts then
    // show that the extra poll sent nothing more.
    ASSERT_TRUE(QTest::qWaitFor([&] { return front->printedFiles() == 2; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return back->printedFiles() == 2; }, 30000));
    EXPECT_EQ(front->jobs().size(), 2);
    EXPECT_EQ(back->jobs().size(), 2);
}

// Deletes the back office queue, checks that its fax waits while the other one prints, then brings
// the queue back and expects the waiting fax to print without any further command.
TEST_F(RoutingCupsTest, AMissingRoutePrinterHoldsOnlyItsFaxesUntilItIsBack) {
    startWithCups();
    // Copied now, because the reset on the next line destroys the queue object.
    const QString backName = back->name();
    back.reset(); // the back office's queue is deleted
    addRoutedFax(u"held"_s, "user-2", "+15550001111");
    addRoutedFax(u"free"_s, "user-1", "+15550001111");
    tick();
    ASSERT_TRUE(printed({u"free"_s}));
    // Another poll while the queue is still missing: it must neither print the free fax again nor
    // use up an attempt of the held one.
    tick();

    EXPECT_EQ(printedOn().values(u"free"_s), QStringList{front->name()});
    const std::optional<LedgerEntry> held = entryOnDisk(u"held"_s);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, LedgerState::pending);
    EXPECT_EQ(held->printAttempts, 0); // waiting spends no retry
    // One missing route printer is enough for this state, even though the default printer is still
    // working.
    EXPECT_EQ(controller->sessionState(), SessionState::waitingForPrinter);
    // The readable name is the one given to the inbox rule in SetUp; the queue itself is no longer
    // there to supply it.
    EXPECT_TRUE(controller->statusText.contains(u"Back office (printer not found)"_s))
        << controller->statusText.toStdString();
    EXPECT_TRUE(controller->statusText.endsWith(u"1 fax waiting"_s))
        << controller->statusText.toStdString();
    EXPECT_EQ(controller->waitingCount(), 1);

    back.emplace("route_back", u"Back office"_s, Queue::Device::perJobRaw);
    // The rules refer to the queue by name, so the held fax can find its way only if the new queue
    // gets the same name as the old one.
    ASSERT_EQ(back->name(), backName);
    tick();
    ASSERT_TRUE(printed({u"held"_s}));
    tick();
    EXPECT_EQ(printedOn().values(u"held"_s), QStringList{back->name()});
    EXPECT_EQ(printedOn().values(u"free"_s).size(), 1);
    // The queue was made anew, so it counts from zero and the held fax is its single file and job.
    ASSERT_TRUE(QTest::qWaitFor([&] { return back->printedFiles() == 1; }, 30000));
    EXPECT_EQ(back->jobs().size(), 1);
    EXPECT_EQ(front->jobs().size(), 1);
    EXPECT_EQ(controller->sessionState(), SessionState::printing);
}

// Drives the rules through the text commands and checks the printed list after a change, what was
// saved, and that refused commands leave the rules alone.
TEST_F(RoutingCupsTest, RouteCommandsChangeAndSaveTheRules) {
    startWithCups();
    const auto run = [&](QStringList words) {
        return runTask(controller->runRouteCommand(RouteCommand::parse(words)));
    };
    // Positions count from 1, and the command answers with the list as it now stands. Removing
    // rule 1, the exact sender, moves the other two up.
    EXPECT_EQ(run({u"remove"_s, u"1"_s}),
              u"1. inbox user-2 %1\n2. sender +1617 %1\nDefault: %2\n"_s.arg(back->name(),
                                                                             front->name()));
    EXPECT_EQ(run({u"move"_s, u"2"_s, u"1"_s}),
              u"1. sender +1617 %1\n2. inbox user-2 %1\nDefault: %2\n"_s.arg(back->name(),
                                                                             front->name()));
    run({u"add"_s, u"sender-exact"_s, u"+15550003333"_s, front->name()});
    run({u"default"_s, back->name()});
    // The added rule went to the end, and the default is now the back office, so %1 appears both
    // in the first two rules and after "Default".
    EXPECT_EQ(run({u"list"_s}),
              u"1. sender +1617 %1\n2. inbox user-2 %1\n"
              u"3. sender-exact +15550003333 %2\nDefault: %1\n"_s.arg(back->name(), front->name()));
    // Saved: a new controller reads the same rules, the added one with its queue's name.
    const AppSettings saved = AppSettings::fromJson(
        boost::json::parse(readAll(dataDir() + u"/settings.json"_s).toStdString()).as_object());
    EXPECT_EQ(saved.routes, controller->settings.routes);
    // The command gave just the queue's name; the display name was looked up when the rule was
    // added.
    EXPECT_EQ(saved.routes[2].printerName, u"Front desk"_s);
    EXPECT_EQ(saved.printerId, back->name());

    // Refused with the reason, and nothing changes.
    const QList<RouteRule> before = controller->settings.routes;
    // There are three rules at this point, so 4 is the first position past the end and 9 is far
    // beyond it. The last two name a queue that does not exist.
    for (const QStringList& words :
         {QStringList{u"remove"_s, u"4"_s}, QStringList{u"move"_s, u"1"_s, u"9"_s},
          QStringList{u"add"_s, u"inbox"_s, u"user-3"_s, u"No_Such_Queue"_s},
          QStringList{u"default"_s, u"No_Such_Queue"_s}}) {
        EXPECT_THROW(run(words), Error) << words.join(u' ').toStdString();
    }
    EXPECT_EQ(controller->settings.routes, before);
}

// An attribute of a job as cupsd keeps it: its integer or its keyword.
QString jobAttribute(int jobId, const char* name) {
    // Asks cupsd directly instead of trusting the controller. Gives an empty string when there is
    // no response or the job lacks the attribute, which then fails the caller's comparison.
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
                 QByteArray("ipp://localhost/jobs/" + QByteArray::number(jobId)).constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    // cupsDoRequest frees the request itself, so the response is the one thing left to delete
    // here.
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    QString value;
    // IPP_TAG_ZERO finds the attribute whatever its value type; the tag then decides how to read
    // it. "copies" is an integer, "sides" a keyword.
    if (ipp_attribute_t* attr = response ? ippFindAttribute(response, name, IPP_TAG_ZERO) : nullptr)
        value = ippGetValueTag(attr) == IPP_TAG_INTEGER
                    ? QString::number(ippGetInteger(attr, 0))
                    : QString::fromUtf8(ippGetString(attr, 0, nullptr));
    ippDelete(response);
    return value;
}

TEST_F(RoutingCupsTest, JobOptionsAreTheQueuesOwnChoicesAndReachTheJob) {
    Queue duplex("route_duplex", u"Duplex"_s, Queue::Device::perJob);
    ASSERT_TRUE(duplex.ok());
    startWithCups();
    // This sender matches none of the three rules from SetUp, so the added rule decides although
    // it comes last.
    runTask(controller->addRoute(
        RouteRule::make(RouteMatch::senderExact, u"+15550004444"_s, duplex.name())));

    const JobChoices choices = runTask(controller->jobChoices(duplex.name()));
    EXPECT_EQ(choices.maxCopies, 99);
    EXPECT_TRUE(choices.sides.contains(u"two-sided-long-edge"_s))
        << choices.sides.join(u',').toStdString();
    EXPECT_TRUE(choices.mediaSources.isEmpty()); // the PDF printer has one paper source
    // An unknown queue gives empty choices instead of an error, unlike setting options or a
    // default.
    EXPECT_EQ(runTask(controller->jobChoices(u"No_Such_Queue"_s)), JobChoices{});

    // Options the queue does not offer are refused and not saved.
    for (const JobOptions& refused :
         {JobOptions{.mediaSource = u"tray-2"_s}, JobOptions{.sides = u"three-sided"_s},
          JobOptions{.copies = 100}})
        EXPECT_THROW(runTask(controller->setJobOptions(duplex.name(), refused)), Error);
    // Each refused set breaks one limit: a paper source where none is offered, an unknown sides
    // keyword, and 100 copies where 99 is the most.
    EXPECT_TRUE(controller->settings.printerOptions.isEmpty());

    const JobOptions chosen{.copies = 2, .sides = u"two-sided-long-edge"_s};
    runTask(controller->setJobOptions(duplex.name(), chosen));
    EXPECT_EQ(controller->settings.jobOptions(duplex.name()), chosen);

    addRoutedFax(u"duplex"_s, "user-1", "+15550004444");
    addRoutedFax(u"plain"_s, "user-1", "+15550001111");
    tick();
    ASSERT_TRUE(printed({u"duplex"_s, u"plain"_s}));
    const QList<Queue::Job> jobs = duplex.jobs();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobAttribute(jobs[0].id, "copies"), u"2"_s);
    EXPECT_EQ(jobAttribute(jobs[0].id, "sides"), u"two-sided-long-edge"_s);
    // The other printer's job keeps the queue's own settings.
    const QList<Queue::Job> plain = front->jobs();
    ASSERT_EQ(plain.size(), 1);
    // Options belong to one printer: the two copies chosen for the duplex queue must not leak into
    // a job on the front desk.
    EXPECT_EQ(jobAttribute(plain[0].id, "copies"), u"1"_s);
}

} // namespace
} // namespace quorvel::test
