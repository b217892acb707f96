#include "common/iso_time.h"

#include <QDateTime>

#include <cstdio>

namespace quorvel {

using namespace std::chrono;

namespace {

char* putDigits(char* out, long long value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
    return out + count;
}

} // namespace

int formatIsoTo(Instant instant, char* out) noexcept {
    const auto day = floor<days>(instant);
    const year_month_day ymd{day};
    const hh_mm_ss<Micros> tod{instant - day};
    const auto micros = tod.subseconds().count();
    char* p = out;
    int y = int(ymd.year());
    if (y < 0 || y > 9999) {
        // Outside what four digits hold; the reader refuses such a year anyway.
        p += std::snprintf(p, 12, "%+07d", y);
    } else {
        p = putDigits(p, y, 4);
    }
    *p++ = '-';
    p = putDigits(p, unsigned(ymd.month()), 2);
    *p++ = '-';
    p = putDigits(p, unsigned(ymd.day()), 2);
    *p++ = 'T';
    p = putDigits(p, tod.hours().count(), 2);
    *p++ = ':';
    p = putDigits(p, tod.minutes().count(), 2);
    *p++ = ':';
    p = putDigits(p, tod.seconds().count(), 2);
    *p++ = '.';
    p = putDigits(p, micros / 1000, 3);
    if (micros % 1000 != 0) p = putDigits(p, micros % 1000, 3);
    *p++ = 'Z';
    return int(p - out);
}

QString formatIso(Instant instant) {
    char buffer[isoTextCapacity];
    return QString::fromLatin1(buffer, formatIsoTo(instant, buffer));
}

namespace {

// A cursor over the text; every reader leaves the position unchanged when it fails.
class Scanner {
public:
    explicit Scanner(std::string_view text)
        : _text(text) {}

    bool atEnd() const { return _pos == _text.size(); }
    char peek() const { return atEnd() ? '\0' : _text[_pos]; }
    bool peekDigit() const { return !atEnd() && isDigit(_text[_pos]); }

    bool take(char c) {
        if (peek() != c || atEnd()) return false;
        ++_pos;
        return true;
    }

    // Exactly `count` digits.
    std::optional<int> digits(int count) {
        if (_text.size() - _pos < size_t(count)) return std::nullopt;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = _text[_pos + i];
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        _pos += count;
        return value;
    }

    // One or more digits of a fraction, kept to the microsecond (further digits are dropped).
    std::optional<int> fractionMicros() {
        if (!peekDigit()) return std::nullopt;
        int value = 0;
        int kept = 0;
        while (peekDigit()) {
            if (kept < 6) {
                value = value * 10 + (_text[_pos] - '0');
                ++kept;
            }
            ++_pos;
        }
        for (; kept < 6; ++kept)
            value *= 10;
        return value;
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    std::string_view _text;
    size_t _pos = 0;
};

struct Fields {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, micros = 0;
    bool hasZone = false;
    int offsetMinutes = 0; // east of UTC
};

bool readDate(Scanner& in, Fields& f) {
    const auto year = in.digits(4);
    if (!year) return false;
    const bool extended = in.take('-');
    const auto month = in.digits(2);
    if (!month || (extended && !in.take('-'))) return false;
    const auto day = in.digits(2);
    if (!day) return false;
    f.year = *year;
    f.month = *month;
    f.day = *day;
    return true;
}

bool readTime(Scanner& in, Fields& f) {
    const auto hour = in.digits(2);
    if (!hour) return false;
    f.hour = *hour;
    const bool extended = in.take(':');
    if (!extended && !in.peekDigit()) return true;
    const auto minute = in.digits(2);
    if (!minute) return false;
    f.minute = *minute;
    if (extended ? !in.take(':') : !in.peekDigit()) return true;
    const auto second = in.digits(2);
    if (!second) return false;
    f.second = *second;
    if (in.take('.') || in.take(',')) {
        const auto micros = in.fractionMicros();
        if (!micros) return false;
        f.micros = *micros;
    }
    return true;
}

bool readZone(Scanner& in, Fields& f) {
    if (in.take('Z') || in.take('z')) {
        f.hasZone = true;
        return true;
    }
    int sign = 0;
    if (in.take('+'))
        sign = 1;
    else if (in.take('-'))
        sign = -1;
    else
        return true;
    const auto hours = in.digits(2);
    if (!hours) return false;
    int minutes = 0;
    if (in.take(':')) {
        const auto m = in.digits(2);
        if (!m) return false;
        minutes = *m;
    } else if (in.peekDigit()) {
        const auto m = in.digits(2);
        if (!m) return false;
        minutes = *m;
    }
    if (*hours > 23 || minutes > 59) return false;
    f.hasZone = true;
    f.offsetMinutes = sign * (*hours * 60 + minutes);
    return true;
}

bool inRange(const Fields& f) {
    const year_month_day ymd{year{f.year}, month{unsigned(f.month)}, day{unsigned(f.day)}};
    if (!ymd.ok()) return false;
    // 24:00 is the end of the day, allowed only as exactly 24:00:00.
    if (f.hour == 24) return f.minute == 0 && f.second == 0 && f.micros == 0;
    return f.hour < 24 && f.minute < 60 && f.second < 60;
}

std::optional<Instant> localToUtc(const Fields& f, sys_days date) {
    // Qt knows the local zone's rules, gaps and overlaps included.
    const year_month_day ymd{date};
    const QDate qdate(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())));
    const QTime time(f.hour == 24 ? 0 : f.hour, f.minute, f.second);
    const QDateTime local(qdate, time, Qt::LocalTime);
    if (local.isValid()) return Instant{seconds{local.toSecsSinceEpoch()}} + Micros{f.micros};
    // A wall time the clocks skipped (spring forward) is still a time: read it with the offset
    // in force before the jump, as mktime does. Two days back is before any jump that a
    // skipped wall time can follow and after the one before it.
    const QDateTime naive(qdate, time, Qt::UTC);
    if (!naive.isValid()) return std::nullopt;
    const qint64 guess = naive.toSecsSinceEpoch();
    const int offsetBefore =
        QDateTime::fromSecsSinceEpoch(guess - 2 * 86'400, Qt::LocalTime).offsetFromUtc();
    return Instant{seconds{guess - offsetBefore}} + Micros{f.micros};
}

} // namespace

std::optional<Instant> parseIsoDate(std::string_view text) noexcept {
    try {
        Scanner in(text);
        Fields f;
        if (!readDate(in, f)) return std::nullopt;
        if (in.take('T') || in.take('t') || in.take(' ')) {
            if (!readTime(in, f)) return std::nullopt;
            if (!readZone(in, f)) return std::nullopt;
        }
        if (!in.atEnd() || !inRange(f)) return std::nullopt;
        auto date =
            sys_days{year_month_day{year{f.year}, month{unsigned(f.month)}, day{unsigned(f.day)}}};
        if (f.hour == 24) date += days{1};
        const auto instant =
            f.hasZone ? std::optional<Instant>(Instant{date} + hours{f.hour % 24} +
                                               minutes{f.minute} + seconds{f.second} +
                                               Micros{f.micros} - minutes{f.offsetMinutes})
                      : localToUtc(f, date);
        // An offset can carry a date just past year 0 or 9999; formatIso writes four-digit
        // years only, and what we read must be writable and readable again.
        constexpr Instant earliest{sys_days{year{0} / 1 / 1}};
        constexpr Instant latest{sys_days{year{10000} / 1 / 1}};
        if (instant && (*instant < earliest || *instant >= latest)) return std::nullopt;
        return instant;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace quorvel
