/*
 * Converts instants to ISO 8601 text with formatIso and back with parseIsoDate, and compares the
 * results with instants that utc builds from UTC components. A wrong offset sign or a lost
 * microsecond therefore shows as a plain inequality. Text that states its zone gives the same
 * instant on any machine. Text without one is read in the process's time zone, so those tests hold
 * a LocalZone while they parse.
 */
#include "common/iso_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace quorvel;
using namespace std::chrono;

namespace {

// Adds the time of day to midnight UTC as plain durations, with no range check: hour 24 would give
// the next day's midnight. The last argument counts microseconds, so half a second is 500000.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return Instant{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} +
           microseconds{us};
}

// Sets TZ for one test and puts the old value back.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        // The setenv below may invalidate the pointer from getenv, so the old value is copied
        // first. An unset TZ leaves _old without a value, which the destructor tells apart from a
        // TZ set to an empty string.
        if (const char* old = std::getenv("TZ")) _old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // The C library keeps the zone it derived from TZ, so tzset has to run again once the variable
    // is restored. TZ belongs to the whole process, so nested instances must end in reverse order
    // of creation.
    ~LocalZone() {
        if (_old)
            ::setenv("TZ", _old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> _old;
};

} // namespace

// Three digits are the minimum, and six appear when the microseconds are no multiple of 1000. The
// 1969 case lies 999500 µs before the epoch, so splitting off seconds by rounding towards zero
// would give the wrong second and a negative fraction.
TEST(IsoTime, FormatWritesMillisecondsAndMicrosecondsOnlyWhenNeeded) {
    EXPECT_EQ(formatIso(utc(2024, 3, 1, 8)), u"2024-03-01T08:00:00.000Z");
    EXPECT_EQ(formatIso(utc(2024, 3, 1, 8, 5, 9, 120000)), u"2024-03-01T08:05:09.120Z");
    EXPECT_EQ(formatIso(utc(2024, 3, 1, 8, 5, 9, 120001)), u"2024-03-01T08:05:09.120001Z");
    EXPECT_EQ(formatIso(utc(2024, 12, 31, 23, 59, 59, 999999)), u"2024-12-31T23:59:59.999999Z");
    // Before 1970 the fraction still counts forward from the second.
    EXPECT_EQ(formatIso(utc(1969, 12, 31, 23, 59, 59, 500)), u"1969-12-31T23:59:59.000500Z");
}

// The offset is subtracted to reach UTC: 10:00 at -05:30 is 15:30, and 00:30 on 1 March at +01:00
// is 23:30 on 29 February. Digits past the sixth are cut, not rounded, so .1234569999 stays at
// 123456 µs. Hour 24 is read as the next day's midnight.
TEST(IsoTime, ParsesZonedForms) {
    const struct {
        const char* text;
        Instant expected;
    } cases[] = {
        {"2024-03-01T10:00:00+02:00", utc(2024, 3, 1, 8)},
        {"2024-03-01T10:00:00+0200", utc(2024, 3, 1, 8)},
        {"2024-03-01T10:00:00+02", utc(2024, 3, 1, 8)},
        {"2024-03-01T10:00:00-05:30", utc(2024, 3, 1, 15, 30)},
        {"2024-03-01T00:30:00+01:00", utc(2024, 2, 29, 23, 30)},
        {"2024-03-01T08:00:00Z", utc(2024, 3, 1, 8)},
        {"2024-03-01 08:00:00Z", utc(2024, 3, 1, 8)},
        {"2024-03-01t08:00:00z", utc(2024, 3, 1, 8)},
        {"2024-03-01T08:00Z", utc(2024, 3, 1, 8)},
        {"2024-03-01T08Z", utc(2024, 3, 1, 8)},
        {"2024-03-01T08:00:00.5Z", utc(2024, 3, 1, 8, 0, 0, 500000)},
        {"2024-03-01T08:00:00,25Z", utc(2024, 3, 1, 8, 0, 0, 250000)},
        {"2024-03-01T08:00:00.123456Z", utc(2024, 3, 1, 8, 0, 0, 123456)},
        {"2024-03-01T08:00:00.1234569999Z", utc(2024, 3, 1, 8, 0, 0, 123456)},
        {"20240301T080000Z", utc(2024, 3, 1, 8)},
        {"20240301T100000+0200", utc(2024, 3, 1, 8)},
        {"2024-03-01T24:00:00Z", utc(2024, 3, 2)},
        {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12)},
        {"0000-01-01T00:00:00Z", utc(0, 1, 1)},
        {"9999-12-31T23:59:59.999999Z", utc(9999, 12, 31, 23, 59, 59, 999999)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseIsoDate(c.text);
        // Must be fatal, because the next line dereferences the optional.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
    }
}

// The cases fail at different stages: the syntax (2024-3-1), the calendar (29 February in 2023),
// the clock (24:00:01, though 24:00:00 is accepted) and lastly the range after the offset is
// applied. There, 00:30 at +01:00 on the first day of year 0 would fall in year -1.
TEST(IsoTime, RejectsWhatIsNoDateWithoutThrowing) {
    const char* cases[] = {
        "",
        "yesterday",
        "2024-03-01T",
        "2024-03-01T10:00:00 ",
        " 2024-03-01",
        "2024-3-1",
        "2024-03-01T10:00:00.Z",
        "2024-03-01T10:00:00+2",
        "2024-03-01T10:00:00+02:0",
        "2024-03-01T10:00:00Zjunk",
        "2024-13-01",
        "2024-00-10",
        "2023-02-29",
        "2024-04-31",
        "2024-03-01T25:00:00Z",
        "2024-03-01T24:00:01Z",
        "2024-03-01T10:60:00Z",
        "2024-03-01T10:00:60Z",
        "2024-03-01T10:00:00+24:00",
        "2024-03-01T10:00:00+02:60",
        "2024-03-0110:00:00",
        "2024-0301",
        "99999-03-01",
        // An offset that carries the instant outside four-digit years.
        "0000-01-01T00:30:00+01:00",
        "9999-12-31T23:30:00-01:00",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseIsoDate(text), std::nullopt);
    }
    using namespace std::string_view_literals;
    // The sv suffix keeps the text beyond the embedded NUL. As a plain C string it would end
    // there, and what is left is a valid local time.
    EXPECT_EQ(parseIsoDate("2024-03-01T10:00:00\0Z"sv), std::nullopt);
}

TEST(IsoTime, RoundTripsEveryMicrosecondPattern) {
    for (const auto t :
         {utc(2024, 3, 1, 8, 0, 0, 1), utc(2024, 3, 1, 8, 0, 0, 999000), utc(1970, 1, 1),
          utc(9999, 12, 31, 23, 59, 59, 999999), utc(1900, 6, 15, 1, 2, 3, 4)}) {
        EXPECT_EQ(parseIsoDate(formatIso(t).toStdString()), t) << formatIso(t).toStdString();
    }
}

TEST(IsoTime, TextWithoutZoneIsLocalTime) {
    LocalZone zone("Europe/Berlin");
    // Winter (+01:00) and summer (+02:00) on either side of the change.
    EXPECT_EQ(parseIsoDate("2024-01-15T10:00:00"), utc(2024, 1, 15, 9));
    EXPECT_EQ(parseIsoDate("2024-07-15 10:00:00.250"), utc(2024, 7, 15, 8, 0, 0, 250000));
    // A bare date means local midnight, and 00:00 at +02:00 is 22:00 UTC on the day before.
    EXPECT_EQ(parseIsoDate("2024-07-15"), utc(2024, 7, 14, 22));
    // A zone in the text wins over the local zone.
    EXPECT_EQ(parseIsoDate("2024-07-15T10:00:00Z"), utc(2024, 7, 15, 10));
}

TEST(IsoTime, LocalTimeTheClocksSkippedIsStillATime) {
    LocalZone zone("Europe/Berlin");
    // 31 March 2024: 02:00 CET jumps to 03:00 CEST, so 02:30 is never shown on a clock. It is
    // read with the offset before the jump (+01:00), which is 03:30 CEST.
    EXPECT_EQ(parseIsoDate("2024-03-31T02:30:00"), utc(2024, 3, 31, 1, 30));
    // One microsecond into the gap, the fraction must survive the adjustment.
    EXPECT_EQ(parseIsoDate("2024-03-31T02:00:00.000001"), utc(2024, 3, 31, 1, 0, 0, 1));
    // Either side of the jump is unchanged.
    EXPECT_EQ(parseIsoDate("2024-03-31T01:59:59"), utc(2024, 3, 31, 0, 59, 59));
    // 03:00 at +02:00 is 01:00 UTC, one second after the instant of 01:59:59 above.
    EXPECT_EQ(parseIsoDate("2024-03-31T03:00:00"), utc(2024, 3, 31, 1));
}
