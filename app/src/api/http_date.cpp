/*
 * Turns the text of an HTTP date into an instant by trying three layouts in turn. The text is
 * split at single spaces; the number of parts and the form of the day name pick the layout, and
 * the chosen branch hands year, month, day and time to at() for the range checks. The helpers
 * report bad input as an absent value, which ends as an absent result.
 */
#include "api/http_date.h"

#include <QList>

#include <array>

namespace quorvel {

namespace {

// The length must match exactly and signs are refused, so "6" and "+6" both fail where two digits
// are wanted. Callers ask for at most four digits, far from overflowing an int.
std::optional<int> number(const QByteArray& text, int digits) {
    if (text.size() != digits) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<unsigned> month(const QByteArray& name) {
    static const std::array<const char*, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < names.size(); ++i)
        if (name == names[i]) return i + 1;
    return std::nullopt;
}

bool isDayName(const QByteArray& name, bool full) {
    static const std::array<const char*, 7> names = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                     "Friday", "Saturday", "Sunday"};
    for (const char* day : names)
        if (full ? name == day : name == QByteArray(day, 3)) return true;
    return false;
}

// Month and day arrive still optional, so callers can pass on a failed parse unchecked. The day
// name is not compared with the date.
std::optional<Instant> at(int year, std::optional<unsigned> monthNumber, std::optional<int> day,
                          const QByteArray& time) {
    const QList<QByteArray> hms = time.split(':');
    if (!monthNumber || !day || hms.size() != 3) return std::nullopt;
    const auto h = number(hms[0], 2), m = number(hms[1], 2), s = number(hms[2], 2);
    // Second 60 is a leap second; the sum below carries it over, so 23:59:60 becomes 00:00:00 of
    // the next day.
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(*monthNumber),
                                           std::chrono::day(unsigned(*day))};
    // Catches what the digit counts let through, such as day 00 or 30 Feb.
    if (!date.ok()) return std::nullopt;
    return Instant(std::chrono::sys_days(date)) + std::chrono::hours(*h) +
           std::chrono::minutes(*m) + std::chrono::seconds(*s);
}

} // namespace

std::optional<Instant> parseHttpDate(const QByteArray& text) {
    const QList<QByteArray> parts = text.trimmed().split(' ');
    // IMF-fixdate: "Sun," "06" "Nov" "1994" "08:49:37" "GMT"
    if (parts.size() == 6 && parts[0].endsWith(',') && isDayName(parts[0].chopped(1), false) &&
        parts[5] == "GMT") {
        const auto year = number(parts[3], 4);
        if (!year) return std::nullopt;
        return at(*year, month(parts[2]), number(parts[1], 2), parts[4]);
    }
    // RFC 850: "Sunday," "06-Nov-94" "08:49:37" "GMT"
    if (parts.size() == 4 && parts[0].endsWith(',') && isDayName(parts[0].chopped(1), true) &&
        parts[3] == "GMT") {
        const QList<QByteArray> date = parts[1].split('-');
        if (date.size() != 3) return std::nullopt;
        const auto year = number(date[2], 2);
        if (!year) return std::nullopt;
        // 94 gives 1994, 70 gives 1970 and 69 gives 2069.
        return at(*year < 70 ? 2000 + *year : 1900 + *year, month(date[1]), number(date[0], 2),
                  parts[2]);
    }
    // asctime: "Sun" "Nov" ["" ]"6" "08:49:37" "1994" (a one-digit day is padded by a space)
    QList<QByteArray> words = parts;
    // A padded day leaves an empty part between its two spaces; dropping it gives five words for
    // either day width.
    words.removeAll(QByteArray());
    if (words.size() == 5 && isDayName(words[0], false) && words[1].size() == 3 &&
        (words[2].size() == 1 || words[2].size() == 2)) {
        const auto year = number(words[4], 4);
        const auto day = number(words[2].rightJustified(2, '0'), 2);
        if (!year) return std::nullopt;
        return at(*year, month(words[1]), day, words[3]);
    }
    return std::nullopt;
}

} // namespace quorvel
