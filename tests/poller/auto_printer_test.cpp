/*
 * Drives an AutoPrinter through whole polls, from listing the inbox to the end of the print job,
 * with fakes for the service, the printer, the stamper, the clock and the disk. Most tests seed
 * the inbox so that later faxes count as new, move the fake clock, poll, and then compare four
 * things: the events, the ledger in memory, the ledger last saved, and the calls the fakes
 * recorded. The fixture's callbacks read its fields whenever they are called, so a test can change
 * the chosen printer or withdraw a poll halfway by assigning to a field. Tables of named cases
 * cover the ways one step can fail.
 */
#include "api/errors.h"
#include "common/iso_time.h"
#include "poller/auto_printer.h"
#include "support/fake_clock.h"
#include "support/fake_fax_printer.h"
#include "support/fake_inbox_api.h"
#include "support/fake_ledger_saves.h"
#include "support/fake_page_stamper.h"
#include "support/run_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Readable values in assertion messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace quorvel {
// Optional fields are printed only when set, so the text stays short. The fax, job and printer
// ids, the reason and the retry time are not printed; events that differ in those alone look the
// same in a message.
inline void PrintTo(const PrintEvent& e, std::ostream* os) {
    *os << printEventKindName(e.kind).toStdString() << " at " << formatIso(e.time).toStdString();
    if (e.pages) *os << " pages=" << *e.pages;
    if (e.count) *os << " count=" << *e.count;
    if (e.seedReason) *os << ' ' << seedReasonName(*e.seedReason).toStdString();
    if (e.gaveUpReason) *os << ' ' << gaveUpReasonName(*e.gaveUpReason);
    if (e.fromNumber) *os << " from=" << e.fromNumber->toStdString();
}
inline void PrintTo(LedgerState state, std::ostream* os) {
    *os << ledgerStateName(state);
}
} // namespace quorvel

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono;
using namespace Qt::Literals::StringLiterals;

namespace {

// Noon on 5 March 2025. The tests give times as offsets from it, so T0 + 30s is 12:00:30 and T0 -
// 1h is 11:00.
const Instant T0 = Instant{sys_days{2025y / 3 / 5}} + 12h;
const QString office = u"office"_s;
const QString upstairs = u"upstairs"_s;
const QString sender = u"(212) 555-0100"_s;

QString s(const char* text) {
    return QString::fromUtf8(text);
}

// Makes a fax that is ready to print: received, stored, with two pages and a sender. Tests then
// spoil one property at a time, so a new field that decides whether a fax prints needs a printable
// value here.
ReceivedFax fax(const char* id, std::optional<Instant> receivedAt, std::optional<int> pages = 2,
                const char* userId = "u1") {
    ReceivedFax f;
    f.id = s(id);
    f.status = u"received"_s;
    f.receivedAt = receivedAt;
    f.pageCount = pages;
    f.stored = true;
    f.userId = s(userId);
    f.fromNumber = sender;
    return f;
}

// The ledger files a fax under the digest of its user id and then its own id. The same fax id
// under "u1" and "u2" thus names two entries.
FaxRef ref(const char* id, const char* userId = "u1") {
    return FaxRef{identityDigest(s(userId)), s(id)};
}

// Printed; which printer shows in the details `core` leaves out.
PrintEvent printedEvent(Instant t, std::optional<int> pages) {
    return PrintEvent{
        .time = t, .kind = PrintEventKind::printed, .pages = pages, .fromNumber = sender};
}

// What the older cases compare: the event without the details that name the fax and its job.
PrintEvent core(PrintEvent e) {
    // Clears six details, so that an event can be compared with a short literal. Tests that care
    // about the job, the printer or the retry time read `fullEvents` instead.
    e.faxId.reset();
    e.receivedAt.reset();
    e.printerId.reset();
    e.jobId.reset();
    e.reason.reset();
    e.retryAt.reset();
    return e;
}

// Makes an error that a table row can hold and a fake can raise later. E has to be constructible
// from a QString.
template <typename E> std::exception_ptr error(const char* message) {
    return std::make_exception_ptr(E(s(message)));
}

// Cases of the tables below print as their names.
template <typename Case>
requires requires(const Case& c) {
    // Limits the printer below to types with a `name` member. Unconstrained, the template would
    // offer itself for any type gtest prints from this namespace.
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Runs the event loop until nothing more is queued, so suspended polls get as far as they can.
void settle() {
    // Ten passes are a fixed bound, not a test for an empty queue. A poll held at a gate stays
    // suspended however many passes run, which is what the callers want.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

// The same kind of error with the same message: passed on, not wrapped or replaced.
void expectSameError(std::exception_ptr raised, std::exception_ptr expected) {
    // An ASSERT leaves this helper only, not the calling test. It has to come first, because
    // rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(raised) << "nothing was raised";
    try {
        // Rethrowing is the way to look inside an exception_ptr. The second rethrow is nested in
        // the first handler so that both errors are alive for the comparison. `expected` has to
        // hold an Error; anything else would leave this function.
        std::rethrow_exception(expected);
    } catch (const Error& want) {
        try {
            std::rethrow_exception(raised);
        } catch (const Error& got) {
            // Both are caught by their base class, so the types are compared too: a TimeoutError
            // replaced by an ApiException with the same message still fails.
            EXPECT_EQ(typeid(got), typeid(want));
            EXPECT_EQ(got.message(), want.message());
        } catch (...) {
            ADD_FAILURE() << "not an Error";
        }
    }
}

// Wraps the awaitable in a Task, the form runTask is given. It takes its argument by value, so the
// coroutine keeps its own copy while suspended.
QCoro::Task<> awaitDone(AutoPrinter::PollDone done) {
    co_await done;
}

class AutoPrinterTest : public ::testing::Test {
protected:
    // Recovers before the first poll, as a start of the program would. With an empty ledger this
    // writes nothing, so the first poll's save is the first one a test counts.
    void SetUp() override {
        printer->installed = {office, upstairs};
        autoPrinter = make();
        runTask(autoPrinter->recover());
    }

    // Builds an auto printer over whatever the fixture's fields hold now. Calling it again over
    // the same ledger stands for a restart. The callbacks capture the fixture, so a poll must not
    // run on after the test ends.
    std::unique_ptr<AutoPrinter> make() {
        return std::make_unique<AutoPrinter>(AutoPrinter::Inputs{
            .stamper = stamper,
            .stampEnabled = [this] { return stampPages; },
            .onPrinterMissing = [this](bool missing) { missingReports.append(missing); },
            .api = api,
            .printer = printer,
            .ledger = ledger,
            .saveLedger = saves->function(),
            .schedule = schedule,
            .printerId = [this] { return chosenPrinter; },
            .routes = [this] { return rules; },
            .onEvent =
                [this](const PrintEvent& event) {
                    // The check runs before the event is recorded, so it sees the state at the
                    // moment of the report, for example how many saves had been made.
                    if (onEventCheck) onEventCheck();
                    events.append(core(event));
                    fullEvents.append(event);
                },
            .clock = clock,
        });
    }

    // The poll asks this callback whether it is still wanted; setting `current` to false from a
    // fake's hook withdraws it at that point. The coroutine runs at once up to its first
    // suspension, so inFlight() can be read right after the call.
    QCoro::Task<> startPoll() {
        return autoPrinter->poll([this] { return current; });
    }
    // Runs a poll to its end and passes on what it raised, which is why tests can wrap it in
    // EXPECT_THROW.
    void poll() { runTask(startPoll()); }

    // The first poll finds `faxes` in the inbox: recorded as seen, never printed. The records
    // start afresh after it.
    void seed(const QList<ReceivedFax>& faxes = {fax("old", T0 - 1h)}) {
        for (const ReceivedFax& f : faxes)
            api->add(f);
        // After this poll the ledger knows the inbox, so a fax added later counts as new. The
        // clock still stands where the test left it, usually at T0.
        poll();
        forget();
    }

    // Clears what the fakes and the event lists recorded, but not the ledger, the inbox, the clock
    // or `missingReports`. This is why printer tests still expect the first poll's `false` at the
    // front of that list.
    void forget() {
        events.clear();
        fullEvents.clear();
        api->calls.clear();
        api->listLimits.clear();
        printer->calls.clear();
        printer->jobs.clear();
        stamper->calls.clear();
        // The saves are kept and only marked: stateOnDisk can still find the last saved ledger,
        // while savesSince counts from here.
        savesMark = saves->saved.size();
    }

    qsizetype savesSince() const { return saves->saved.size() - savesMark; }

    // Reads the ledger in memory. No value means the fax was never recorded or has been pruned,
    // which differs from each recorded state.
    std::optional<LedgerState> state(const char* id, const char* userId = "u1") const {
        const LedgerEntry* entry = ledger->at(ref(id, userId));
        return entry ? std::optional(entry->state) : std::nullopt;
    }
    // Throws when the fax is unknown, so the test fails with the fax's id instead of reading
    // through a null pointer. It looks in the inbox of "u1" only.
    const LedgerEntry& entry(const char* id) const {
        const LedgerEntry* e = ledger->at(ref(id));
        if (!e) throw std::runtime_error(std::string("no entry ") + id);
        return *e;
    }
    // Reads the ledger as last saved. Comparing it with state() shows whether a change was only
    // made in memory or also written; no value means nothing was saved or the fax is not in it.
    std::optional<LedgerState> stateOnDisk(const char* id) const {
        const PrintLedger* disk = saves->onDisk();
        const LedgerEntry* e = disk ? disk->at(ref(id)) : nullptr;
        return e ? std::optional(e->state) : std::nullopt;
    }

    // The collaborators are shared pointers because a running poll has to keep them alive after
    // their owner lets go, which the DroppedMidPoll cases test by resetting these fields.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
    std::shared_ptr<FakeInboxApi> api = std::make_shared<FakeInboxApi>();
    std::shared_ptr<FakeFaxPrinter> printer = std::make_shared<FakeFaxPrinter>();
    std::shared_ptr<FakePageStamper> stamper = std::make_shared<FakePageStamper>();
    std::shared_ptr<PrintLedger> ledger = std::make_shared<PrintLedger>();
    std::shared_ptr<PollSchedule> schedule = std::make_shared<PollSchedule>(T0 - 1h);
    std::shared_ptr<FakeLedgerSaves> saves = std::make_shared<FakeLedgerSaves>();
    // Without a value no printer is chosen, and a poll returns before it asks anyone anything.
    std::optional<QString> chosenPrinter = office;
    QList<RouteRule> rules;
    bool stampPages = true;
    bool current = true;
    QList<PrintEvent> events;           // as core() leaves them
    QList<PrintEvent> fullEvents;       // as they came
    std::function<void()> onEventCheck; // runs as each event arrives
    QList<bool> missingReports;
    qsizetype savesMark = 0;
    std::unique_ptr<AutoPrinter> autoPrinter;
};

// --- Listing and seeding ---

TEST_F(AutoPrinterTest, TheFirstPollSeedsTheInboxAndPrintsNothing) {
    // Three faxes in two inboxes. They are reported by one event with count 3, not one per inbox,
    // and even the fax received a minute ago is only recorded as seen.
    api->add(fax("a", T0 - 2h, 1, "u1"));
    api->add(fax("b", T0 - 1h, 1, "u2"));
    api->add(fax("c", T0 - 1min, 1, "u1"));
    poll();

    // The first listing asks for 500 faxes; the later polls below ask for 50.
    EXPECT_EQ(api->listLimits, QList<int>{500});
    EXPECT_EQ(state("a"), LedgerState::seen);
    EXPECT_EQ(state("b", "u2"), LedgerState::seen);
    EXPECT_EQ(state("c"), LedgerState::seen);
    EXPECT_EQ(events, (QList<PrintEvent>{PrintEvent{.time = T0,
                                                    .kind = PrintEventKind::seeded,
                                                    .count = 3,
                                                    .seedReason = SeedReason::firstRun}}));
    EXPECT_EQ(api->calls, (QList<QString>{u"unreadCount"_s, u"list"_s}));
    EXPECT_TRUE(printer->jobs.isEmpty());
    // One save holds the three entries and the poll time together, so the file never shows one
    // without the other.
    ASSERT_EQ(saves->saved.size(), 1);
    EXPECT_EQ(saves->saved.last(), *ledger);
    EXPECT_EQ(ledger->lastSuccessfulPollAt, T0);
    EXPECT_EQ(schedule->lastFullListAt, T0);
    // The very first poll reports the printer even though it is there.
    EXPECT_EQ(missingReports, QList<bool>{false});
}

TEST_F(AutoPrinterTest, AFaxThatArrivesLaterPrintsOnceStampedAfterItsClaimIsOnDisk) {
    seed();
    auto b = fax("b", T0 + 10s, 3);
    api->add(b);
    std::optional<LedgerState> onDiskWhenSent;
    printer->onCall = [&](const QString& operation) {
        // The hook runs as the printer is asked for the job, so it catches what the file said at
        // that moment. The claim has to be there already: if the program stopped after the job
        // went out, the next start would find it and not print the fax again.
        if (operation == u"printPdf") onDiskWhenSent = stateOnDisk("b");
    };
    clock->advance(30s);
    poll();

    EXPECT_EQ(api->listLimits, QList<int>{50});
    ASSERT_EQ(stamper->calls.size(), 1);
    EXPECT_EQ(stamper->calls[0].pdf, FakeInboxApi::pdfOf(u"b"_s));
    EXPECT_EQ(stamper->calls[0].pageCount, 3);
    EXPECT_EQ(stamper->calls[0].fromNumber, sender);
    EXPECT_EQ(stamper->calls[0].receivedAt, T0 + 10s);
    ASSERT_EQ(printer->jobs.size(), 1);
    EXPECT_EQ(printer->jobs[0].printerId, office);
    EXPECT_EQ(printer->jobs[0].jobName, u"Quorvel received fax"_s);
    EXPECT_EQ(printer->jobs[0].pdf, FakePageStamper::stamped(FakeInboxApi::pdfOf(u"b"_s)));
    EXPECT_EQ(onDiskWhenSent, LedgerState::claimed);
    EXPECT_EQ(events, QList<PrintEvent>{printedEvent(T0 + 30s, 3)});
    EXPECT_EQ(entry("b").state, LedgerState::printed);
    EXPECT_EQ(entry("b").printedAt, T0 + 30s);
    EXPECT_EQ(entry("b").pages, 3);
    EXPECT_EQ(entry("b").fromNumber, sender);
    EXPECT_EQ(savesSince(), 4); // listing, claim, the job's id, outcome
    EXPECT_EQ(saves->saved.last(), *ledger);
    // New faxes keep polling quick.
    EXPECT_EQ(schedule->lastActivity, T0 + 30s);

    // Nothing new: the unread count suffices and nothing prints again.
    forget();
    // This poll stops after the unread count. It asks for no list, and as nothing changed it
    // writes nothing either.
    clock->advance(30s);
    poll();
    EXPECT_EQ(api->calls, QList<QString>{u"unreadCount"_s});
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_EQ(savesSince(), 0);
    EXPECT_TRUE(events.isEmpty());
}

// The inbox of "u2" appears after the first run. Its fax x, received two hours before T0, is
// recorded as seen, while y, received ten seconds before this poll, prints. The seeded event
// therefore counts 1, not 2.
TEST_F(AutoPrinterTest, ANewInboxIsSeededAndOnlyItsRecentFaxPrints) {
    seed();
    api->add(fax("x", T0 - 2h, 1, "u2"));
    api->add(fax("y", T0 + 20s, 1, "u2"));
    clock->advance(30s);
    poll();

    EXPECT_EQ(state("x", "u2"), LedgerState::seen);
    EXPECT_EQ(state("y", "u2"), LedgerState::printed);
    EXPECT_EQ(events, (QList<PrintEvent>{PrintEvent{.time = T0 + 30s,
                                                    .kind = PrintEventKind::seeded,
                                                    .count = 1,
                                                    .seedReason = SeedReason::newInbox},
                                         printedEvent(T0 + 30s, 1)}));
}

struct RelistCase {
    const char* name;
    int newFaxes;
    bool knownFaxStillListed;
    QList<int> limits;
};

class Relisting : public AutoPrinterTest, public ::testing::WithParamInterface<RelistCase> {};

// A full page with nothing known may hide more new faxes behind it. With 50 new ones the known fax
// is the 51st and drops off the page, so the list is repeated; with 49 it is the 50th and ends the
// search. Ten faxes do not fill the page, so nothing can lie beyond them.
TEST_P(Relisting, AListingOf50WithNothingKnownIsRepeatedWith500) {
    const RelistCase& c = GetParam();
    seed();
    // Takes the known fax out of the service's inbox but not out of the ledger, so a short page
    // arrives with nothing known on it.
    if (!c.knownFaxStillListed) api->inbox.clear();
    for (int i = 0; i < c.newFaxes; ++i)
        api->add(fax(QStringLiteral("n%1").arg(i).toUtf8().constData(), T0 + seconds(i + 1), 1));
    stampPages = false;
    // The newest fax is received at most 60 seconds after T0, so five minutes later all of them
    // lie in the past.
    clock->advance(5min);
    poll();

    EXPECT_EQ(api->listLimits, c.limits);
    // Every new fax is recorded, the oldest too, even when only the second listing held it.
    for (int i = 0; i < c.newFaxes; ++i)
        EXPECT_TRUE(ledger->knows(QStringLiteral("n%1").arg(i))) << i;
    EXPECT_EQ(printer->jobs.size(), c.newFaxes);
}

// The last argument turns a row's name into the test's name. gtest wants these unique within a
// suite and made of letters and digits, hence names without spaces; the tables below do the same.
INSTANTIATE_TEST_SUITE_P(AutoPrinter, Relisting,
                         ::testing::Values(RelistCase{"SixtyNewNoneKnown", 60, true, {50, 500}},
                                           RelistCase{"FiftyNewNoneKnown", 50, true, {50, 500}},
                                           RelistCase{"FortyNineNewAndAKnownOne", 49, true, {50}},
                                           RelistCase{"TenNewNoneKnown", 10, false, {50}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Having no printer chosen is not the same as a chosen printer that has gone: the poll ends
// quietly and `missingReports` stays empty.
TEST_F(AutoPrinterTest, WithoutAChosenPrinterNothingIsAskedAndNothingSaved) {
    api->add(fax("a", T0 - 1h));
    chosenPrinter.reset();
    poll();

    EXPECT_TRUE(api->calls.isEmpty());
    EXPECT_TRUE(printer->calls.isEmpty());
    EXPECT_EQ(saves->attempts, 0);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(missingReports.isEmpty());
    EXPECT_FALSE(ledger->lastSuccessfulPollAt.has_value());
}

TEST_F(AutoPrinterTest, TheListingIsRecordedUnderTheServicesClock) {
    // The service's clock is 20 minutes behind ours: seeding compares listing times with the
    // service's received times, so it must use the service's.
    api->serviceTime = T0 - 20min;
    // Received at 11:00 while the service's clock says 11:40 and ours 12:00. The ledger has to
    // record 11:40; the schedule and the event have to say 12:00.
    api->add(fax("a", T0 - 1h));
    poll();
    EXPECT_EQ(ledger->lastSuccessfulPollAt, T0 - 20min);
    EXPECT_EQ(ledger->owners.find(identityDigest(u"u1"_s))->seededAt, T0 - 20min);
    // The schedule and the event keep the local clock.
    EXPECT_EQ(schedule->lastFullListAt, T0);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].time, T0);
}

// --- One fax's download ---

TEST_F(AutoPrinterTest, AFaxTheServiceNoLongerHasIsGoneSilently) {
    seed();
    api->add(fax("b", T0 + 10s));
    // The inbox still lists the fax but its detail no longer exists. That is an end state and not
    // a failure: no retry, no event and no attempt to download.
    api->details.remove(u"b"_s);
    clock->advance(30s);
    poll();

    EXPECT_EQ(state("b"), LedgerState::gone);
    EXPECT_EQ(stateOnDisk("b"), LedgerState::gone);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_EQ(api->count(u"fetchPdf:"_s + FakeInboxApi::downloadUrl(u"b"_s)), 0);
}

// This status ends the fax at the first look, with an event. Another status that cannot be
// printed, such as "processing" in the table further down, is tried again for 24 hours.
TEST_F(AutoPrinterTest, AFaxWhoseDownloadTheServiceAbandonedIsGivenUpAtOnce) {
    seed();
    api->add(fax("b", T0 + 10s, 4));
    api->details[u"b"_s].fax.status = u"download_abandoned"_s;
    clock->advance(30s);
    poll();

    EXPECT_EQ(state("b"), LedgerState::gaveUp);
    EXPECT_EQ(entry("b").gaveUpReason, GaveUpReason::download);
    EXPECT_EQ(stateOnDisk("b"), LedgerState::gaveUp);
    EXPECT_EQ(events, (QList<PrintEvent>{PrintEvent{.time = T0 + 30s,
                                                    .kind = PrintEventKind::gaveUp,
                                                    .pages = 4,
                                                    .gaveUpReason = GaveUpReason::download,
                                                    .fromNumber = sender}}));
    EXPECT_EQ(api->count(u"fetchPdf:"_s + FakeInboxApi::downloadUrl(u"b"_s)), 0);
    EXPECT_TRUE(printer->jobs.isEmpty());
}

TEST_F(AutoPrinterTest, AFailedSaveOfAnAbandonedFaxDoesNotTurnItIntoARetry) {
    seed();
    api->add(fax("b", T0 + 10s, 4));
    api->details[u"b"_s].fax.status = u"download_abandoned"_s;
    // Fails just the saves in which the fax has been given up. The save of the listing before it
    // goes through, so the poll gets as far as the decision under test.
    saves->failWhen = [](const PrintLedger& l) {
        const LedgerEntry* e = l.at(ref("b"));
        return e && e->state == LedgerState::gaveUp;
    };
    clock->advance(30s);
    EXPECT_THROW(poll(), Error);
    EXPECT_EQ(state("b"), LedgerState::gaveUp);
    // Zero attempts show that the error from the disk was not taken for a failed download. The
    // event has gone out although the save failed, so a second one must not follow.
    EXPECT_EQ(entry("b").downloadAttempts, 0);
    EXPECT_EQ(events.size(), 1);

    // Once the disk is back the give-up is written and reported no second time.
    saves->failWhen = nullptr;
    clock->advance(5min);
    poll();
    EXPECT_EQ(stateOnDisk("b"), LedgerState::gaveUp);
    EXPECT_EQ(events.size(), 1);
    // Counted since the seeding, so both polls together asked for the detail once. The second poll
    // wrote what the ledger already said.
    EXPECT_EQ(api->count(u"detail:b"_s), 1);
}

struct FetchFailure {
    const char* name;
    std::function<void(FakeInboxApi&)> breakDownload;
    // Doubles as the sign that a detail was read: the expected sender below is derived from it.
    std::optional<int> pagesOnGiveUp; // absent when no detail was read
};

class FetchFailures : public AutoPrinterTest, public ::testing::WithParamInterface<FetchFailure> {};

// The limit is time since the first failure, not a number of tries. The clock jumps, so only three
// tries are made: at 12:00:30, one microsecond before 24 hours later, and at the retry time that
// second try set.
TEST_P(FetchFailures, AreRetriedSilentlyAndGivenUpAfter24Hours) {
    seed();
    api->add(fax("b", T0 + 10s, 3));
    GetParam().breakDownload(*api);
    const Instant first = T0 + 30s;
    clock->set(first);
    poll();

    EXPECT_EQ(state("b"), LedgerState::retry);
    EXPECT_EQ(stateOnDisk("b"), LedgerState::retry);
    EXPECT_EQ(entry("b").nextAttemptAt, first + 30s);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(printer->jobs.isEmpty());

    // Still failing a moment before 24 hours have passed: retried, not reported.
    clock->set(first + 24h - 1us);
    poll();
    EXPECT_EQ(state("b"), LedgerState::retry);
    EXPECT_TRUE(events.isEmpty());

    // Its next try comes after 24 hours: given up then.
    const Instant giveUpAt = *entry("b").nextAttemptAt;
    // Taken from the ledger and not computed, so the test does not depend on how long the second
    // wait is. It has to lie at or past the limit, or the next poll would be one more retry.
    ASSERT_GE(giveUpAt, first + 24h);
    clock->set(giveUpAt);
    poll();
    EXPECT_EQ(state("b"), LedgerState::gaveUp);
    EXPECT_EQ(entry("b").gaveUpReason, GaveUpReason::download);
    EXPECT_EQ(stateOnDisk("b"), LedgerState::gaveUp);
    // The sender is named when the service's detail came.
    const std::optional<QString> from =
        GetParam().pagesOnGiveUp ? std::optional(sender) : std::nullopt;
    EXPECT_EQ(events, (QList<PrintEvent>{PrintEvent{.time = giveUpAt,
                                                    .kind = PrintEventKind::gaveUp,
                                                    .pages = GetParam().pagesOnGiveUp,
                                                    .gaveUpReason = GaveUpReason::download,
                                                    .fromNumber = from}}));

    // Not tried again.
    forget();
    clock->advance(1h);
    poll();
    EXPECT_EQ(api->count(u"detail:b"_s), 0);
}

// Both are initialised in the order written, so the address has to come before the operation name
// built from it. The fake files errors and gates under such names.
const QString urlB = FakeInboxApi::downloadUrl(u"b"_s);
const QString fetchB = u"fetchPdf:"_s + urlB;

// Nine ways to fail in three groups: the detail says the fax cannot be fetched yet, the download
// itself fails, or no detail can be read. Where the detail came, the final event can give three
// pages and the sender.
INSTANTIATE_TEST_SUITE_P(
    AutoPrinter, FetchFailures,
    ::testing::Values(
        FetchFailure{"NotStoredYet",
                     [](FakeInboxApi& api) { api.details[u"b"_s].fax.stored = false; }, 3},
        FetchFailure{"StatusNotPrintable",
                     [](FakeInboxApi& api) { api.details[u"b"_s].fax.status = u"processing"_s; },
                     3},
        FetchFailure{"NoDownloadUrl",
                     [](FakeInboxApi& api) { api.details[u"b"_s].downloadUrl.reset(); }, 3},
        FetchFailure{"DownloadFailed",
                     [](FakeInboxApi& api) {
                         api.errors[fetchB] = error<ApiException>("Download failed (500)");
                     },
                     3},
        FetchFailure{"NotAPdf",
                     [](FakeInboxApi& api) {
                         api.errors[fetchB] = error<ApiException>("Downloaded file is not a PDF");
                     },
                     3},
        FetchFailure{"OverItsByteBudget",
                     [](FakeInboxApi& api) {
                         api.errors[fetchB] = error<ApiException>("Download too large");
                     },
                     3},
        FetchFailure{
            "DownloadTimedOut",
            [](FakeInboxApi& api) { api.errors[fetchB] = error<TimeoutError>("Timed out"); }, 3},
        FetchFailure{"DetailUnreachable",
                     [](FakeInboxApi& api) {
                         // With no detail the page count and the sender stay unknown, so the
                         // give-up event is expected without either, although the listed fax had
                         // both.
                         api.errors[u"detail:b"_s] = error<NetworkError>("Connection refused");
                     },
                     std::nullopt},
        FetchFailure{"DetailMalformed",
                     [](FakeInboxApi& api) {
                         api.errors[u"detail:b"_s] = error<ApiException>("Malformed fax detail");
                     },
                     std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutoPrinterTest, AFaxNotStoredYetBacksOffWhileTheNextOnePrints) {
    seed();
    api->add(fax("b", T0 + 10s));
    api->add(fax("c", T0 + 20s));
    // Only the detail is changed, so the fax is listed as usual and fails when the poll turns to
    // it. The fax after it must not have to wait for it.
    api->details[u"b"_s].fax.stored = false;
    const Instant first = T0 + 30s;
    // The first try is at 12:00:30 and fails, which sets the next for 12:01:00. That one fails too
    // and waits 60 seconds, so the fax prints at 12:02:00.
    clock->set(first);
    poll();
    EXPECT_EQ(state("b"), LedgerState::retry);
    EXPECT_EQ(state("c"), LedgerState::printed);
    EXPECT_EQ(events, QList<PrintEvent>{printedEvent(first, 2)});

    forget();
    clock->set(first + 29s);
    // One second early: the poll runs, but the fax is not due and its detail is not asked for.
    poll();
    EXPECT_EQ(api->count(u"detail:b"_s), 0); // not due before its 30 seconds

    clock->set(first + 30s);
    poll();
    EXPECT_EQ(api->count(u"detail:b"_s), 1);
    EXPECT_EQ(entry("b").nextAttemptAt, first + 30s + 60s); // the second wait is twice as long

    // Stored at last: printed, with no event for the failures before.
    api->details[u"b"_s].fax.stored = true;
    clock->set(first + 90s);
    poll();
    EXPECT_EQ(state("b"), LedgerState::printed);
    EXPECT_EQ(events, QList<PrintEvent>{printedEvent(first + 90s, 2)});
}

// --- Stamping ---

struct StampCase {
    const char* name;
    bool stampOn;
    // Raised by the fake stamper when it is called; null means that stamping works.
    std::exception_ptr error;
    bool printedStamped;
    std::optional<PrintEventKind> before; // the event that precedes `printed`
};

class Stamping : public AutoPrinterTest, public ::testing::WithParamInterface<StampCase> {};

// A stamp that cannot be made costs the fax its stamp and nothing more: the file as downloaded
// goes to the printer, and a separate event tells why before the usual printed event.
TEST_P(Stamping, NeverStopsAPrint) {
    const StampCase& c = GetParam();
    seed();
    api->add(fax("b", T0 + 10s, 3));
    stampPages = c.stampOn;
    stamper->error = c.error;
    clock->advance(30s);
    poll();

    const QByteArray downloaded = FakeInboxApi::pdfOf(u"b"_s);
    ASSERT_EQ(printer->jobs.size(), 1);
    EXPECT_EQ(printer->jobs[0].pdf,
              c.printedStamped ? FakePageStamper::stamped(downloaded) : downloaded);
    EXPECT_EQ(stamper->calls.size(), c.stampOn ? 1 : 0);
    QList<PrintEvent> expected;
    // The stamping event carries the page count but no sender, unlike the printed event that
    // follows it in the same poll.
    if (c.before) expected.append(PrintEvent{.time = T0 + 30s, .kind = *c.before, .pages = 3});
    expected.append(printedEvent(T0 + 30s, 3));
    EXPECT_EQ(events, expected);
    EXPECT_EQ(state("b"), LedgerState::printed);
}

// Too many pages counts as skipped, other errors as failed. The last row throws a plain int, so
// the code has to catch more than exception classes to keep the print going.
INSTANTIATE_TEST_SUITE_P(
    AutoPrinter, Stamping,
    ::testing::Values(StampCase{"Stamped", true, nullptr, true, std::nullopt},
                      StampCase{"Off", false, nullptr, false, std::nullopt},
                      StampCase{"TooManyPages", true,
                                std::make_exception_ptr(TooManyPagesToStamp(100)), false,
                                PrintEventKind::stampSkipped},
                      StampCase{"NoPages", true, error<Error>("The fax has no pages"), false,
                                PrintEventKind::stampFailed},
                      StampCase{"HelperCrashed", true, error<Error>("The stamping helper crashed"),
                                false, PrintEventKind::stampFailed},
                      StampCase{"NotAnException", true, std::make_exception_ptr(42), false,
                                PrintEventKind::stampFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The print job ---

struct JobFailure {
    const char* name;
    std::function<void(FakeFaxPrinter&)> failJobs;
};

class JobFailures : public AutoPrinterTest, public ::testing::WithParamInterface<JobFailure> {};

// Retried after the back-off, not at every poll, and given up only 24 hours after the first.
TEST_P(JobFailures, AreRetriedWithBackOffAndGivenUpAfterTwentyFourHours) {
    seed();
    api->add(fax("b", T0 + 10s, 3));
    GetParam().failJobs(*printer);
    // A failed job sends no stamp event, even when stamping had a problem.
    stamper->error = std::make_exception_ptr(TooManyPagesToStamp(100));

    QList<LedgerState> states;
    // Five polls, three jobs. The first fails at +30s and is due again at +60s; the second failure
    // waits 60 seconds, so +90s is too early. At 24h + 30s exactly 24 hours have passed since the
    // first failure, and the third one is final. At 25h nothing is tried.
    for (const Instant t : {T0 + 30s, T0 + 60s, T0 + 90s, T0 + 24h + 30s, T0 + 25h}) {
        clock->set(t);
        poll();
        states.append(*state("b"));
    }
    EXPECT_EQ(
        events,
        (QList<PrintEvent>{
            PrintEvent{
                .time = T0 + 30s, .kind = PrintEventKind::failed, .pages = 3, .fromNumber = sender},
            PrintEvent{
                .time = T0 + 60s, .kind = PrintEventKind::failed, .pages = 3, .fromNumber = sender},
            PrintEvent{.time = T0 + 24h + 30s,
                       .kind = PrintEventKind::gaveUp,
                       .pages = 3,
                       .gaveUpReason = GaveUpReason::print,
                       .fromNumber = sender}}));
    EXPECT_EQ(fullEvents[0].retryAt, T0 + 60s);
    EXPECT_EQ(fullEvents[1].retryAt, T0 + 120s) << "the wait doubles";
    EXPECT_EQ(fullEvents[0].faxId, u"b"_s);
    // The reason is tested for being there, not for its wording, because the two rows of the table
    // fail in different ways.
    EXPECT_TRUE(fullEvents[0].reason);
    EXPECT_EQ(states,
              (QList<LedgerState>{LedgerState::retry, LedgerState::retry, LedgerState::retry,
                                  LedgerState::gaveUp, LedgerState::gaveUp}));
    EXPECT_EQ(entry("b").gaveUpReason, GaveUpReason::print);
    EXPECT_EQ(stateOnDisk("b"), LedgerState::gaveUp);
    EXPECT_EQ(printer->calls.count(u"printPdf"_s), 3); // none inside a back-off, none after
}

INSTANTIATE_TEST_SUITE_P(AutoPrinter, JobFailures,
                         ::testing::Values(JobFailure{"NotDone",
                                                      [](FakeFaxPrinter& p) {
                                                          // One outcome for each of the five polls, more than
                                                          // the three jobs that are asked for, so the list
                                                          // cannot run out.
                                                          p.outcomes = QList<PrintOutcome>(
                                                              5, PrintOutcome::failed);
                                                      }},
                                           JobFailure{"ServiceError",
                                                      [](FakeFaxPrinter& p) {
                                                          p.errors[u"printPdf"_s] =
                                                              error<PrintingServiceError>(
                                                                  "cupsd went away");
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Following the job ---

struct JobEnding {
    const char* name;
    JobStatus status;
    PrintEventKind logged;
    LedgerState state;
    bool retried; // another job goes out once its back-off has passed
};

class JobEndings : public AutoPrinterTest, public ::testing::WithParamInterface<JobEnding> {};

// A job sent is claimed until the scheduler says how it ended; only a completed job prints.
TEST_P(JobEndings, SettleTheFaxAsTheSchedulerSays) {
    seed();
    api->add(fax("b", T0 + 10s, 3));
    // Set before the job exists: the fake gives its first job the id 1, as the entry's jobId
    // confirms below. With the job still processing, the poll ends without a verdict.
    printer->jobStates.insert(1, JobStatus{.state = JobState::processing});
    clock->set(T0 + 30s);
    poll();
    EXPECT_EQ(state("b"), LedgerState::claimed);
    EXPECT_EQ(stateOnDisk("b"), LedgerState::claimed);
    EXPECT_EQ(entry("b").jobId, 1);
    EXPECT_TRUE(events.isEmpty());
    // Following is how the auto printer says that something is open. The claimed fax still counts
    // as waiting until its job has ended.
    EXPECT_TRUE(autoPrinter->needsFollowing());
    EXPECT_EQ(autoPrinter->waitingCount(), 1);

    // insert replaces the earlier state of the same job, so the next look finds it ended.
    printer->jobStates.insert(1, GetParam().status);
    clock->set(T0 + 40s);
    // follow() settles the job without a poll of the inbox. Its argument answers the same question
    // as poll's: is this still wanted?
    runTask(autoPrinter->follow([] { return true; }));
    ASSERT_EQ(fullEvents.size(), 1);
    EXPECT_EQ(fullEvents[0].kind, GetParam().logged);
    EXPECT_EQ(fullEvents[0].faxId, u"b"_s);
    EXPECT_EQ(fullEvents[0].jobId, 1);
    EXPECT_EQ(fullEvents[0].fromNumber, sender);
    EXPECT_EQ(fullEvents[0].printerId, office);
    EXPECT_EQ(state("b"), GetParam().state);
    EXPECT_EQ(stateOnDisk("b"), GetParam().state);
    EXPECT_FALSE(autoPrinter->needsFollowing());

    // Two hours are past the first back-off, so a fax that may be tried again gets its second job
    // in this poll. For the others the count stays at one.
    clock->set(T0 + 2h);
    poll();
    EXPECT_EQ(printer->jobs.size(), GetParam().retried ? 2 : 1);
}

// A new job goes out only after an end without a sign of paper: an abort, or a cancel by the
// system. A person's cancel is respected, two completed impressions would be printed twice, and a
// job the scheduler no longer knows may have printed, so these are not repeated.
INSTANTIATE_TEST_SUITE_P(
    AutoPrinter, JobEndings,
    ::testing::Values(
        JobEnding{"Completed",
                  {.state = JobState::completed},
                  PrintEventKind::printed,
                  LedgerState::printed,
                  false},
        JobEnding{"CanceledByAPerson",
                  {.state = JobState::canceled, .reasons = {u"job-canceled-by-user"_s}},
                  PrintEventKind::canceled,
                  LedgerState::gaveUp,
                  false},
        JobEnding{"CanceledBySystem",
                  {.state = JobState::canceled, .reasons = {u"job-canceled-after-timeout"_s}},
                  PrintEventKind::failed,
                  LedgerState::retry,
                  true},
        JobEnding{"Aborted",
                  {.state = JobState::aborted},
                  PrintEventKind::failed,
                  LedgerState::retry,
                  true},
        JobEnding{"AbortedAfterPages",
                  {.state = JobState::aborted, .impressionsCompleted = 2},
                  PrintEventKind::partlyPrinted,
                  LedgerState::gaveUp,
                  false},
        JobEnding{"ForgottenByTheScheduler",
                  {.state = JobState::unknown},
                  PrintEventKind::uncertain,
                  LedgerState::printedUncertain,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// A queue that cannot take jobs holds the faxes back: no job, no retry spent, and the state
// says why.
TEST_F(AutoPrinterTest, AStoppedQueueHoldsTheFaxesBackWithoutSpendingRetries) {
    seed();
    api->add(fax("b", T0 + 10s, 3));
    printer->statusOf.insert(office, PrinterStatus{.found = true,
                                                   .stopped = true,
                                                   .reasons = {u"media-empty-error"_s},
                                                   .message = u"Load paper"_s});
    clock->set(T0 + 30s);
    poll();
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_EQ(state("b"), LedgerState::pending);
    EXPECT_TRUE(autoPrinter->needsFollowing());
    ASSERT_TRUE(autoPrinter->printerStatus());
    // The text puts the queue's message first and then, in brackets, its state and reasons. The
    // reason "media-empty-error" loses its severity suffix and shows as "media-empty".
    EXPECT_EQ(autoPrinter->printerStatus()->waitReason(), u"Load paper (stopped, media-empty)"_s);

    // Without an entry the fake goes back to its ordinary status. follow() then sends the waiting
    // fax itself, with no new poll in between.
    printer->statusOf.remove(office);
    runTask(autoPrinter->follow([] { return true; }));
    EXPECT_EQ(printer->jobs.size(), 1);
    EXPECT_EQ(state("b"), LedgerState::printed);
    // Still zero after the print, so neither the wait nor the job that succeeded was counted as a
    // failed try.
    EXPECT_EQ(entry("b").printAttempts, 0);
}

// --- The printer ---

TEST_F(AutoPrinterTest, AMissingPrinterIsReportedOnceEachWayAndItsFaxesPrintOldestFirst) {
    seed();
    // The chosen printer is still the office one, which is no longer installed. The other printer
    // must not be used in its place.
    printer->installed = {upstairs};
    api->add(fax("a", T0 + 10s));
    api->add(fax("b", T0 + 20s));
    clock->advance(30s);
    poll();

    // Listed and saved all the same.
    EXPECT_EQ(state("a"), LedgerState::pending);
    EXPECT_EQ(stateOnDisk("b"), LedgerState::pending);
    EXPECT_EQ(missingReports, (QList<bool>{false, true}));
    EXPECT_EQ(api->count(u"detail:a"_s), 0);
    EXPECT_TRUE(printer->jobs.isEmpty());

    clock->advance(30s);
    poll();
    // The second poll finds the printer still gone and adds no report; only a change is reported.
    EXPECT_EQ(missingReports, (QList<bool>{false, true}));

    printer->installed = {office};
    clock->advance(30s);
    poll();
    EXPECT_EQ(missingReports, (QList<bool>{false, true, false}));
    ASSERT_EQ(printer->jobs.size(), 2);
    // Fax a was received at +10s and b at +20s, so a comes first. Both had waited through two
    // polls.
    EXPECT_EQ(printer->jobs[0].pdf, FakePageStamper::stamped(FakeInboxApi::pdfOf(u"a"_s)));
    EXPECT_EQ(printer->jobs[1].pdf, FakePageStamper::stamped(FakeInboxApi::pdfOf(u"b"_s)));
}

TEST_F(AutoPrinterTest, APrinterRemovedBeforeTheJobReleasesTheClaimAndStopsTheLoop) {
    seed();
    api->add(fax("a", T0 + 10s));
    api->add(fax("b", T0 + 20s));
    printer->onCall = [this](const QString& operation) {
        // The printer disappears while it is being asked for the job, after the claim has been
        // saved. No job came of it, so the claim has to be taken back in memory and on disk; left
        // there, it would read as an uncertain print at the next start.
        if (operation == u"printPdf") printer->installed.removeAll(office);
    };
    clock->advance(30s);
    poll();

    EXPECT_EQ(state("a"), LedgerState::pending);
    EXPECT_EQ(stateOnDisk("a"), LedgerState::pending);
    EXPECT_EQ(missingReports, (QList<bool>{false, true}));
    // The next fax is not even looked at, as it would go to the same printer that has just gone.
    EXPECT_EQ(api->count(u"detail:b"_s), 0);
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_TRUE(events.isEmpty());

    // The hook has to go before the printer returns, or the next job would remove it again.
    printer->onCall = nullptr;
    printer->installed = {office};
    clock->advance(30s);
    poll();
    EXPECT_EQ(missingReports, (QList<bool>{false, true, false}));
    EXPECT_EQ(state("a"), LedgerState::printed);
    EXPECT_EQ(state("b"), LedgerState::printed);
}

TEST_F(AutoPrinterTest, APrinterChangedDuringStampingLeavesTheFaxUnclaimedForTheNextPoll) {
    seed();
    api->add(fax("a", T0 + 10s));
    api->add(fax("b", T0 + 20s));
    // The choice changes after the download and before the claim. The poll has to notice it there
    // and leave the fax pending, or the job would go to a printer that is no longer chosen.
    stamper->onStamp = [this] { chosenPrinter = upstairs; };
    clock->advance(30s);
    poll();

    EXPECT_EQ(state("a"), LedgerState::pending);
    EXPECT_EQ(savesSince(), 1); // the listing only
    EXPECT_EQ(api->count(u"detail:b"_s), 0);
    EXPECT_EQ(printer->calls.count(u"printPdf"_s), 0);

    stamper->onStamp = nullptr;
    clock->advance(30s);
    poll();
    // Both faxes go out in the next poll, and the stamped page is not kept from the first: the fax
    // starts again with the new printer.
    ASSERT_EQ(printer->jobs.size(), 2);
    EXPECT_EQ(printer->jobs[0].printerId, upstairs);
    EXPECT_EQ(state("a"), LedgerState::printed);
}

// --- Currency ---

struct ClaimOvertaken {
    const char* name;
    int failedJobsBefore;
    // The state before the claim, to which a release goes back: pending on the first try, retry
    // after a failed job.
    LedgerState released;
};

class ClaimOvertakenTest : public AutoPrinterTest,
                           public ::testing::WithParamInterface<ClaimOvertaken> {};

TEST_P(ClaimOvertakenTest, AClaimNoLongerWantedIsReleasedAndSavedWithoutAJob) {
    seed();
    api->add(fax("b", T0 + 10s));
    for (int i = 0; i < GetParam().failedJobsBefore; ++i) {
        printer->outcomes = {PrintOutcome::failed};
        // A first failure at 12:00:30 is due again at 12:01:00, which is where the advance after
        // this loop puts the clock. In the second row the fax is thus due exactly when it has to
        // be claimed.
        clock->advance(30s);
        poll();
    }
    const auto jobsBefore = printer->calls.count(u"printPdf"_s);
    // Withdraws the poll while the claim is being saved, the last moment before the job. The poll
    // has to ask again after the save, or it would still print.
    saves->onSave = [this](const PrintLedger& l) {
        const LedgerEntry* e = l.at(ref("b"));
        if (e && e->state == LedgerState::claimed) current = false;
    };
    clock->advance(30s);
    poll();

    EXPECT_EQ(state("b"), GetParam().released);
    // With no next time set, the fax is due at once: a poll that was withdrawn is no failure and
    // earns no back-off.
    EXPECT_FALSE(entry("b").nextAttemptAt.has_value());
    EXPECT_EQ(stateOnDisk("b"), GetParam().released);
    EXPECT_EQ(printer->calls.count(u"printPdf"_s), jobsBefore);
}

INSTANTIATE_TEST_SUITE_P(AutoPrinter, ClaimOvertakenTest,
                         ::testing::Values(ClaimOvertaken{"FirstTry", 0, LedgerState::pending},
                                           ClaimOvertaken{"AfterAFailedJob", 1,
                                                          LedgerState::retry}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Overtaken {
    const char* name;
    const char* at; // the operation during which the poll stops being wanted
    // Saves since the seeding: none when the poll stops before its listing is recorded, one for
    // the listing after that.
    qsizetype saves;
    bool listed;
};

class OvertakenPoll : public AutoPrinterTest, public ::testing::WithParamInterface<Overtaken> {};

TEST_P(OvertakenPoll, StopsAtTheNextCheckWithoutTouchingTheFax) {
    const Overtaken& c = GetParam();
    seed();
    api->add(fax("b", T0 + 10s));
    // One hook serves all three fakes and acts when the operation in the row comes up. The
    // stamper's hook gets no operation name, so it passes the word "stamp" itself.
    const auto overtake = [this, &c](const QString& operation) {
        if (operation == s(c.at)) current = false;
    };
    api->onCall = overtake;
    printer->onCall = overtake;
    stamper->onStamp = [&] { overtake(u"stamp"_s); };
    clock->advance(30s);
    poll();

    // After the listing nothing more may be written. The fax stays pending, with no claim, no
    // failed try and no event, so the next wanted poll finds it untouched.
    EXPECT_EQ(savesSince(), c.saves);
    EXPECT_EQ(ledger->knows(u"b"_s), c.listed);
    if (c.listed) EXPECT_EQ(state("b"), LedgerState::pending);
    EXPECT_EQ(printer->calls.count(u"printPdf"_s), 0);
    EXPECT_TRUE(events.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    AutoPrinter, OvertakenPoll,
    ::testing::Values(Overtaken{"CheckingThePrinter", "printerStatus", 0, false},
                      Overtaken{"AskingUnread", "unreadCount", 0, false},
                      Overtaken{"Listing", "list", 0, false},
                      Overtaken{"ReadingTheDetail", "detail:b", 1, true},
                      Overtaken{"Downloading", "fetchPdf:http://127.0.0.1:9/pdf/b", 1, true},
                      Overtaken{"Stamping", "stamp", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Before the job a withdrawn poll stops; once the job has gone out it has to finish its records.
// Otherwise the claim would stay on disk and the next start would report an uncertain print.
TEST_F(AutoPrinterTest, AJobSentIsRecordedEvenWhenThePollIsNoLongerWanted) {
    seed();
    api->add(fax("b", T0 + 10s));
    printer->onCall = [this](const QString& operation) {
        if (operation == u"printPdf") current = false;
    };
    clock->advance(30s);
    poll();
    EXPECT_EQ(stateOnDisk("b"), LedgerState::printed);
    EXPECT_EQ(events, QList<PrintEvent>{printedEvent(T0 + 30s, 2)});
}

// --- Errors raised out of the poll ---

struct Raised {
    const char* name;
    const char* at;
    std::exception_ptr error;
    bool listed;
};

class RaisedErrors : public AutoPrinterTest, public ::testing::WithParamInterface<Raised> {};

TEST_P(RaisedErrors, EndThePollAndLeaveTheFaxAsItWas) {
    const Raised& c = GetParam();
    seed();
    api->add(fax("b", T0 + 10s));
    // The error is filed with both fakes under the same operation name, and the one that has this
    // operation raises it. The row need not say which fake is meant.
    api->errors[s(c.at)] = c.error;
    printer->errors[s(c.at)] = c.error;
    // Kept from before the poll: a poll that fails before its listing must not move these times,
    // or it would pass for a successful one.
    const std::optional<Instant> listedAt = ledger->lastSuccessfulPollAt;
    const std::optional<Instant> fullListAt = schedule->lastFullListAt;
    clock->advance(30s);

    std::exception_ptr raised;
    try {
        poll();
    } catch (...) {
        raised = std::current_exception();
    }
    expectSameError(raised, c.error);
    EXPECT_EQ(ledger->knows(u"b"_s), c.listed);
    if (!c.listed) {
        EXPECT_EQ(ledger->lastSuccessfulPollAt, listedAt);
        EXPECT_EQ(schedule->lastFullListAt, fullListAt);
    }
    // Pending and not retry: these errors concern the whole poll, so they are not held against the
    // fax.
    if (c.listed) EXPECT_EQ(state("b"), LedgerState::pending);
    EXPECT_EQ(entry("old").state, LedgerState::seen);
    EXPECT_EQ(savesSince(), c.listed ? 1 : 0);
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_TRUE(events.isEmpty());
}

// For a single fax's detail or download the rows raise only SignInRequired, since signing in again
// concerns all faxes. Other errors there, such as a timeout, set that fax to retry, as the
// FetchFailures cases show. Errors of the unread count, the listing or the printer check end the
// poll whatever their type.
INSTANTIATE_TEST_SUITE_P(
    AutoPrinter, RaisedErrors,
    ::testing::Values(
        Raised{"SignInRequiredAskingUnread", "unreadCount", error<SignInRequired>("expired"),
               false},
        Raised{"SignInRequiredListing", "list", error<SignInRequired>("expired"), false},
        Raised{"SignInRequiredReadingTheDetail", "detail:b", error<SignInRequired>("expired"),
               true},
        Raised{"SignInRequiredDownloading", "fetchPdf:http://127.0.0.1:9/pdf/b",
               error<SignInRequired>("ended"), true},
        Raised{"UnreadFailed", "unreadCount", error<ApiException>("Quorvel API error 500"), false},
        Raised{"ListingTimedOut", "list", error<TimeoutError>("Timed out"), false},
        Raised{"PrinterCheckFailed", "printerStatus", error<PrintingServiceError>("no scheduler"),
               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutoPrinterTest, AFailedSaveOfTheClaimStopsThePollBeforeTheJob) {
    seed();
    api->add(fax("b", T0 + 10s));
    saves->failWhen = [](const PrintLedger& l) {
        const LedgerEntry* e = l.at(ref("b"));
        return e && e->state == LedgerState::claimed;
    };
    clock->advance(30s);
    EXPECT_THROW(poll(), Error);
    EXPECT_EQ(printer->calls.count(u"printPdf"_s), 0);
    // Memory and file disagree on purpose here. The claim stays in memory, which keeps the fax
    // from being tried again by this auto printer, while the file still says pending.
    EXPECT_EQ(state("b"), LedgerState::claimed);
    EXPECT_EQ(stateOnDisk("b"), LedgerState::pending);

    // Not due again while this auto printer runs.
    saves->failWhen = nullptr;
    clock->advance(30s);
    poll();
    EXPECT_EQ(printer->calls.count(u"printPdf"_s), 0);

    // The next start reads the file, which never said claimed, and prints the fax.
    ledger = std::make_shared<PrintLedger>(*saves->onDisk());
    // make() hands over the ledger the field points to, so it has to follow the line above. The
    // file holds no claim, so recover() finds nothing interrupted and sends no event.
    autoPrinter = make();
    runTask(autoPrinter->recover());
    EXPECT_TRUE(events.isEmpty());
    clock->advance(30s);
    poll();
    EXPECT_EQ(printer->jobs.size(), 1);
    EXPECT_EQ(state("b"), LedgerState::printed);
}

// --- One poll at a time ---

TEST_F(AutoPrinterTest, TwoPollsAtOnceRunOneAfterTheOther) {
    seed();
    api->add(fax("b", T0 + 10s));
    clock->advance(30s);
    // The gate stops the first poll in the middle of its download, so the second one starts while
    // the first is still running.
    api->gates.insert(u"fetchPdf:"_s + FakeInboxApi::downloadUrl(u"b"_s), OneShot<void>());
    auto first = startPoll();
    auto second = startPoll();
    settle();
    ASSERT_TRUE(autoPrinter->inFlight().has_value());
    // The second has not even asked for the unread count.
    EXPECT_EQ(api->count(u"unreadCount"_s), 1);

    api->gates[u"fetchPdf:"_s + FakeInboxApi::downloadUrl(u"b"_s)].complete();
    runTask(std::move(first));
    runTask(std::move(second));
    // The second unread count comes after the first poll's download, which shows that the polls
    // did not mix. The second finds nothing new and goes no further, so there is one job.
    EXPECT_EQ(api->calls, (QList<QString>{u"unreadCount"_s, u"list"_s, u"detail:b"_s,
                                          u"fetchPdf:"_s + FakeInboxApi::downloadUrl(u"b"_s),
                                          u"unreadCount"_s}));
    EXPECT_EQ(printer->jobs.size(), 1);
    EXPECT_FALSE(autoPrinter->inFlight().has_value());
}

TEST_F(AutoPrinterTest, APollWaitingForAnotherDoesNotSeeItsFailure) {
    seed();
    api->gates.insert(u"unreadCount"_s, OneShot<void>());
    api->errors.insert(u"unreadCount"_s, error<ApiException>("Quorvel API error 503"));
    auto first = startPoll();
    auto second = startPoll();
    auto third = startPoll();
    settle();
    EXPECT_EQ(api->count(u"unreadCount"_s), 1);
    // The errors are cleared before the gate opens. The first poll still fails, since it met its
    // error when it reached the gate, while the two waiting ones find the service working.
    api->errors.clear();
    api->gates[u"unreadCount"_s].complete();

    EXPECT_THROW(runTask(std::move(first)), ApiException);
    EXPECT_NO_THROW(runTask(std::move(second)));
    EXPECT_NO_THROW(runTask(std::move(third)));
    // Each waiting poll does its own work afterwards; the second and third are not merged into
    // one.
    EXPECT_EQ(api->count(u"unreadCount"_s), 3);
}

TEST_F(AutoPrinterTest, InFlightCompletesWithoutRaisingWhenThePollFails) {
    seed();
    OneShot<void> gate;
    // The map gets a copy, and completing `gate` still releases the poll: copies of a OneShot
    // share their state.
    api->gates.insert(u"unreadCount"_s, gate);
    api->errors.insert(u"unreadCount"_s, error<ApiException>("Quorvel API error 503"));
    auto running = startPoll();
    const std::optional<AutoPrinter::PollDone> done = autoPrinter->inFlight();
    ASSERT_TRUE(done.has_value());
    gate.complete();
    // Waiting for the end of a poll tells that it ended, not how. The error goes to whoever holds
    // the poll's own task, which is checked next.
    EXPECT_NO_THROW(runTask(awaitDone(*done)));
    EXPECT_THROW(runTask(std::move(running)), ApiException);
}

// --- Dropped while a poll runs ---

struct Dropped {
    const char* name;
    const char* gateOf; // the operation the poll is waiting for when it is dropped
    // Says which of the two fakes gets the gate: the printer's or the service's.
    bool onPrinter;
    bool printed;
};

class DroppedMidPoll : public AutoPrinterTest, public ::testing::WithParamInterface<Dropped> {};

TEST_P(DroppedMidPoll, ThePollKeepsWhatItUsesAliveAndFinishes) {
    const Dropped& c = GetParam();
    seed();
    api->add(fax("b", T0 + 10s));
    clock->advance(30s);
    OneShot<void> gate;
    (c.onPrinter ? printer->gates : api->gates).insert(s(c.gateOf), gate);

    auto running = startPoll();
    // Lets the poll run up to its gate before the owner lets go, so the drop comes during the
    // operation in the row and not before it.
    settle();
    const std::optional<AutoPrinter::PollDone> done = autoPrinter->inFlight();
    ASSERT_TRUE(done.has_value());

    // The owner lets go of everything, as the controller does when printing stops.
    const std::weak_ptr<FakeInboxApi> apiLeft = api;
    const std::weak_ptr<PrintLedger> ledgerLeft = ledger;
    const std::weak_ptr<FakeFaxPrinter> printerLeft = printer;
    autoPrinter.reset();
    api.reset();
    ledger.reset();
    printer.reset();
    stamper.reset();
    schedule.reset();
    // The poll's question reads this field of the fixture, which outlives the poll, so it can
    // still be asked after the auto printer is gone.
    current = false;
    ASSERT_FALSE(apiLeft.expired());

    // Opened through the local copy, as the fixture's pointers to the fakes have been reset.
    gate.complete();
    runTask(awaitDone(*done));
    runTask(std::move(running));

    // Once the poll has ended it must let go of what it held; a leftover reference in the
    // coroutine would keep these from expiring.
    EXPECT_TRUE(apiLeft.expired());
    EXPECT_TRUE(ledgerLeft.expired());
    EXPECT_TRUE(printerLeft.expired());
    // The ledger in memory is gone by now, so the saved one is the place to see what the poll
    // recorded.
    const LedgerEntry* b = saves->onDisk()->at(ref("b"));
    ASSERT_NE(b, nullptr);
    // A job handed to the printer is recorded; a download is abandoned at the next check.
    EXPECT_EQ(b->state, c.printed ? LedgerState::printed : LedgerState::pending);
    EXPECT_EQ(events.size(), c.printed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(AutoPrinter, DroppedMidPoll,
                         ::testing::Values(Dropped{"WhileDownloading",
                                                   "fetchPdf:http://127.0.0.1:9/pdf/b", false,
                                                   false},
                                           Dropped{"WhileTheJobIsSent", "printPdf", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Recovery and pruning ---

TEST_F(AutoPrinterTest, RecoverTurnsClaimsIntoUncertainPrintsAndLogsThemAfterSaving) {
    seed({fax("a", T0 - 3h), fax("b", T0 - 2h), fax("c", T0 - 1h)});
    // Writes the claims straight into the ledger, as they would stand if the program had stopped
    // between claiming a fax and learning how its job ended.
    ledger->owners.find(ref("a").owner)->entries.find(u"a"_s)->state = LedgerState::claimed;
    ledger->owners.find(ref("c").owner)->entries.find(u"c"_s)->state = LedgerState::claimed;
    clock->advance(1h);
    auto next = make();
    qsizetype savedWhenLogged = -1;
    // Notes how many saves there were when an event arrived. One means the file was written first,
    // so a stop right after the event would not lead to a second report.
    onEventCheck = [&] { savedWhenLogged = savesSince(); };
    runTask(next->recover());

    EXPECT_EQ(state("a"), LedgerState::printedUncertain);
    // The time of the recovery, as the real time of the print is not known. Nobody can tell
    // whether paper came out, so the fax is not printed again.
    EXPECT_EQ(entry("a").printedAt, T0 + 1h);
    EXPECT_EQ(state("b"), LedgerState::seen);
    EXPECT_EQ(state("c"), LedgerState::printedUncertain);
    EXPECT_EQ(stateOnDisk("c"), LedgerState::printedUncertain);
    EXPECT_EQ(savesSince(), 1);
    EXPECT_EQ(savedWhenLogged, 1);
    const PrintEvent interrupted{.time = T0 + 1h, .kind = PrintEventKind::interrupted};
    EXPECT_EQ(events, (QList<PrintEvent>{interrupted, interrupted}));

    // Nothing to recover or prune: nothing written.
    forget();
    // A second recovery finds no claims left and nothing old enough to prune, so it leaves the
    // file alone.
    runTask(make()->recover());
    EXPECT_EQ(savesSince(), 0);
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(AutoPrinterTest, TheLedgerIsPrunedOnceADay) {
    // Received 90 days less an hour before the start: kept at the start, old enough to go
    // a day later.
    seed({fax("old", T0 - PrintLedger::retention + 1h)});
    ledger->owners.find(ref("old").owner)->entries.find(u"old"_s)->state = LedgerState::printed;
    // Gone from the inbox too, or the next listing would record it again.
    api->inbox.clear();

    // The fax is already 90 days and almost 23 hours old, past its keeping time. It stays all the
    // same, because a day has not quite passed since the pruning at the start; one microsecond
    // later it goes.
    clock->set(T0 + 24h - 1us);
    poll();
    EXPECT_TRUE(ledger->knows(u"old"_s));

    clock->set(T0 + 24h);
    poll();
    EXPECT_FALSE(ledger->knows(u"old"_s));
    EXPECT_FALSE(saves->onDisk()->knows(u"old"_s));
}

TEST_F(AutoPrinterTest, RecoverPrunesAtOnce) {
    // Puts a fax into the ledger without a poll, received 90 days and an hour before T0. The
    // recovery has to remove it at the start and save the ledger for that alone.
    ledger->select({fax("ancient", T0 - PrintLedger::retention - 1h)}, T0 - 1h);
    auto next = make();
    runTask(next->recover());
    EXPECT_FALSE(ledger->knows(u"ancient"_s));
    EXPECT_EQ(saves->saved.size(), 1);
    EXPECT_TRUE(events.isEmpty());
}

} // namespace

// --- Routing ---

TEST_F(AutoPrinterTest, AStoppedRoutePrinterHoldsOnlyItsFaxesEvenBeforeTheSenderIsKnown) {
    // The rules are tried in order. As the first depends on the sender, a fax whose sender is
    // unknown cannot be matched to the inbox rule below it until the sender has been asked for.
    rules = {RouteRule::make(RouteMatch::senderPrefix, u"+1212"_s, upstairs),
             RouteRule::make(RouteMatch::inbox, u"u2"_s, upstairs)};
    seed();
    ReceivedFax local = fax("local", T0 - 1min);
    // The area code 415 misses the prefix +1212, and the inbox is "u1", so no rule applies and the
    // fax goes to the chosen printer. The prefix is compared without regard to spaces and
    // brackets, as the fax below matches it.
    local.fromNumber = u"+1 (415) 555-0100"_s;
    api->add(local);
    ReceivedFax newyork = fax("newyork", T0 - 2min); // the sender rule: upstairs
    newyork.fromNumber = u"+1 (212) 555-0100"_s;
    api->add(newyork);
    // The inbox is new at this poll, but a fax three minutes old counts as recent, so it is left
    // to print and not recorded as seen.
    api->add(fax("second", T0 - 3min, 2, "u2")); // the second inbox, upstairs
    printer->statusOf[upstairs] = PrinterStatus{.found = true, .stopped = true};
    poll();
    // Only the fax for the office printer goes out. A stopped printer holds back its own faxes and
    // not the whole round.
    ASSERT_EQ(printer->jobs.size(), 1);
    EXPECT_EQ(printer->jobs[0].printerId, office);
    EXPECT_EQ(state("local"), LedgerState::printed);
    // A new auto printer over the same ledger knows no sender until it asks.
    forget();
    autoPrinter = make();
    printer->jobs.clear();
    // This auto printer has not polled, so it routes from the ledger alone and has to fetch each
    // sender first.
    runTask(autoPrinter->follow([] { return true; }));

    // The sender rule comes first, so each fax's sender is asked for before it is routed;
    // a held fax is not downloaded.
    EXPECT_EQ(api->count(u"detail:newyork"_s), 1);
    EXPECT_EQ(api->count(u"detail:second"_s), 1);
    EXPECT_EQ(api->count(u"fetchPdf:"_s + FakeInboxApi::downloadUrl(u"second"_s)), 0);
    EXPECT_EQ(api->count(u"fetchPdf:"_s + FakeInboxApi::downloadUrl(u"newyork"_s)), 0);
    EXPECT_EQ(state("newyork"), LedgerState::pending);
    EXPECT_EQ(entry("newyork").printAttempts, 0);
    EXPECT_EQ(state("second", "u2"), LedgerState::pending);
    // Both held faxes are counted under the one printer they wait for, together with the status
    // that holds them.
    EXPECT_EQ(autoPrinter->heldPrinters(),
              (QList<AutoPrinter::HeldPrinter>{
                  {upstairs, PrinterStatus{.found = true, .stopped = true}, 2}}));
    EXPECT_TRUE(autoPrinter->needsFollowing());

    // Known now: the next look holds it without asking again, and it prints once the
    // printer is back, on that printer, each fax once.
    printer->statusOf.remove(upstairs);
    runTask(autoPrinter->follow([] { return true; }));
    EXPECT_EQ(api->count(u"detail:newyork"_s), 2); // the print's own fetch
    QStringList where;
    for (const auto& job : printer->jobs)
        where << job.printerId;
    where.sort();
    // Sorted and compared as a list, so each fax has to print exactly once, but the order of the
    // two jobs is left open.
    EXPECT_EQ(where, (QStringList{upstairs, upstairs}));
    EXPECT_EQ(state("newyork"), LedgerState::printed);
    EXPECT_EQ(state("second", "u2"), LedgerState::printed);
    EXPECT_TRUE(autoPrinter->heldPrinters().isEmpty());
    // The office print was forgotten above, so the printed events left are those of the two held
    // faxes, and each has to name the printer its rule chose.
    for (const PrintEvent& event : fullEvents)
        if (event.kind == PrintEventKind::printed) EXPECT_EQ(event.printerId, upstairs);
}
