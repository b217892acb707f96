/*
 * Pins down the JSON text of a print ledger from both sides: the exact characters written, and
 * what the reader makes of good, damaged, out-of-range and loosely written input. The helpers
 * below turn a ledger into text and back, so expectations can be plain JSON strings. Three
 * outcomes are kept apart throughout: a broken structure throws LedgerFormatError, a counter
 * beyond its range is clamped, and some unusable optional values are read as absent. The last test
 * leaves JSON aside and checks how a ledger takes on an identity. The tests share no state and can
 * run in any order.
 */
#include "ledger/print_ledger.h"

#include <QDateTime>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <random>

using namespace quorvel;
using namespace std::chrono;
using namespace Qt::Literals::StringLiterals;

namespace {

// Adds the time of day to midnight UTC of the given date, so the machine's time zone plays no
// part. The last argument is in microseconds, not milliseconds: 250 there is written as .000250.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return Instant{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} +
           microseconds{us};
}

// Boost.JSON serializes without whitespace and keeps the order in which keys were inserted, which
// is why the tests can compare whole strings.
std::string write(const PrintLedger& ledger) {
    return boost::json::serialize(ledger.toJson());
}

// The text must be valid JSON. A syntax error is thrown by boost::json::parse itself, before the
// ledger's reader runs, and is not a LedgerFormatError.
PrintLedger read(std::string_view text) {
    return PrintLedger::fromJson(boost::json::parse(text));
}

// The reader's message for a damaged file, or "" when it reads.
std::string readError(std::string_view text) {
    try {
        read(text);
        return "";
    } catch (const LedgerFormatError& e) {
        // No other exception type is caught, so a syntax error in a test's own JSON fails that
        // test instead of being compared as a message.
        return e.message().toStdString();
    }
}

// Makes a section without entries; callers that need some insert them afterwards. Without a
// high-water mark the key is left out of the written section.
OwnerSection section(Instant seededAt, std::optional<Instant> highWater = std::nullopt) {
    return OwnerSection{seededAt, highWater, {}};
}

} // namespace

TEST(IdentityDigest, IsTheFirstSixteenHexDigitsOfSha256) {
    EXPECT_EQ(identityDigest(QString()), u"e3b0c44298fc1c14");
    // The full SHA-256 has 64 hex digits; the first 16 kept here are its leading 8 bytes, in lower
    // case.
    EXPECT_EQ(identityDigest(u"abc"_s), u"ba7816bf8f01cfea");
    // The text's UTF-8 bytes are hashed ("é" is c3 a9).
    EXPECT_EQ(identityDigest(u"\u00e9"_s), u"4a99557e4033c353");
    EXPECT_EQ(identityDigest(u"prod|u1"_s), u"a873ff80d5c0030d");
}

TEST(LedgerFormat, WritesKeysInOrderAndLeavesOptionalKeysOut) {
    PrintLedger ledger(u"id1"_s, utc(2024, 3, 1, 12, 0, 0, 250));
    // Names are inserted against their alphabetical order, o1 before o0 and f1 before f0, so the
    // expected text proves that insertion order is kept and nothing is sorted.
    auto& s1 = ledger.owners.insert(u"o1"_s, section(utc(2024, 3, 1, 9)));
    // Sets the state alone. Its expected text is {"s":"seen"}, which shows that counters at zero
    // are left out just like empty optionals.
    s1.entries.insert(u"f1"_s, LedgerEntry{.state = LedgerState::seen});
    // Fills the optional keys together to fix their order and short names. The 123456 microseconds
    // must come out as six digits, while times on a whole second end in .000. The quotes in the
    // number check escaping.
    s1.entries.insert(u"f0"_s, LedgerEntry{.state = LedgerState::printed,
                                           .receivedAt = utc(2024, 3, 1, 10, 0, 0, 123456),
                                           .printedAt = utc(2024, 3, 1, 10, 5),
                                           .printAttempts = 2,
                                           .downloadAttempts = 1,
                                           .firstDownloadFailureAt = utc(2024, 3, 1, 10, 1),
                                           .nextAttemptAt = utc(2024, 3, 1, 10, 2),
                                           .gaveUpReason = GaveUpReason::print,
                                           .fromNumber = u"+1 555 \"0100\""_s,
                                           .pages = 3});
    // The one section here with a high-water mark, which is written between seededAt and entries.
    // Its entries object is written although empty, because the reader rejects a section without
    // one.
    ledger.owners.insert(u"o0"_s, section(utc(2024, 3, 1, 11), utc(2023, 12, 1)));

    EXPECT_EQ(write(ledger),
              R"({"v":4,"identity":"id1","lastSuccessfulPollAt":"2024-03-01T12:00:00.000250Z",)"
              R"("owners":{"o1":{"seededAt":"2024-03-01T09:00:00.000Z","entries":{)"
              R"("f1":{"s":"seen"},)"
              R"("f0":{"s":"printed","r":"2024-03-01T10:00:00.123456Z",)"
              R"("p":"2024-03-01T10:05:00.000Z","a":2,"d":1,"df":"2024-03-01T10:01:00.000Z",)"
              R"("n":"2024-03-01T10:02:00.000Z","g":"print","f":"+1 555 \"0100\"","pg":3}}},)"
              R"("o0":{"seededAt":"2024-03-01T11:00:00.000Z","highWater":)"
              R"("2023-12-01T00:00:00.000Z","entries":{}}}})");
    // An empty ledger still writes owners, since the reader refuses a file that lacks it. Identity
    // and poll time are simply left out.
    EXPECT_EQ(write(PrintLedger()), R"({"v":4,"owners":{}})");
}

TEST(LedgerFormat, RandomLedgersSurviveWriteAndRead) {
    // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
    std::mt19937_64 random(20240301);
    // True for the remainders 0 to percent - 1 out of 100, so chance(60) holds for 0 to 59.
    const auto chance = [&](int percent) { return int(random() % 100) < percent; };
    // The bound is 4,102,444,800 seconds, the start of 2100, in microseconds. Times are therefore
    // never negative and their years have four digits.
    const auto anyTime = [&] {
        // 1970..2100, any microsecond.
        return Instant{microseconds{std::int64_t(random() % 4'102'444'800'000'000ULL)}};
    };
    const auto maybeTime = [&]() -> std::optional<Instant> {
        return chance(60) ? std::optional(anyTime()) : std::nullopt;
    };
    // Gives 0 to 11 characters, so an empty string is possible too. Quote, backslash, newline, tab
    // and NUL are included because JSON has to escape them.
    const auto text = [&] {
        // Whole characters, the one outside the BMP included (a surrogate pair in a QString).
        static const QStringList alphabet = {u"a"_s,  u"X"_s,      u"0"_s,      u"+"_s,
                                             u" "_s,  u"("_s,      u"\""_s,     u"\\"_s,
                                             u"/"_s,  u"\u00e9"_s, u"\u4e2d"_s, u"\U0001F4E0"_s,
                                             u"\n"_s, u"\t"_s,     u"\u0000"_s};
        QString s;
        for (int n = int(random() % 12); n > 0; --n)
            s += alphabet[qsizetype(random() % uint64_t(alphabet.size()))];
        return s;
    };

    for (int round = 0; round < 200; ++round) {
        PrintLedger ledger;
        // An identity that is present but empty differs from no identity, and the round trip has
        // to keep the two apart.
        if (chance(80)) ledger.identity = text();
        const int sections = int(random() % 4);
        // A ledger with sections must have a poll time, or the reader rejects it with
        // "lastSuccessfulPollAt missing". Without sections both forms are valid, so both are
        // drawn.
        if (sections > 0 || chance(50)) ledger.lastSuccessfulPollAt = anyTime();
        for (int s = 0; s < sections; ++s) {
            // The section number keeps keys distinct when two texts, such as two empty ones, have
            // the same digest.
            auto& sec = ledger.owners.insert(identityDigest(text()) + QString::number(s),
                                             section(anyTime(), maybeTime()));
            for (int e = int(random() % 30); e > 0; --e) {
                LedgerEntry entry;
                // Draws the values 0 to 7, and each needs a written name for the round trip to
                // hold. A state numbered 8 or higher would not be drawn until this bound is
                // raised.
                entry.state = LedgerState(random() % 8);
                entry.receivedAt = maybeTime();
                entry.printedAt = maybeTime();
                // Zero is drawn often on purpose: the writer omits it, and the reader must restore
                // it from the missing key.
                entry.printAttempts = chance(50) ? 0 : int(random() % 5);
                entry.downloadAttempts = chance(50) ? 0 : int(random() % 100);
                entry.firstDownloadFailureAt = maybeTime();
                entry.nextAttemptAt = maybeTime();
                if (chance(30)) entry.gaveUpReason = GaveUpReason(random() % 2);
                if (chance(50)) entry.fromNumber = text();
                // Runs from -5 to 194. A negative page count is kept as it is, unlike the two
                // attempt counters, which would be clamped to 0.
                if (chance(50)) entry.pages = int(random() % 200) - 5;
                // Starts at 1 because the reader takes 0 and negative job ids as none, so they
                // would not survive the round trip.
                if (chance(30)) entry.jobId = 1 + int(random() % 100000);
                entry.firstPrintFailureAt = maybeTime();
                // The number keeps keys apart within a section. The alphabet's only digit is 0, so
                // no text can turn the ending 5 into 15.
                sec.entries.insert(text() + QString::number(e), entry);
            }
        }
        const std::string written = write(ledger);
        SCOPED_TRACE(written);
        const PrintLedger back = read(written);
        ASSERT_EQ(back, ledger);
        // Comparing the text again also catches a change in key order, whether or not ledger
        // equality looks at order.
        EXPECT_EQ(write(back), written);
    }
}

TEST(LedgerFormat, DamagedFilesFailWithTheirMessage) {
    // Leaves its section and entries objects open. The four braces added by withEntry close
    // entries, section, owners and file, in that order.
    constexpr auto sec = R"("k":{"seededAt":"2024-03-01T09:00:00.000Z","entries":{)";
    // Surrounds the entry with a valid section and poll time, so the entry is the only thing that
    // can make the reader fail.
    const auto withEntry = [&](std::string entry) {
        return std::string(R"({"v":4,"lastSuccessfulPollAt":"2024-03-01T12:00:00Z","owners":{)") +
               sec + R"("f1":)" + entry + "}}}}";
    };
    // Messages are compared in full. The version must be a number equal to 4: the string "4" and
    // 4.5 are refused. State names are matched exactly, so a capital letter or a trailing space
    // makes them unknown. A wrong type in g, a, d, f or pg condemns the entry, and with it the
    // whole file.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"([])", "not a print ledger"},
        {R"("ledger")", "not a print ledger"},
        {R"({"owners":{}})", "not a print ledger"},
        {R"({"v":3,"owners":{}})", "not a print ledger"},
        {R"({"v":5,"owners":{}})", "not a print ledger"},
        {R"({"v":"4","owners":{}})", "not a print ledger"},
        {R"({"v":4.5,"owners":{}})", "not a print ledger"},
        {R"({"v":4})", "owners missing"},
        {R"({"v":4,"owners":[]})", "owners missing"},
        {R"({"v":4,"owners":null})", "owners missing"},
        {R"({"v":4,"owners":{"k":[]}})", "bad owner section"},
        {R"({"v":4,"owners":{"k":{"entries":{}}}})", "bad owner section"},
        {R"({"v":4,"owners":{"k":{"seededAt":"no date","entries":{}}}})", "bad owner section"},
        {R"({"v":4,"owners":{"k":{"seededAt":1709280000,"entries":{}}}})", "bad owner section"},
        {R"({"v":4,"owners":{"k":{"seededAt":"2024-03-01"}}})", "bad owner section"},
        {R"({"v":4,"owners":{"k":{"seededAt":"2024-03-01","entries":[]}}})", "bad owner section"},
        // Sections are read before the poll time is checked.
        {R"({"v":4,"owners":{"k":{"seededAt":"2024-03-01","entries":{}}}})",
         "lastSuccessfulPollAt missing"},
        {R"({"v":4,"lastSuccessfulPollAt":"noon","owners":{"k":{"seededAt":"2024-03-01","entries":{}}}})",
         "lastSuccessfulPollAt missing"},
        {withEntry(R"("seen")"), "bad entry"},
        {withEntry(R"([])"), "bad entry"},
        {withEntry(R"({"s":"Printed"})"), "unknown ledger state"},
        {withEntry(R"({"s":"printed "})"), "unknown ledger state"},
        {withEntry(R"({})"), "unknown ledger state"},
        {withEntry(R"({"s":3})"), "unknown ledger state"},
        // Values of the wrong kind in the other entry keys.
        {withEntry(R"({"s":"gaveUp","g":"paper"})"), "bad entry"},
        {withEntry(R"({"s":"gaveUp","g":1})"), "bad entry"},
        {withEntry(R"({"s":"retry","a":"2"})"), "bad entry"},
        {withEntry(R"({"s":"retry","d":true})"), "bad entry"},
        {withEntry(R"({"s":"printed","f":5})"), "bad entry"},
        {withEntry(R"({"s":"printed","pg":"3"})"), "bad entry"},
        {R"({"v":4,"identity":7,"owners":{}})", "not a print ledger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readError(c.text), c.message);
    }
}

// One counter out of range must not cost the whole ledger: read as a damaged file, its pending
// faxes would never print. It is clamped into what the field can hold.
TEST(LedgerFormat, CountersOutOfRangeAreClamped) {
    constexpr int most = std::numeric_limits<int>::max();
    constexpr int least = std::numeric_limits<int>::min();
    // The numbers cover the three kinds Boost.JSON parses: signed 64-bit, unsigned 64-bit
    // (18446744073709551615) and double (-0.5e1, which is -5). Attempt counters are held to 0 up
    // to the largest int, so 2147483648 becomes 2147483647 and -5 becomes 0. Pages may use the
    // full int range, so -7 stays.
    const struct {
        const char* key;
        const char* number;
        int value;
    } cases[] = {
        {"a", "-1", 0},
        {"d", "-0.5e1", 0},
        {"a", "-9223372036854775808", 0},
        {"a", "2147483647", most},
        {"a", "2147483648", most},
        {"d", "18446744073709551615", most},
        {"a", "1e300", most},
        {"d", "-1e300", 0},
        {"a", "2147483647.9", most},
        {"pg", "-7", -7},
        {"pg", "1e300", most},
        {"pg", "-1e300", least},
        {"pg", "-9223372036854775808", least},
        {"pg", "18446744073709551615", most},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.number);
        const auto ledger =
            read(std::string(
                     R"({"v":4,"lastSuccessfulPollAt":"2024-03-01T12:00:00Z","owners":{"k":{)"
                     R"("seededAt":"2024-03-01T09:00:00Z","entries":{"f1":{"s":"printed","f":"1"},)"
                     R"("f2":{"s":"retry",")") +
                 c.key + "\":" + c.number + "}}}}}");
        const OwnerSection& sec = *ledger.owners.find(u"k"_s);
        // The undamaged neighbour f1 must survive along with the entry whose counter was clamped.
        ASSERT_EQ(sec.entries.size(), 2);
        const LedgerEntry& e = *sec.entries.find(u"f2"_s);
        const std::string key = c.key;
        // The three checks together show that the value landed in the field of its key and left
        // the other two at their defaults.
        EXPECT_EQ(e.printAttempts, key == "a" ? c.value : 0);
        EXPECT_EQ(e.downloadAttempts, key == "d" ? c.value : 0);
        EXPECT_EQ(e.pages, key == "pg" ? std::optional(c.value) : std::nullopt);
        // What was clamped is written and read back as it now is.
        EXPECT_EQ(read(write(ledger)), ledger);
    }
}

TEST(LedgerFormat, NonFiniteNumbersAreClampedOrMalformed) {
    // JSON text cannot spell them, but a value handed to the reader can hold them.
    const auto withCounter = [](const char* key, double d) {
        // Parses a valid ledger first and then puts the double straight into the parsed tree, past
        // the text parser.
        auto file = boost::json::parse(
            R"({"v":4,"lastSuccessfulPollAt":"2024-03-01","owners":{"k":{"seededAt":)"
            R"("2024-03-01","entries":{"f1":{"s":"retry"}}}}})");
        file.at("owners").at("k").at("entries").at("f1").as_object()[key] = d;
        return file;
    };
    for (const char* key : {"a", "d", "pg"}) {
        SCOPED_TRACE(key);
        try {
            // NaN has no nearest value in the range to clamp to, so it is treated as a malformed
            // entry instead.
            PrintLedger::fromJson(withCounter(key, std::nan("")));
            ADD_FAILURE() << "NaN was read";
        } catch (const LedgerFormatError& e) {
            EXPECT_EQ(e.message(), u"bad entry");
        }
        const double infinity = std::numeric_limits<double>::infinity();
        // Infinities do have a direction, so they end at the limits of the field like any other
        // number that is too large or too small.
        const auto high = PrintLedger::fromJson(withCounter(key, infinity));
        const auto low = PrintLedger::fromJson(withCounter(key, -infinity));
        const LedgerEntry& h = *high.owners.find(u"k"_s)->entries.find(u"f1"_s);
        const LedgerEntry& l = *low.owners.find(u"k"_s)->entries.find(u"f1"_s);
        const int most = std::numeric_limits<int>::max();
        // One key is set per round and the other two fields stay at 0 or empty, so the maximum
        // picks out the field under test without naming it.
        EXPECT_EQ(std::max({h.printAttempts, h.downloadAttempts, h.pages.value_or(0)}), most);
        EXPECT_EQ(l.printAttempts + l.downloadAttempts, 0);
        // Pages are present only in the "pg" round. There negative infinity gives the smallest
        // int, not 0.
        if (l.pages) EXPECT_EQ(*l.pages, std::numeric_limits<int>::min());
    }
}

TEST(LedgerFormat, ReaderIsLenientWhereTheFormatAllows) {
    // Each oddity here is tolerated: a version spelled 4.0, a space and a short offset in the poll
    // time, unreadable optional dates, null values and an unknown key. The same unreadable text in
    // seededAt would reject the section.
    const auto ledger = read(
        R"({"v":4.0,"identity":"id","lastSuccessfulPollAt":"2024-03-01 12:00:00+00",)"
        R"("owners":{"k":{"seededAt":"2024-03-01","highWater":"long ago","entries":{)"
        R"("f1":{"s":"retry","r":"not a date","p":17,"a":2.9,"d":null,"n":"2024-03-01T12:00:30Z",)"
        R"("pg":3.7,"f":null,"g":null,"extra":[1]}}}}})");
    EXPECT_EQ(ledger.identity, u"id");
    EXPECT_EQ(ledger.lastSuccessfulPollAt, utc(2024, 3, 1, 12));
    const OwnerSection& sec = *ledger.owners.find(u"k"_s);
    // A date alone is midnight local time, whatever zone the tests run in.
    const QDateTime localMidnight(QDate(2024, 3, 1), QTime(0, 0), Qt::LocalTime);
    // In a zone one hour ahead of UTC this is 23:00 UTC on 29 February, so the expected value is
    // worked out from the local zone and not written down.
    EXPECT_EQ(sec.seededAt, Instant{seconds{localMidnight.toSecsSinceEpoch()}});
    EXPECT_FALSE(sec.highWater);
    const LedgerEntry& e = *sec.entries.find(u"f1"_s);
    EXPECT_EQ(e.state, LedgerState::retry);
    EXPECT_FALSE(e.receivedAt);
    EXPECT_FALSE(e.printedAt);
    // Fractions are cut off, not rounded: 2.9 attempts become 2, and 3.7 pages become 3 below.
    EXPECT_EQ(e.printAttempts, 2);
    EXPECT_EQ(e.downloadAttempts, 0);
    EXPECT_EQ(e.nextAttemptAt, utc(2024, 3, 1, 12, 0, 30));
    EXPECT_EQ(e.pages, 3);
    // A null number or reason counts as absent, whereas a value of another wrong type, such as 5
    // for the number, is a bad entry.
    EXPECT_FALSE(e.fromNumber);
    EXPECT_FALSE(e.gaveUpReason);

    // With no sections the poll time may be missing, which is how a ledger that has never polled
    // reads.
    const auto never = read(R"({"v":4,"owners":{}})");
    EXPECT_FALSE(never.lastSuccessfulPollAt);
    EXPECT_TRUE(never.owners.empty());
    EXPECT_FALSE(never.identity);
}

// The job id of a claim is only ever followed: one that is no job id is read as none, and an
// entry without one is written exactly as before.
TEST(LedgerFormat, AJobIdIsOptionalAndABadOneIsNone) {
    const auto entryOf = [](std::string_view json) {
        // Returns a copy of the entry. The ledger it points into is a temporary that is gone once
        // this statement ends.
        return *read(std::string(R"({"v":4,"lastSuccessfulPollAt":"2024-03-01T12:00:00Z",)") +
                     R"("owners":{"k":{"seededAt":"2024-03-01T12:00:00Z","entries":{"f":)" +
                     std::string(json) + "}}}}")
                    .owners.find(u"k"_s)
                    ->entries.find(u"f"_s);
    };
    struct Case {
        const char* json;
        std::optional<int> jobId;
    };
    // Unlike the counters, a job id is not clamped: 1e12 gives none, not 2147483647, which could
    // be the id of some other job. A string is also read as none here and does not spoil the
    // entry.
    for (const Case& c :
         {Case{R"({"s":"claimed","j":41})", 41}, Case{R"({"s":"claimed"})", {}},
          Case{R"({"s":"claimed","j":"41"})", {}}, Case{R"({"s":"claimed","j":0})", {}},
          Case{R"({"s":"claimed","j":-3})", {}}, Case{R"({"s":"claimed","j":1e12})", {}}}) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(entryOf(c.json).jobId, c.jobId);
    }
    LedgerEntry plain{.state = LedgerState::claimed};
    EXPECT_EQ(boost::json::serialize(plain.toJson()), R"({"s":"claimed"})");
    // Sets both keys that the ordering test above leaves out, which fixes their place: j and then
    // pf, after the state.
    plain.jobId = 41;
    plain.firstPrintFailureAt = utc(2024, 3, 1, 12);
    EXPECT_EQ(boost::json::serialize(plain.toJson()),
              R"({"s":"claimed","j":41,"pf":"2024-03-01T12:00:00.000Z"})");
}

TEST(LedgerFormat, OffsetTimesAreWrittenBackInUtc) {
    const auto ledger =
        read(R"({"v":4,"lastSuccessfulPollAt":"2024-03-01T12:00:00.000Z","owners":{"k":{)"
             R"("seededAt":"2024-03-01T09:00:00.000Z","entries":{"f1":{"s":"seen",)"
             R"("r":"2024-03-01T10:00:00+02:00"}}}}})");
    // 10:00 at two hours ahead of UTC is 08:00 UTC. The instant is kept and the original offset is
    // not.
    EXPECT_EQ(ledger.owners.find(u"k"_s)->entries.find(u"f1"_s)->receivedAt, utc(2024, 3, 1, 8));
    EXPECT_NE(write(ledger).find(R"("r":"2024-03-01T08:00:00.000Z")"), std::string::npos);
}

TEST(LedgerAdopt, KeepsItsOwnIdentityAndForgetsAnother) {
    PrintLedger ledger(u"a"_s, utc(2024, 3, 1, 12));
    ledger.owners.insert(u"k"_s, section(utc(2024, 3, 1, 9)));

    // The same identity changes nothing: the section and the poll time stay.
    EXPECT_FALSE(ledger.adopt(u"a"_s));
    EXPECT_EQ(ledger.owners.size(), 1);
    EXPECT_TRUE(ledger.lastSuccessfulPollAt);

    // Sections and poll time belong to the old identity, so both are dropped when another takes
    // over.
    EXPECT_TRUE(ledger.adopt(u"b"_s));
    EXPECT_EQ(ledger.identity, u"b");
    EXPECT_TRUE(ledger.owners.empty());
    EXPECT_FALSE(ledger.lastSuccessfulPollAt);

    PrintLedger fresh;
    // The result does not simply mean that the identity changed: an empty ledger takes on "a" and
    // still answers false, as it had nothing to lose.
    EXPECT_FALSE(fresh.adopt(u"a"_s));
    EXPECT_EQ(fresh.identity, u"a");

    // A ledger that polled without an identity held something worth saving.
    PrintLedger polled(std::nullopt, utc(2024, 3, 1, 12));
    EXPECT_TRUE(polled.adopt(u"a"_s));
}
