/*
 * Drives the print ledger from listing to settled print, entirely in memory and with every time
 * passed in. A listing goes through select, which records a new fax as seen or pending; due names
 * what may print now, claim takes an entry, and a mark call, release or recoverInterruptedClaims
 * moves it on. Prune drops old settled entries and raises an owner's high water so that they
 * cannot come back as new. Many tests share a fixture with one owner already seeded, because a
 * first listing would otherwise record its faxes as seen. States that are tedious to reach are
 * written straight into the owner sections.
 */
#include "common/iso_time.h"
#include "ledger/print_ledger.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono;
using namespace Qt::Literals::StringLiterals;

namespace {

// 1 March 2024 at the given time of day, UTC.
Instant at(int h, int mi = 0, int s = 0, int us = 0) {
    // The parts are added to midnight, so the last argument gives steps of one microsecond for
    // testing either side of a limit: at(11, 50, 0, 1) is the first instant after 11:50.
    return Instant{sys_days{2024y / 3 / 1}} + hours{h} + minutes{mi} + seconds{s} +
           microseconds{us};
}

// The defaults make a fax of u1 that select may record as pending. The received time has no
// default; std::nullopt stands for a fax listed without one.
ReceivedFax fax(const char* id, std::optional<Instant> receivedAt, const char* userId = "u1",
                const char* status = "received") {
    ReceivedFax f;
    f.id = QString::fromUtf8(id);
    f.status = QString::fromUtf8(status);
    f.receivedAt = receivedAt;
    f.stored = true;
    // With a null userId the field stays as constructed, and the ledger files the fax under the
    // digest of the empty text.
    if (userId) f.userId = QString::fromUtf8(userId);
    return f;
}

// Sections are keyed by the digest of the user id, so a lookup with the plain "u1" would find
// nothing.
const QString owner1 = identityDigest(u"u1"_s);
const QString owner2 = identityDigest(u"u2"_s);

FaxRef ref(const char* id, const QString& owner = owner1) {
    return FaxRef{owner, QString::fromUtf8(id)};
}

// A ledger whose owner u1 was seeded at 09:00 and last listed at 11:00.
class LedgerWithOwner : public ::testing::Test {
protected:
    void SetUp() override {
        // The empty listing at 08:00 keeps the next one from being a first run. At 09:00 u1 is new
        // and the cutoff is 07:50, so "old" from 07:00 is recorded as seen and u1 has a section
        // for put to fill.
        ledger.select({}, at(8));
        ledger.select({fax("old", at(7))}, at(9));
        ledger.select({}, at(11));
    }

    // Adds a fax of owner u1 in the given state.
    FaxRef put(const char* id, LedgerState state, std::optional<Instant> receivedAt = at(10)) {
        // Goes around select, so the state can be one that no listing produces. The section must
        // exist already, as the result of find is dereferenced unchecked. An id that is present
        // must be replaced: one test below puts "f" twice and expects its counters to start again.
        ledger.owners.find(owner1)->entries.insert(
            QString::fromUtf8(id), LedgerEntry{.state = state, .receivedAt = receivedAt});
        return ref(id);
    }

    // The reference points into the ledger and shows later changes, so a test that compares before
    // and after must copy the entry first.
    const LedgerEntry& entry(const char* id) const {
        const LedgerEntry* e = ledger.at(ref(id));
        // Throwing ends the one test with a message, where dereferencing the null pointer would
        // take down the whole run.
        if (!e) throw std::runtime_error(std::string("no entry ") + id);
        return *e;
    }

    PrintLedger ledger;
};

} // namespace

TEST(LedgerSelect, FirstRunSeedsEveryOwnerAndPrintsNothing) {
    PrintLedger ledger;
    // "c" and "d" came one minute before the listing, late enough to pass a cutoff ten minutes
    // back. With no earlier listing there is no cutoff, so age does not matter and even the
    // abandoned download is recorded as seen.
    const auto selection =
        ledger.select({fax("a", at(11)), fax("b", std::nullopt, "u2"), fax("c", at(11, 59), "u2"),
                       fax("d", at(11, 59), "u2", "download_abandoned")},
                      at(12));
    EXPECT_TRUE(selection.newlyPending.isEmpty());
    EXPECT_EQ(selection.seedReason, SeedReason::firstRun);
    EXPECT_EQ(selection.seededCount, 4);
    EXPECT_EQ(ledger.lastSuccessfulPollAt, at(12));
    ASSERT_EQ(ledger.owners.size(), 2);
    for (const auto& [key, section] : ledger.owners) {
        EXPECT_EQ(section.seededAt, at(12));
        for (const auto& [id, e] : section.entries)
            EXPECT_EQ(e.state, LedgerState::seen) << id.toStdString();
    }
    // A seen entry keeps its received time, which prune later needs to tell its age.
    EXPECT_EQ(ledger.owners.find(owner2)->entries.find(u"c"_s)->receivedAt, at(11, 59));
    EXPECT_TRUE(ledger.knows(u"d"_s));
    EXPECT_TRUE(ledger.due(at(12)).isEmpty());
}

TEST(LedgerSelect, EmptyFirstRunThenANewOwnerIsJudgedByTheCutoff) {
    // Cutoff = the previous listing (12:00) less 10 minutes = 11:50.
    const struct {
        // The comparison is strict: 11:50 exactly is seen, one microsecond later is pending. A fax
        // without a time cannot be shown to be new, so it counts as old.
        std::optional<Instant> receivedAt;
        LedgerState state;
        int seeded;
    } cases[] = {
        {at(11, 58), LedgerState::pending, 0}, {at(11, 50, 0, 1), LedgerState::pending, 0},
        {at(11, 50), LedgerState::seen, 1},    {at(11, 45), LedgerState::seen, 1},
        {std::nullopt, LedgerState::seen, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.receivedAt ? formatIso(*c.receivedAt).toStdString() : "no time");
        PrintLedger ledger;
        // An empty listing seeds nothing and gives no reason, but its time is stored. That stored
        // time is what makes the next listing judge u1 by a cutoff instead of being a first run
        // itself.
        const auto first = ledger.select({}, at(12));
        EXPECT_FALSE(first.seedReason);
        EXPECT_TRUE(ledger.owners.empty());
        EXPECT_EQ(ledger.lastSuccessfulPollAt, at(12));

        const auto selection = ledger.select({fax("f", c.receivedAt)}, at(12, 1));
        EXPECT_EQ(ledger.at(ref("f"))->state, c.state);
        EXPECT_EQ(selection.seededCount, c.seeded);
        // The reason goes with the count: a new owner whose one fax is pending reports no seeding
        // at all.
        if (c.seeded) {
            EXPECT_EQ(selection.seedReason, SeedReason::newInbox);
            EXPECT_TRUE(selection.newlyPending.isEmpty());
        } else {
            EXPECT_FALSE(selection.seedReason);
            EXPECT_EQ(selection.newlyPending, QList<FaxRef>{ref("f")});
        }
    }
}

TEST(LedgerSelect, NewOwnerInALaterListingMixesSeenAndPending) {
    PrintLedger ledger;
    ledger.select({fax("x", at(9), "u1")}, at(12));
    // For u2 the cutoff is 11:50, from the listing at 12:00: "a" (11:49) and the untimed "c" are
    // seen, "b" (11:51) is pending. "y" belongs to u1, which is known, and lies after its mark.
    const auto selection = ledger.select({fax("a", at(11, 49), "u2"), fax("b", at(11, 51), "u2"),
                                          fax("c", std::nullopt, "u2"), fax("y", at(12), "u1")},
                                         at(12, 1));
    EXPECT_EQ(selection.seededCount, 2);
    EXPECT_EQ(selection.seedReason, SeedReason::newInbox);
    EXPECT_EQ(selection.newlyPending, (QList<FaxRef>{ref("b", owner2), ref("y")}));
    EXPECT_EQ(ledger.at(ref("a", owner2))->state, LedgerState::seen);
    EXPECT_EQ(ledger.at(ref("c", owner2))->state, LedgerState::seen);
    // The section is stamped with the listing that first showed the owner, not with the earlier
    // one that supplied the cutoff.
    EXPECT_EQ(ledger.owners.find(owner2)->seededAt, at(12, 1));
}

TEST(LedgerSelect, KnownOwnerUsesTheMarkAndTheHighWater) {
    PrintLedger ledger;
    ledger.select({fax("first", at(8), "u1")}, at(9)); // seeds u1 at 09:00
    // A high water below the mark must not loosen it. "a" and "b" lie after 06:00 but not after
    // 08:50, so they stay seen.
    ledger.owners.find(owner1)->highWater = at(6);
    // mark = 09:00 - 10 min = 08:50
    const struct {
        const char* id;
        std::optional<Instant> receivedAt;
        LedgerState state;
    } cases[] = {
        {"a", at(8, 49), LedgerState::seen},    {"b", at(8, 50), LedgerState::seen},
        {"c", at(8, 51), LedgerState::pending}, {"d", std::nullopt, LedgerState::seen},
        {"e", at(5), LedgerState::seen},
    };
    QList<ReceivedFax> listing;
    for (const auto& c : cases)
        listing.append(fax(c.id, c.receivedAt));
    const auto selection = ledger.select(listing, at(12));
    for (const auto& c : cases)
        EXPECT_EQ(ledger.at(ref(c.id))->state, c.state) << c.id;
    EXPECT_EQ(selection.newlyPending, QList<FaxRef>{ref("c")});
    // Seeding means the first listing of an owner. Four faxes are recorded as seen here, yet none
    // of them counts, because u1 was known before.
    EXPECT_EQ(selection.seededCount, 0);
    EXPECT_FALSE(selection.seedReason);
}

TEST(LedgerSelect, HighWaterKeepsARemovedFaxFromPrinting) {
    PrintLedger ledger;
    ledger.select({}, at(0));
    // Seeding u1 on 1 January puts its mark before all three faxes listed below, so the high water
    // set next is the one thing that can hold any of them back.
    ledger.select({fax("seed", std::nullopt)}, Instant{sys_days{2024y / 1 / 1}});
    auto& section = *ledger.owners.find(owner1);
    section.highWater = Instant{sys_days{2024y / 1 / 10}};

    ledger.select({fax("jan9", Instant{sys_days{2024y / 1 / 9}}),
                   fax("jan10", Instant{sys_days{2024y / 1 / 10}}),
                   fax("jan11", Instant{sys_days{2024y / 1 / 11}})},
                  at(12));
    EXPECT_EQ(ledger.at(ref("jan9"))->state, LedgerState::seen);
    // The limit includes the high water itself: prune takes it from a fax it removed, and that
    // very fax must not print when it is listed again.
    EXPECT_EQ(ledger.at(ref("jan10"))->state, LedgerState::seen);
    EXPECT_EQ(ledger.at(ref("jan11"))->state, LedgerState::pending);
}

TEST_F(LedgerWithOwner, AbandonedDownloadIsNeverRecordedAsPending) {
    const auto selection =
        ledger.select({fax("gone", at(11, 30), "u1", "download_abandoned")}, at(12));
    // The fax gets no entry at all, not even a seen one, although 11:30 is late enough to be
    // pending with a normal status.
    EXPECT_FALSE(ledger.knows(u"gone"_s));
    EXPECT_TRUE(selection.newlyPending.isEmpty());
}

// A fax printed under u1 and listed again under another owner, or none, is the same fax: the
// inbox moved it, and it must not print a second time.
TEST_F(LedgerWithOwner, FaxKnownUnderAnyOwnerIsNeverNewAgain) {
    put("p", LedgerState::printed, at(11, 45));
    // u2 first listed at 11:30, so its mark (11:20) lies before the fax's received time.
    ledger.select({fax("q", at(10), "u2")}, at(11, 30));
    // Every case would print again if the ledger searched just the listed owner's section: the fax
    // came at 11:45, and the limit is 11:20 for u2 as well as for the two owners first seen now,
    // whose cutoff comes from the 11:30 listing.
    const struct {
        const char* name;
        const char* userId;
    } cases[] = {
        {"owner changed to one listed before", "u2"},
        {"owner changed to one never listed", "u3"},
        {"owner missing", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, as a listing that wrongly added an entry or an owner
        // would change the start of the next case.
        PrintLedger copy = ledger;
        const LedgerEntry before = *copy.at(ref("p"));
        const auto selection = copy.select({fax("p", at(11, 45), c.userId)}, at(12));
        EXPECT_TRUE(selection.newlyPending.isEmpty());
        EXPECT_EQ(selection.seededCount, 0);
        EXPECT_EQ(*copy.at(ref("p")), before);
        const QString other = identityDigest(c.userId ? QString::fromUtf8(c.userId) : QString());
        EXPECT_FALSE(copy.at(FaxRef{other, u"p"_s}));
        EXPECT_TRUE(copy.due(at(12)).isEmpty());
    }

    // Within one listing too: the second owner of a new fax does not make it a second fax.
    const auto selection =
        ledger.select({fax("n", at(11, 58), "u4"), fax("n", at(11, 58), "u5")}, at(12));
    // The owner listed first gets the fax. The check against known ids must therefore see entries
    // added earlier in the same call, not just those present when it began.
    EXPECT_EQ(selection.newlyPending, QList<FaxRef>{ref("n", identityDigest(u"u4"_s))});
    EXPECT_FALSE(ledger.at(ref("n", identityDigest(u"u5"_s))));
}

// The local clock runs 2 hours ahead when owner u2 is first listed at 12:00 by the service's
// clock; a fax that u2 receives at 13:00 by that clock must print. The listing's time is the
// service's (its Date header): stamped with the local clock, the seeding cutoff would lie
// after the fax and it would be recorded as seen, never to print.
TEST(LedgerSelect, SeedingGoesByTheServicesClockWhateverTheLocalClockSays) {
    const auto ahead = 2h;
    const struct {
        const char* name;
        Instant firstListedAt;
        LedgerState state;
    } cases[] = {
        {"listing stamped with the service's time", at(12), LedgerState::printed},
        {"listing stamped with the local clock", at(12) + ahead, LedgerState::seen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintLedger ledger;
        // This listing makes u2 a new inbox rather than part of a first run. The cutoff becomes
        // 10:50, so "old" from 09:00 is seen in both cases.
        ledger.select({}, at(11));
        const auto seeded = ledger.select({fax("old", at(9), "u2")}, c.firstListedAt);
        EXPECT_EQ(seeded.seedReason, SeedReason::newInbox);
        EXPECT_EQ(ledger.owners.find(owner2)->seededAt, c.firstListedAt);

        // "new" arrived at 13:00. Stamped 12:00, the seeding gives a mark of 11:50 and the fax is
        // pending; stamped 14:00, the mark is 13:50 and the same fax is seen.
        ledger.select({fax("new", at(13), "u2"), fax("old", at(9), "u2")}, c.firstListedAt + 61min);
        // Due, claim and outcome go by the local clock.
        const Instant localNow = at(13, 1) + ahead;
        for (const FaxRef& r : ledger.due(localNow)) {
            ledger.claim(r);
            ledger.markPrinted(r, localNow, u"+15550100"_s, 1);
        }
        EXPECT_EQ(ledger.at(ref("new", owner2))->state, c.state);
        EXPECT_EQ(ledger.at(ref("old", owner2))->state, LedgerState::seen);
    }
}

TEST(LedgerSelect, AbandonedDownloadOfANewOwnerIsSeededOrLeftOut) {
    // Previous listing 12:00, so the cutoff for an owner first listed at 12:01 is 11:50.
    PrintLedger ledger;
    ledger.select({}, at(12));
    // By time alone "before" and "untimed" are seen and "after" would be pending. An abandoned
    // download may not become pending, so "after" is left out, and the count is 2 for three listed
    // faxes.
    const auto selection = ledger.select({fax("before", at(11, 49), "u2", "download_abandoned"),
                                          fax("after", at(11, 51), "u2", "download_abandoned"),
                                          fax("untimed", std::nullopt, "u2", "download_abandoned")},
                                         at(12, 1));
    EXPECT_EQ(ledger.at(ref("before", owner2))->state, LedgerState::seen);
    EXPECT_EQ(ledger.at(ref("untimed", owner2))->state, LedgerState::seen);
    EXPECT_FALSE(ledger.knows(u"after"_s));
    EXPECT_EQ(selection.seededCount, 2);
    EXPECT_EQ(selection.seedReason, SeedReason::newInbox);
    EXPECT_TRUE(selection.newlyPending.isEmpty());
}

TEST_F(LedgerWithOwner, KnownEntriesAreNeverChangedAndDuplicatesCountOnce) {
    put("p", LedgerState::printed);
    const LedgerEntry before = entry("p");
    // The listing says 11:59 where the entry says 10:00, so even a refreshed received time would
    // show in the comparison.
    const auto selection = ledger.select({fax("p", at(11, 59)), fax("p", at(11, 59))}, at(12));
    EXPECT_EQ(entry("p"), before);
    EXPECT_TRUE(selection.newlyPending.isEmpty());
    EXPECT_EQ(ledger.lastSuccessfulPollAt, at(12));

    PrintLedger fresh;
    const auto seeded = fresh.select({fax("x", at(1)), fax("x", at(1))}, at(12));
    EXPECT_EQ(seeded.seededCount, 1);
    EXPECT_EQ(fresh.owners.find(owner1)->entries.size(), 1);
}

TEST_F(LedgerWithOwner, NoUserIdIsTheOwnerOfTheEmptyText) {
    ledger.select({fax("anon", at(11, 59), nullptr)}, at(12));
    EXPECT_TRUE(ledger.at(FaxRef{identityDigest(QString()), u"anon"_s}));
    // The exact text matters because these digests are the owner keys in a saved ledger: a changed
    // digest would no longer find the sections written before.
    EXPECT_EQ(identityDigest(QString()), u"e3b0c44298fc1c14");
}

TEST_F(LedgerWithOwner, DueIsOldestFirstWithUntimedEntriesLastInLedgerOrder) {
    put("untimed1", LedgerState::pending, std::nullopt);
    put("late", LedgerState::pending, at(10, 30));
    put("early", LedgerState::retry, at(9, 30));
    put("untimed2", LedgerState::retry, std::nullopt);
    put("mid", LedgerState::pending, at(10));
    // These two are the oldest of all and would head the list if due did not filter by state
    // before sorting.
    put("claimed", LedgerState::claimed, at(8));
    put("printed", LedgerState::printed, at(8));
    // "o" has the same time as "mid". Equal times keep ledger order, and this section was added
    // after that of u1.
    ledger.owners.insert(u"other"_s, OwnerSection{at(9), std::nullopt, {}})
        .entries.insert(u"o"_s, LedgerEntry{.state = LedgerState::pending, .receivedAt = at(10)});

    EXPECT_EQ(ledger.due(at(12)),
              (QList<FaxRef>{ref("early"), ref("mid"), FaxRef{u"other"_s, u"o"_s}, ref("late"),
                             ref("untimed1"), ref("untimed2")}));
}

TEST_F(LedgerWithOwner, DueSortsManyUntimedEntriesSafely) {
    // An ordering that calls untimed entries equal to everything is not a strict weak
    // ordering; with enough elements std::sort may then read past the range.
    for (int i = 0; i < 2000; ++i) {
        // Every third entry is untimed, and the timed ones go in newest first, so the sort has to
        // reverse them as well as move the untimed ones to the end.
        const auto id = std::to_string(i);
        put(id.c_str(), LedgerState::pending,
            i % 3 == 0 ? std::nullopt : std::optional(at(10) - seconds{i}));
    }
    const auto due = ledger.due(at(12));
    ASSERT_EQ(due.size(), 2000);
    std::optional<Instant> previous;
    bool untimedSeen = false;
    for (const FaxRef& r : due) {
        const auto t = ledger.at(r)->receivedAt;
        if (!t) {
            untimedSeen = true;
            continue;
        }
        EXPECT_FALSE(untimedSeen) << "timed entry after an untimed one";
        if (previous) EXPECT_LE(*previous, *t);
        previous = t;
    }
}

TEST_F(LedgerWithOwner, RetryIsDueFromItsNextAttemptOn) {
    const FaxRef r = put("r", LedgerState::retry);
    // The instant of the next attempt itself counts as due; one microsecond earlier does not.
    ledger.owners.find(owner1)->entries.find(u"r"_s)->nextAttemptAt = at(12, 0, 0, 1);
    EXPECT_TRUE(ledger.due(at(12)).isEmpty());
    EXPECT_EQ(ledger.due(at(12, 0, 0, 1)), QList<FaxRef>{r});
    EXPECT_EQ(ledger.due(at(13)), QList<FaxRef>{r});
}

// Ledgers written before a fax id was recorded under one owner only can hold the same fax in
// two owner sections. Each poll prints what is due, as the auto printer does.
TEST(LedgerDue, AFaxUnderTwoOwnersOfAnOldLedgerPrintsAtMostOnce) {
    constexpr auto pending = R"({"s":"pending","r":"2024-03-01T10:00:00.000Z"})";
    constexpr auto retryDue = R"({"s":"retry","r":"2024-03-01T10:00:00.000Z","d":1,)"
                              R"("df":"2024-03-01T11:00:00.000Z","n":"2024-03-01T11:00:30.000Z"})";
    constexpr auto retryLater =
        R"({"s":"retry","r":"2024-03-01T10:00:00.000Z","d":3,)"
        R"("df":"2024-03-01T11:00:00.000Z","n":"2024-03-01T12:01:00.000Z"})";
    constexpr auto printed = R"({"s":"printed","r":"2024-03-01T10:00:00.000Z",)"
                             R"("p":"2024-03-01T10:01:00.000Z","f":"+15550100","pg":2})";
    constexpr auto uncertain = R"({"s":"printedUncertain","r":"2024-03-01T10:00:00.000Z",)"
                               R"("p":"2024-03-01T10:01:00.000Z"})";
    constexpr auto claimed = R"({"s":"claimed","r":"2024-03-01T10:00:00.000Z"})";
    constexpr auto gaveUp = R"({"s":"gaveUp","r":"2024-03-01T10:00:00.000Z","a":3,"g":"print"})";
    // Two copies that both wait print once between them. A copy that is printed, uncertain,
    // claimed or given up blocks the other, whichever section it is in.
    const struct {
        const char* name;
        const char* first;
        const char* second;
        int prints;
    } cases[] = {
        {"pending under both", pending, pending, 1},
        {"retry under one, pending under the other", retryDue, pending, 1},
        {"a retry not yet due under one", retryLater, pending, 1},
        {"printed under the first", printed, pending, 0},
        {"printed under the second", retryDue, printed, 0},
        {"printedUncertain", uncertain, pending, 0},
        {"claimed", pending, claimed, 0},
        {"given up", gaveUp, retryDue, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            std::string(R"({"v":4,"identity":"5f2b1c0e9a7d3c11",)"
                        R"("lastSuccessfulPollAt":"2024-03-01T11:59:00.000Z","owners":{)"
                        R"("b0a7c8e1d2f3a4b5":{"seededAt":"2024-02-01T09:00:00.000Z","entries":{)"
                        R"("other":{"s":"pending","r":"2024-03-01T09:00:00.000Z"},"twice":)") +
            c.first +
            R"(}},"e3b0c44298fc1c14":{"seededAt":"2024-02-20T09:00:00.000Z","entries":{"twice":)" +
            c.second + "}}}}";
        // The ledger is read from JSON because select cannot build it: an id known under one owner
        // is not added under another.
        PrintLedger ledger = PrintLedger::fromJson(boost::json::parse(text));

        int prints = 0;
        // Several polls are needed because the second copy may come due later. The retry waiting
        // until 12:01 is not due at 12:00, when the pending copy prints, but its time has passed
        // at 12:02; dropping duplicates within a single list would not stop it then.
        for (const Instant poll : {at(12), at(12, 2), at(12, 4)}) {
            for (const FaxRef& r : ledger.due(poll)) {
                ASSERT_TRUE(ledger.claim(r));
                ledger.markPrinted(r, poll, u"+15550100"_s, 2);
                if (r.faxId == u"twice") ++prints;
            }
        }
        EXPECT_EQ(prints, c.prints);
        // A fax of its own beside them prints as always.
        EXPECT_EQ(ledger.at(FaxRef{u"b0a7c8e1d2f3a4b5"_s, u"other"_s})->state,
                  LedgerState::printed);
    }
}

TEST_F(LedgerWithOwner, ClaimAndRelease) {
    const FaxRef r = put("f", LedgerState::pending);
    EXPECT_EQ(ledger.claim(r), LedgerState::claimed);
    EXPECT_TRUE(ledger.due(at(12)).isEmpty());
    ledger.release(r);
    EXPECT_EQ(entry("f").state, LedgerState::pending);

    // Releasing an entry that is not claimed changes nothing.
    const FaxRef retry = put("r", LedgerState::retry);
    ledger.owners.find(owner1)->entries.find(u"r"_s)->nextAttemptAt = at(12, 10);
    const LedgerEntry before = entry("r");
    // The entry waits until 12:10. Were release to act on it, that time could be lost and the
    // back-off cut short.
    ledger.release(retry);
    EXPECT_EQ(entry("r"), before);

    // A claim after a failed download goes back to retry and is due at once.
    ledger.markDownloadFailed(r, at(12));
    // The failure set the next attempt to 12:00:30. After the claim and release that time is gone,
    // so the entry is due at 12:00, while its state still tells that a download failed.
    ledger.claim(r);
    ledger.release(r);
    EXPECT_EQ(entry("f").state, LedgerState::retry);
    EXPECT_FALSE(entry("f").nextAttemptAt);
    EXPECT_EQ(ledger.due(at(12)), QList<FaxRef>{r});
}

TEST_F(LedgerWithOwner, OperationsOnAnUnknownRefDoNothing) {
    const PrintLedger before = ledger;
    // The first ref pairs an unknown owner with an id that does exist under u1, so a lookup by fax
    // id alone would change "old". The second has a known owner and an unknown id.
    for (const FaxRef& r : {FaxRef{u"nobody"_s, u"old"_s}, ref("missing")}) {
        EXPECT_EQ(ledger.claim(r), std::nullopt);
        ledger.release(r);
        ledger.markPrinted(r, at(12), u"1"_s, 1);
        EXPECT_FALSE(ledger.markPrintFailed(r, at(12)));
        EXPECT_FALSE(ledger.markDownloadFailed(r, at(12)));
        ledger.recordJob(r, 7, u"1"_s, 1);
        ledger.markPrintStopped(r);
        ledger.markUncertain(r, at(12));
        ledger.markGone(r);
        ledger.markAbandoned(r);
    }
    EXPECT_EQ(ledger, before);
}

TEST_F(LedgerWithOwner, MarkPrintedRecordsTheOutcome) {
    const FaxRef r = put("f", LedgerState::claimed);
    // A leftover retry time shows that printing clears it.
    ledger.owners.find(owner1)->entries.find(u"f"_s)->nextAttemptAt = at(13);
    ledger.markPrinted(r, at(12, 0, 0, 7), u"+15550100"_s, 4);
    EXPECT_EQ(entry("f").state, LedgerState::printed);
    EXPECT_EQ(entry("f").printedAt, at(12, 0, 0, 7));
    EXPECT_FALSE(entry("f").nextAttemptAt);
    EXPECT_EQ(entry("f").fromNumber, u"+15550100");
    EXPECT_EQ(entry("f").pages, 4);

    const FaxRef r2 = put("g", LedgerState::claimed);
    ledger.markPrinted(r2, at(12), std::nullopt, std::nullopt);
    EXPECT_FALSE(entry("g").fromNumber);
    EXPECT_FALSE(entry("g").pages);
}

// Failed print jobs are retried with the download back-off until 24 hours after the first.
TEST_F(LedgerWithOwner, PrintIsRetriedWithBackOffAndGivenUpAfterTwentyFourHours) {
    const FaxRef r = put("f", LedgerState::claimed);
    ledger.recordJob(r, 41, u"+15550100"_s, 2);
    // The wait doubles with each failure: 30, 60, then 120 seconds. The third failure is one
    // minute inside the 24 hours and still gets a next attempt, though that falls a minute past
    // them, because the limit is checked when a failure is reported. At exactly 24 hours the fax
    // is given up.
    const struct {
        Instant failedAt;
        bool gaveUp;
        std::optional<Instant> next;
    } expected[] = {
        {at(12), false, at(12) + seconds{30}},
        {at(12, 1), false, at(12, 1) + seconds{60}},
        {at(12) + hours{23} + minutes{59}, false, at(12) + hours{23} + minutes{59} + seconds{120}},
        {at(12) + hours{24}, true, std::nullopt},
    };
    for (const auto& e : expected) {
        // A job was recorded before the loop alone, so the first round is the one that shows a
        // failure clearing it.
        ledger.claim(r);
        EXPECT_EQ(ledger.markPrintFailed(r, e.failedAt), e.gaveUp);
        EXPECT_EQ(entry("f").state, e.gaveUp ? LedgerState::gaveUp : LedgerState::retry);
        EXPECT_EQ(entry("f").nextAttemptAt, e.next);
        EXPECT_FALSE(entry("f").jobId) << "a failed job is not followed again";
    }
    // The failure that gives up is counted too.
    EXPECT_EQ(entry("f").printAttempts, 4);
    EXPECT_EQ(entry("f").firstPrintFailureAt, at(12));
    EXPECT_EQ(entry("f").gaveUpReason, GaveUpReason::print);
}

// A claim whose job was recorded is followed after a restart, not taken for interrupted.
TEST_F(LedgerWithOwner, ClaimsWithAJobStayUnderWayAcrossARestart) {
    const FaxRef sent = put("sent", LedgerState::claimed);
    ledger.recordJob(sent, 12, u"+15550100"_s, 3);
    const FaxRef lost = put("lost", LedgerState::claimed);
    put("done", LedgerState::printed);
    ledger.recordJob(ref("done"), 13, std::nullopt, 1); // only a claim takes a job

    // The round trip through JSON stands for the restart, so the job id and page count have to be
    // part of the saved form.
    PrintLedger reread = PrintLedger::fromJson(ledger.toJson());
    // The job id is what separates the two claims: without one, nothing can tell whether the fax
    // was printed, and it must not be sent again.
    EXPECT_EQ(reread.recoverInterruptedClaims(at(13)), QList<QString>{u"lost"_s});
    EXPECT_EQ(reread.jobsUnderWay(), QList<FaxRef>{sent});
    EXPECT_EQ(reread.at(sent)->jobId, 12);
    EXPECT_EQ(reread.at(sent)->pages, 3);
    EXPECT_EQ(reread.at(lost)->state, LedgerState::printedUncertain);
    EXPECT_FALSE(reread.at(ref("done"))->jobId);
}

// How a followed job settles the entry: never retried, except a failure.
TEST_F(LedgerWithOwner, SettlingAFollowedJob) {
    const FaxRef stopped = put("stopped", LedgerState::claimed);
    ledger.recordJob(stopped, 1, std::nullopt, 2);
    // Gives up at once, where markPrintFailed would schedule another try.
    ledger.markPrintStopped(stopped);
    EXPECT_EQ(entry("stopped").state, LedgerState::gaveUp);
    EXPECT_EQ(entry("stopped").gaveUpReason, GaveUpReason::print);

    const FaxRef forgotten = put("forgotten", LedgerState::claimed);
    ledger.recordJob(forgotten, 2, std::nullopt, 2);
    ledger.markUncertain(forgotten, at(14));
    EXPECT_EQ(entry("forgotten").state, LedgerState::printedUncertain);
    // There is no known print time, so the moment of settling is stored in its place.
    EXPECT_EQ(entry("forgotten").printedAt, at(14));
    EXPECT_TRUE(ledger.jobsUnderWay().isEmpty());
    EXPECT_TRUE(ledger.due(at(20)).isEmpty());
}

TEST_F(LedgerWithOwner, DownloadIsGivenUpTwentyFourHoursAfterTheFirstFailure) {
    const FaxRef r = put("f", LedgerState::pending);
    const Instant t = at(12);
    EXPECT_FALSE(ledger.markDownloadFailed(r, t));
    EXPECT_EQ(entry("f").state, LedgerState::retry);
    EXPECT_EQ(entry("f").firstDownloadFailureAt, t);
    EXPECT_EQ(entry("f").nextAttemptAt, t + 30s);

    // One microsecond short of 24 hours, so this is a second failure with a wait of 60 seconds.
    // The next call, at exactly 24 hours, gives up.
    EXPECT_FALSE(ledger.markDownloadFailed(r, t + microseconds{86'399'999'999}));
    EXPECT_EQ(entry("f").state, LedgerState::retry);
    EXPECT_EQ(entry("f").nextAttemptAt, t + microseconds{86'399'999'999} + 60s);
    EXPECT_EQ(entry("f").firstDownloadFailureAt, t);

    EXPECT_TRUE(ledger.markDownloadFailed(r, t + 24h));
    EXPECT_EQ(entry("f").state, LedgerState::gaveUp);
    EXPECT_EQ(entry("f").gaveUpReason, GaveUpReason::download);
    EXPECT_FALSE(entry("f").nextAttemptAt);
    EXPECT_EQ(entry("f").downloadAttempts, 3);
}

// A failed download at 14:00 by a clock 2 hours ahead sets the next try for 14:00:30; once the
// clock is right again that time would not come for 2 hours, or for a year had the clock been
// a year ahead. No back-off is longer than 30 minutes, so a later next try counts as due.
TEST_F(LedgerWithOwner, RetrySetWhileTheClockRanAheadIsNotStranded) {
    const FaxRef r = put("f", LedgerState::pending);
    ledger.markDownloadFailed(r, at(14));
    EXPECT_EQ(entry("f").nextAttemptAt, at(14, 0, 30));
    // At 12:05 the next attempt is almost two hours away, more than any back-off can set, so it is
    // ignored.
    EXPECT_EQ(ledger.due(at(12, 5)), QList<FaxRef>{r});

    // The limit itself must still wait: 1800 seconds is the longest genuine back-off, and treating
    // it as due would cancel that wait. One microsecond more cannot come from a back-off.
    const struct {
        Micros ahead;
        bool due;
    } cases[] = {
        {1800s, false},
        {1800s + 1us, true},
        {365 * 24h, true},
    };
    for (const auto& c : cases) {
        ledger.owners.find(owner1)->entries.find(u"f"_s)->nextAttemptAt = at(12) + c.ahead;
        EXPECT_EQ(ledger.due(at(12)).size(), c.due ? 1 : 0) << c.ahead.count() << " us ahead";
    }
}

// The give-up window counts from the first failure; one stamped a year ahead would keep the
// fax retrying for a year once the clock is corrected.
TEST_F(LedgerWithOwner, FirstDownloadFailureAheadOfTheClockCountsFromNow) {
    const FaxRef r = put("f", LedgerState::pending);
    EXPECT_FALSE(ledger.markDownloadFailed(r, at(12) + 365 * 24h));
    // The recorded first failure lies in the future, so the window starts over at 12:00. The
    // attempt counter does not: this is the second failure, and the wait is 60 seconds, not 30.
    EXPECT_FALSE(ledger.markDownloadFailed(r, at(12)));
    EXPECT_EQ(entry("f").firstDownloadFailureAt, at(12));
    EXPECT_EQ(entry("f").nextAttemptAt, at(12) + 60s);
    EXPECT_TRUE(ledger.markDownloadFailed(r, at(12) + 24h));
    EXPECT_EQ(entry("f").gaveUpReason, GaveUpReason::download);
}

TEST_F(LedgerWithOwner, ClockRunningBackwardsNeverGivesUp) {
    const FaxRef r = put("f", LedgerState::pending);
    EXPECT_FALSE(ledger.markDownloadFailed(r, at(12)));
    // The time since the first failure is negative here. Taken as an absolute or unsigned value,
    // it would exceed 24 hours and give up the fax.
    EXPECT_FALSE(ledger.markDownloadFailed(r, at(12) - 48h));
    EXPECT_EQ(entry("f").state, LedgerState::retry);
}

TEST(LedgerBackoff, DoublesFromThirtySecondsUpToHalfAnHour) {
    // The wait is 30 seconds doubled n - 1 times: 6 gives 30 * 32 = 960, and 7 would give 1920 but
    // is cut to 1800. Counts below 1 act like 1. At the largest int the doubling itself would
    // overflow, so the cap cannot wait until after it.
    const struct {
        int n;
        seconds wait;
    } cases[] = {{-3, 30s}, {0, 30s},  {1, 30s},   {2, 60s},    {3, 120s},         {4, 240s},
                 {5, 480s}, {6, 960s}, {7, 1800s}, {50, 1800s}, {INT32_MAX, 1800s}};
    for (const auto& c : cases)
        EXPECT_EQ(PrintLedger::downloadBackoff(c.n), c.wait) << c.n;
}

TEST_F(LedgerWithOwner, GoneAndAbandonedSettleWithoutTouchingCounters) {
    for (const bool gone : {true, false}) {
        // The second round replaces the settled entry of the first, which is why both counters are
        // 1 again at the end.
        const FaxRef r = put("f", LedgerState::pending);
        ledger.markDownloadFailed(r, at(12));
        ledger.markPrintFailed(r, at(12));
        gone ? ledger.markGone(r) : ledger.markAbandoned(r);
        EXPECT_EQ(entry("f").state, gone ? LedgerState::gone : LedgerState::gaveUp);
        EXPECT_EQ(entry("f").gaveUpReason,
                  gone ? std::nullopt : std::optional(GaveUpReason::download));
        EXPECT_FALSE(entry("f").nextAttemptAt);
        EXPECT_EQ(entry("f").downloadAttempts, 1);
        EXPECT_EQ(entry("f").printAttempts, 1);
    }
}

TEST_F(LedgerWithOwner, PruneForgetsOldSettledEntriesAndRaisesTheHighWater) {
    const Instant now = at(12);
    put("printed91", LedgerState::printed, now - days{91});
    put("gone95", LedgerState::gone, now - days{95});
    // Exactly 90 days is still kept; removal needs more than that. Unsettled entries stay at
    // whatever age, since forgetting one would lose a fax that has yet to print.
    put("seen90", LedgerState::seen, now - days{90});
    put("retry200", LedgerState::retry, now - days{200});
    put("pending200", LedgerState::pending, now - days{200});
    put("claimed200", LedgerState::claimed, now - days{200});
    // Settled, but without a received time its age is unknown, so it stays.
    put("untimed", LedgerState::gaveUp, std::nullopt);
    put("recent", LedgerState::printed, now - days{1});
    ledger.owners.insert(u"empty"_s, OwnerSection{at(9), std::nullopt, {}});

    EXPECT_EQ(ledger.prune(now), 2);
    const auto& section = *ledger.owners.find(owner1);
    // The high water is the latest received time among the removed entries, 91 days back rather
    // than 95. A lower value would let "printed91" pass as new.
    EXPECT_EQ(section.highWater, now - days{91});
    for (const char* kept : {"seen90", "retry200", "pending200", "claimed200", "untimed", "recent"})
        EXPECT_TRUE(ledger.knows(QString::fromUtf8(kept))) << kept;
    for (const char* removed : {"printed91", "gone95"})
        EXPECT_FALSE(ledger.knows(QString::fromUtf8(removed))) << removed;
    // An owner without entries keeps its section; dropping it would make the owner new at its next
    // listing.
    EXPECT_EQ(ledger.owners.size(), 2);
    // The rest keep their order and stay reachable by id.
    QStringList order;
    for (const auto& item : section.entries)
        order.append(item.key);
    EXPECT_EQ(order, (QStringList{u"old"_s, u"seen90"_s, u"retry200"_s, u"pending200"_s,
                                  u"claimed200"_s, u"untimed"_s, u"recent"_s}));
    // The removed entries stood before this one, so its position shifted. Reading its time proves
    // that the lookup by id reaches the right entry, not just some entry.
    EXPECT_EQ(ledger.at(ref("recent"))->receivedAt, now - days{1});

    // A later prune never lowers the high water.
    ledger.owners.find(owner1)->entries.insert(
        u"older"_s, LedgerEntry{.state = LedgerState::seen, .receivedAt = now - days{300}});
    // "older" is removed, but its 300 days lie below the stored mark, which must stay at 91 days.
    EXPECT_EQ(ledger.prune(now), 1);
    EXPECT_EQ(section.highWater, now - days{91});
}

TEST_F(LedgerWithOwner, RecoverTurnsClaimsIntoPrintedUncertain) {
    put("c1", LedgerState::claimed);
    put("u", LedgerState::printedUncertain);
    put("c2", LedgerState::claimed);
    // A claim that already has a print time keeps it; "c1" has none and gets the time of the
    // recovery.
    ledger.owners.find(owner1)->entries.find(u"c2"_s)->printedAt = at(10);
    ledger.owners.find(owner1)->entries.find(u"u"_s)->printedAt = at(9);

    EXPECT_EQ(ledger.recoverInterruptedClaims(at(12)), (QList<QString>{u"c1"_s, u"c2"_s}));
    EXPECT_EQ(entry("c1").state, LedgerState::printedUncertain);
    EXPECT_EQ(entry("c1").printedAt, at(12));
    EXPECT_EQ(entry("c2").printedAt, at(10));
    EXPECT_EQ(entry("u").printedAt, at(9));
    // A second run finds no claims left, so recovering twice neither reports a fax again nor moves
    // its time.
    EXPECT_TRUE(ledger.recoverInterruptedClaims(at(13)).isEmpty());
}

TEST_F(LedgerWithOwner, PrintedHistoryIsTheTwentyLatest) {
    // Since 7 and 25 share no factor, (i * 7) % 25 takes each minute from 0 to 24 once: 0, 7, 14,
    // 21, 3 and so on. The print times are distinct but not in ledger order.
    for (int i = 0; i < 25; ++i) {
        const auto id = "p" + std::to_string(i);
        put(id.c_str(), LedgerState::printed);
        // Printed in a shuffled order.
        ledger.owners.find(owner1)->entries.find(QString::fromStdString(id))->printedAt =
            at(10) + minutes{(i * 7) % 25};
    }
    // At 23:00 this would head the history if uncertain prints were included.
    put("uncertain", LedgerState::printedUncertain);
    ledger.owners.find(owner1)->entries.find(u"uncertain"_s)->printedAt = at(23);
    put("noTime", LedgerState::printed);

    const auto history = ledger.printedHistory();
    ASSERT_EQ(history.size(), 20);
    // Newest first: minutes 24 down to 5, with the five earliest cut off.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(history[i].printedAt, at(10) + minutes{24 - i}) << i;
}
