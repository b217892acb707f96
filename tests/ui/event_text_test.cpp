/*
 * Pins down the exact wording of the texts shown for print events: clock times, history times,
 * sender labels and whole event lines. Most tests walk a table of inputs and compare complete
 * strings, so a changed space or separator fails too. Times are built with localInstant, which
 * reads the process time zone, or with utc, which does not; the fixture insists on one zone and
 * supplies a fixed `now` that decides what counts as today. Tests that change the time zone or the
 * default locale change it for the whole process and must set it back.
 */
#include "support/time_zone.h"
#include "ui/event_text.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quorvel {
namespace {

using namespace std::chrono;

// The test's CMake declaration runs it in this zone, so "local" below is New York time.
constexpr const char* testZone = "America/New_York";

// The instant at which clocks in the process time zone show this date and time. The zone is read
// at the call, so the same arguments give another instant while a TimeZoneGuard is alive.
Instant localInstant(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2025 becomes 125 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime find out whether daylight saving applies on that date. With 0 here, 10:00 on 9
    // July would be taken as standard time and come back as 11:00 in New York.
    tm.tm_isdst = -1;
    // The system clock may tick finer than microseconds, and a conversion that can lose precision
    // has to be asked for.
    return time_point_cast<microseconds>(system_clock::from_time_t(std::mktime(&tm)));
}

// Calendar arithmetic on UTC days, without the process time zone, so the result stays the same
// whatever TZ says.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi) {
    return sys_days(year(y) / mo / d) + hours(h) + minutes(mi);
}

using test::TimeZoneGuard;

class EventTextTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a wrong zone gives this one
    // message and not a string of shifted hours. The null check comes first because a std::string
    // cannot be built from a null pointer.
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        ASSERT_TRUE(zone && std::string(zone) == testZone) << "run through ctest, which sets TZ";
    }
    // Mid-afternoon on Wednesday 5 March 2025, local time.
    const Instant now = localInstant(2025, 3, 5, 14, 30);
};

TEST_F(EventTextTest, ClockTimeIsTwoDigitHoursAndMinutesWithoutSeconds) {
    struct Case {
        Instant at;
        const char* expected;
    };
    // Seconds are cut off, not rounded: 09:05:59 stays 09:05. Midnight and noon check the 24-hour
    // form, where they read 00:00 and 12:00.
    const Case cases[] = {
        {localInstant(2025, 3, 5, 9, 5), "09:05"},     {localInstant(2025, 3, 5, 23, 41), "23:41"},
        {localInstant(2025, 3, 5, 0, 0), "00:00"},     {localInstant(2025, 3, 5, 12, 0), "12:00"},
        {localInstant(2025, 3, 5, 9, 5, 59), "09:05"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clockTime(c.at).toStdString(), c.expected);
}

TEST_F(EventTextTest, HistoryTimeShowsTheDateOnlyForOtherDaysAndNeverTheYear) {
    struct Case {
        const char* name;
        Instant at;
        const char* expected;
    };
    // What counts is the calendar date, not the time elapsed: yesterday's 23:59 is only 14 hours
    // 31 minutes before `now` and still gets its date, while 23:59 today lies ahead and gets none.
    // The year takes part in the comparison though it is not shown, so 5 March of 2024 and of 2026
    // both read "Mar 5 09:05".
    const Case cases[] = {
        {"today", localInstant(2025, 3, 5, 9, 5), "09:05"},
        {"today's first minute", localInstant(2025, 3, 5, 0, 0), "00:00"},
        {"today, later than now", localInstant(2025, 3, 5, 23, 59), "23:59"},
        {"yesterday's last minute", localInstant(2025, 3, 4, 23, 59), "Mar 4 23:59"},
        {"same day last year", localInstant(2024, 3, 5, 9, 5), "Mar 5 09:05"},
        {"same day next year", localInstant(2026, 3, 5, 9, 5), "Mar 5 09:05"},
        {"single-digit day", localInstant(2025, 1, 1, 7, 0), "Jan 1 07:00"},
        {"tomorrow", localInstant(2025, 3, 6, 8, 0), "Mar 6 08:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(historyTime(c.at, now).toStdString(), c.expected);
    }
}

TEST_F(EventTextTest, HistoryTimeNamesEveryMonth) {
    // In order from January, since the loop looks up month - 1. The day stays a single digit,
    // without a leading zero or a padding space.
    const char* const expected[] = {"Jan 9 10:00", "Feb 9 10:00", "Mar 9 10:00", "Apr 9 10:00",
                                    "May 9 10:00", "Jun 9 10:00", "Jul 9 10:00", "Aug 9 10:00",
                                    "Sep 9 10:00", "Oct 9 10:00", "Nov 9 10:00", "Dec 9 10:00"};
    for (int month = 1; month <= 12; ++month)
        EXPECT_EQ(historyTime(localInstant(2024, month, 9, 10, 0), now).toStdString(),
                  expected[month - 1]);
}

TEST_F(EventTextTest, AUtcTimeIsShownInLocalTimeAndTodayIsTheLocalDay) {
    // 20:07 UTC on 5 March, seen at 03:00 UTC on 6 March: in New York both are on 5 March
    // (15:07 and 22:00); in Kolkata both are on 6 March (01:37 and 08:30); in UTC they are not
    // on the same day.
    const Instant at = utc(2025, 3, 5, 20, 7);
    const Instant seenAt = utc(2025, 3, 6, 3, 0);
    EXPECT_EQ(historyTime(at, seenAt), QStringLiteral("15:07"));
    EXPECT_EQ(clockTime(at), QStringLiteral("15:07"));
    struct Case {
        const char* zone;
        const char* expected;
    };
    // Auckland is 13 hours ahead on this date, so the fax came at 09:07 and is seen at 16:00, both
    // on 6 March, and no date is shown. In UTC the two fall on 5 and 6 March, so the date appears.
    const Case cases[] = {
        {"Asia/Kolkata", "01:37"},
        {"UTC", "Mar 5 20:07"},
        {"Pacific/Auckland", "09:07"},
    };
    for (const Case& c : cases) {
        // Lives for one round only, so the next case and the tests after this one find the New
        // York zone again.
        TimeZoneGuard tz(c.zone);
        EXPECT_EQ(historyTime(at, seenAt).toStdString(), c.expected) << c.zone;
    }
}

TEST_F(EventTextTest, FromLabelFormatsTheNumberOrSaysUnknown) {
    struct Case {
        std::optional<QString> number;
        const char* expected;
    };
    // A ten-digit number without a country code is taken as a +1 number and gives the same label
    // as the full form. A number from another country keeps its plus sign and digits but loses its
    // spaces. Text that is no number, a null string and an absent value all end as unknown.
    const Case cases[] = {
        {QStringLiteral("+12125550100"), "From +1 (212) 555-0100"},
        {QStringLiteral("(212) 555-0100"), "From +1 (212) 555-0100"},
        {QStringLiteral("+44 20 7946 0000"), "From +442079460000"},
        {QStringLiteral("anonymous"), "From: unknown"},
        {QString(), "From: unknown"},
        {std::nullopt, "From: unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fromLabel(c.number).toStdString(), c.expected);
}

TEST_F(EventTextTest, DescribesEveryKind) {
    const QString number = QStringLiteral("+12125550100");
    // Sets only the time and the kind. The other fields keep their defaults, so a case that uses
    // this event unchanged shows how the text reads when those details are absent.
    const auto event = [&](PrintEventKind kind) {
        PrintEvent e;
        e.time = localInstant(2025, 3, 5, 9, 5);
        e.kind = kind;
        return e;
    };
    // Takes the event by value, so each case alters its own copy, and returns it so that the table
    // can be written as expressions.
    const auto with = [](PrintEvent e, auto change) {
        change(e);
        return e;
    };
    const auto named = [&](PrintEvent& e) {
        e.pages = 2;
        e.fromNumber = number;
        // None of the expected texts contains this id: it is set to show that it stays out of the
        // line.
        e.faxId = QStringLiteral("fx-1");
        // On the same day as `now`, so it appears as "08:58" without a date.
        e.receivedAt = localInstant(2025, 3, 5, 8, 58);
        e.printerId = QStringLiteral("Office");
        e.jobId = 41;
    };
    using K = PrintEventKind;
    struct Case {
        PrintEvent event;
        QString expected;
    };
    // A page count that was never set differs from zero: unset reads "fax", 0 reads "0 pages" and
    // 1 reads "1 page". A printed event also names an unknown sender, while a failed one without a
    // sender leaves that part out.
    const Case cases[] = {
        {with(event(K::printed),
              [&](PrintEvent& e) {
                  e.pages = 2;
                  e.fromNumber = number;
              }),
         QStringLiteral("09:05  Printed 2 pages \u00B7 From +1 (212) 555-0100")},
        {with(event(K::printed), [](PrintEvent& e) { e.pages = 1; }),
         QStringLiteral("09:05  Printed 1 page \u00B7 From: unknown")},
        {with(event(K::printed), [](PrintEvent& e) { e.fromNumber = QStringLiteral("anonymous"); }),
         QStringLiteral("09:05  Printed fax \u00B7 From: unknown")},
        {with(event(K::printed), [](PrintEvent& e) { e.pages = 0; }),
         QStringLiteral("09:05  Printed 0 pages \u00B7 From: unknown")},
        {event(K::failed), QStringLiteral("09:05  Could not print fax, will retry")},
        {with(event(K::failed), [](PrintEvent& e) { e.pages = 3; }),
         QStringLiteral("09:05  Could not print 3 pages, will retry")},
        {with(event(K::gaveUp),
              [](PrintEvent& e) {
                  // The reason selects the sentence, downloading here and printing below. The
                  // count goes in brackets, and when it is unset the brackets hold "fax".
                  e.pages = 4;
                  e.gaveUpReason = GaveUpReason::download;
              }),
         QStringLiteral("09:05  Gave up downloading a fax (4 pages) after 24 hours")},
        {with(event(K::gaveUp), [](PrintEvent& e) { e.gaveUpReason = GaveUpReason::download; }),
         QStringLiteral("09:05  Gave up downloading a fax (fax) after 24 hours")},
        {with(event(K::gaveUp),
              [](PrintEvent& e) {
                  e.pages = 1;
                  e.gaveUpReason = GaveUpReason::print;
              }),
         QStringLiteral(
             "09:05  Gave up printing a fax (1 page) after 24 hours of failed print jobs")},
        // Without a reason the print text is the one shown.
        {with(event(K::gaveUp), [](PrintEvent& e) { e.pages = 2; }),
         QStringLiteral(
             "09:05  Gave up printing a fax (2 pages) after 24 hours of failed print jobs")},
        {event(K::interrupted),
         QStringLiteral("09:05  A print was interrupted last run; not repeated")},
        {with(event(K::seeded),
              [](PrintEvent& e) {
                  // One fax is singular; 0 and 12 are plural, and a count that was never set reads
                  // as 0.
                  e.count = 1;
                  e.seedReason = SeedReason::firstRun;
              }),
         QStringLiteral("09:05  Ready. 1 fax already in the inbox will not print")},
        {with(event(K::seeded),
              [](PrintEvent& e) {
                  // This reason puts the sentence about the new inbox in front; the rest of the
                  // line is the same as for a first run.
                  e.count = 12;
                  e.seedReason = SeedReason::newInbox;
              }),
         QStringLiteral("09:05  New inbox (team joined or left). Ready. 12 faxes already in the "
                        "inbox will not print")},
        {with(event(K::seeded),
              [](PrintEvent& e) {
                  e.count = 1;
                  e.seedReason = SeedReason::newInbox;
              }),
         QStringLiteral("09:05  New inbox (team joined or left). Ready. 1 fax already in the "
                        "inbox will not print")},
        {event(K::seeded),
         QStringLiteral("09:05  Ready. 0 faxes already in the inbox will not print")},
        {with(event(K::seeded), [](PrintEvent& e) { e.count = 0; }),
         QStringLiteral("09:05  Ready. 0 faxes already in the inbox will not print")},
        {event(K::cacheRebuilt), QStringLiteral("09:05  Print history was unreadable; rebuilt "
                                                "from the inbox, nothing reprinted")},
        {with(event(K::stampSkipped), [](PrintEvent& e) { e.pages = 120; }),
         QStringLiteral(
             "09:05  Too many pages to stamp (120 pages): printing it without the stamp")},
        {with(event(K::stampFailed), [](PrintEvent& e) { e.pages = 1; }),
         QStringLiteral("09:05  Could not stamp a fax (1 page): printing it without the stamp")},
        {event(K::stampFailed),
         QStringLiteral("09:05  Could not stamp a fax (fax): printing it without the stamp")},
        {with(event(K::stampFailed),
              [](PrintEvent& e) {
                  // A reason is added after a colon at the end. Without one, as in the two cases
                  // above, the line stops at "without the stamp".
                  e.pages = 1;
                  e.reason = QStringLiteral("Page 1 took longer than 15 seconds to stamp");
              }),
         QStringLiteral("09:05  Could not stamp a fax (1 page): printing it without the stamp: "
                        "Page 1 took longer than 15 seconds to stamp")},
        // Events of one fax name it: sender, when it came, printer, job; failures say why
        // and when the next job goes out.
        {with(event(K::printed), [&](PrintEvent& e) { named(e); }),
         QStringLiteral("09:05  Printed 2 pages \u00B7 From +1 (212) 555-0100 \u00B7 received "
                        "08:58 \u00B7 on Office \u00B7 job 41")},
        {with(event(K::failed),
              [&](PrintEvent& e) {
                  // The details follow in a fixed order, sender, received, printer and job, then
                  // the reason after a colon. A known retry time ends the line with "trying again
                  // at 09:06" in place of "will retry".
                  named(e);
                  e.reason = QStringLiteral("job-aborted-by-system");
                  e.retryAt = localInstant(2025, 3, 5, 9, 6);
              }),
         QStringLiteral("09:05  Could not print 2 pages \u00B7 From +1 (212) 555-0100 \u00B7 "
                        "received 08:58 \u00B7 on Office \u00B7 job 41: job-aborted-by-system; "
                        "trying again at 09:06")},
        {with(event(K::gaveUp),
              [&](PrintEvent& e) {
                  // The details come after the whole sentence about the 24 hours, not after the
                  // page count in its middle.
                  named(e);
                  e.gaveUpReason = GaveUpReason::print;
                  e.reason = QStringLiteral("the printing system refused the job");
              }),
         QStringLiteral("09:05  Gave up printing a fax (2 pages) after 24 hours of failed print "
                        "jobs \u00B7 From +1 (212) 555-0100 \u00B7 received 08:58 \u00B7 on "
                        "Office \u00B7 job 41: the printing system refused the job")},
        {with(event(K::canceled), [&](PrintEvent& e) { named(e); }),
         QStringLiteral("09:05  Print job canceled; not printed again \u00B7 From +1 (212) "
                        "555-0100 \u00B7 received 08:58 \u00B7 on Office \u00B7 job 41")},
        {with(event(K::partlyPrinted),
              [&](PrintEvent& e) {
                  named(e);
                  // For this kind the count is the number of pages that came out, 1 of the 2 in
                  // `pages`; for a seeded event it is a number of faxes.
                  e.count = 1;
              }),
         QStringLiteral("09:05  Printed only 1 page of 2 pages \u00B7 From +1 (212) 555-0100 "
                        "\u00B7 received 08:58 \u00B7 on Office \u00B7 job 41; use Print again "
                        "for a whole copy")},
        {with(event(K::uncertain), [&](PrintEvent& e) { named(e); }),
         QStringLiteral("09:05  The printing system no longer knows whether a fax (2 pages) "
                        "printed; not repeated \u00B7 From +1 (212) 555-0100 \u00B7 received "
                        "08:58 \u00B7 on Office \u00B7 job 41")},
        {with(event(K::printedAgain), [&](PrintEvent& e) { named(e); }),
         QStringLiteral("09:05  Printed again at your request: 2 pages \u00B7 From +1 (212) "
                        "555-0100 \u00B7 received 08:58 \u00B7 on Office \u00B7 job 41")},
    };
    // Indexed by the kind's number, which assumes that kinds count up from 0 and that printedAgain
    // is the last. A kind added after it needs this size and the loop below changed, as well as a
    // case in the table.
    bool covered[int(K::printedAgain) + 1] = {};
    for (const Case& c : cases) {
        covered[int(c.event.kind)] = true;
        EXPECT_EQ(describeEvent(c.event, now).toStdString(), c.expected.toStdString());
    }
    // Fails for a kind that has no case, so a new one placed before printedAgain cannot go in
    // without an expected text.
    for (int k = 0; k <= int(K::printedAgain); ++k)
        EXPECT_TRUE(covered[k]) << "no case for kind " << k;
}

TEST_F(EventTextTest, AnEventOfAnotherDayCarriesItsDate) {
    PrintEvent e;
    e.time = localInstant(2025, 3, 4, 23, 59);
    e.kind = PrintEventKind::printed;
    e.pages = 2;
    // Without the +1, to check that the event line formats the number as fromLabel does.
    e.fromNumber = QStringLiteral("2125550100");
    EXPECT_EQ(describeEvent(e, now),
              QStringLiteral("Mar 4 23:59  Printed 2 pages \u00B7 From +1 (212) 555-0100"));
}

TEST_F(EventTextTest, TextsDoNotFollowTheDefaultLocale) {
    PrintEvent e;
    e.time = localInstant(2024, 11, 7, 8, 4);
    e.kind = PrintEventKind::seeded;
    // Large enough to be grouped: a German format would turn it into 1.234.
    e.count = 1234;
    const QString expected =
        QStringLiteral("Nov 7 08:04  Ready. 1234 faxes already in the inbox will not print");
    // Arabic writes its own digits and German groups thousands; neither may show here.
    for (const QLocale& locale :
         {QLocale(QLocale::Arabic, QLocale::Egypt), QLocale(QLocale::German, QLocale::Germany)}) {
        // Changes what a default-constructed QLocale means everywhere in the process, so a text
        // that relied on it would change here.
        QLocale::setDefault(locale);
        EXPECT_EQ(describeEvent(e, now), expected) << locale.name().toStdString();
        EXPECT_EQ(clockTime(e.time), QStringLiteral("08:04"));
    }
    // Sets the C locale, not a saved earlier one, so that the German default does not reach later
    // tests in this process.
    QLocale::setDefault(QLocale::c());
}

} // namespace
} // namespace quorvel
