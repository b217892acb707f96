/*
 * Turns a PrintEvent into one line of English: the event's time, two spaces, then wording picked
 * by the event's kind. describeEvent joins historyTime and kindText, which builds on small helpers
 * for page counts, the sender, the fax's details and the reason. Each helper for an optional part
 * brings its own leading separator and yields nothing when the event lacks that part, so callers
 * simply append. No state is kept; the caller's "now" only decides whether a date is shown.
 */
#include "ui/event_text.h"

#include "printing/page_stamp.h"

#include <QDateTime>

#include <array>

namespace quorvel {

namespace {

QDateTime toLocal(Instant time) {
    // floor rounds towards the past on both sides of the epoch: 1500.7 ms becomes 1500 and -0.5 ms
    // becomes -1, where a plain cast would give 0.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

// Plain decimal digits, whatever the default QLocale says.
QString _two(int n) {
    // 9 becomes "09"; a number that already has two digits or more is left whole, not cut.
    return QString::number(n).rightJustified(2, u'0');
}

QString _pages(const std::optional<int>& pages) {
    // An unknown count gives the bare word "fax", so the result still reads as a noun after
    // "Printed". Zero is a known count and gives "0 pages".
    if (!pages) return QStringLiteral("fax");
    if (*pages == 1) return QStringLiteral("1 page");
    return QString::number(*pages) + QStringLiteral(" pages");
}

// " · received Mar 5 09:01 · on Office · job 12": what names the fax and its job, as far as
// the event knows it.
QString faxDetails(const PrintEvent& event, Instant now) {
    QString text;
    if (event.receivedAt)
        text += QStringLiteral(" \u00B7 received ") + historyTime(*event.receivedAt, now);
    if (event.printerId) text += QStringLiteral(" \u00B7 on ") + *event.printerId;
    if (event.jobId) text += QStringLiteral(" \u00B7 job ") + QString::number(*event.jobId);
    return text;
}

// The sender and the details, for the kinds that once named no fax.
QString whichFax(const PrintEvent& event, Instant now) {
    // The fax id decides, not the sender: without an id the result is empty even if a number is
    // known.
    if (!event.faxId) return {};
    return QStringLiteral(" \u00B7 ") + fromLabel(event.fromNumber) + faxDetails(event, now);
}

QString because(const PrintEvent& event) {
    return event.reason ? QStringLiteral(": ") + *event.reason : QString();
}

QString kindText(const PrintEvent& event, Instant now) {
    const QString p = _pages(event.pages);
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // later without a text.
    switch (event.kind) {
    case PrintEventKind::printed:
        return QStringLiteral("  Printed ") + p + QStringLiteral(" \u00B7 ") +
               fromLabel(event.fromNumber) + faxDetails(event, now);
    case PrintEventKind::failed:
        // Without a fax id the line stays short: neither the reason nor a known retry time is
        // shown.
        if (!event.faxId)
            return QStringLiteral("  Could not print ") + p + QStringLiteral(", will retry");
        return QStringLiteral("  Could not print ") + p + whichFax(event, now) + because(event) +
               (event.retryAt ? QStringLiteral("; trying again at ") + clockTime(*event.retryAt)
                              : QStringLiteral("; will retry"));
    case PrintEventKind::gaveUp:
        // Any reason other than download, including none, takes the print wording below.
        if (event.gaveUpReason == GaveUpReason::download)
            return QStringLiteral("  Gave up downloading a fax (") + p +
                   QStringLiteral(") after 24 hours") + whichFax(event, now);
        return QStringLiteral("  Gave up printing a fax (") + p +
               QStringLiteral(") after 24 hours of failed print jobs") + whichFax(event, now) +
               because(event);
    case PrintEventKind::interrupted:
        return QStringLiteral("  A print was interrupted last run; not repeated");
    case PrintEventKind::seeded: {
        // In this kind count is a number of faxes, and a missing one reads as 0: "Ready. 0 faxes
        // already in the inbox will not print".
        const int count = event.count.value_or(0);
        QString text = QStringLiteral("  ");
        if (event.seedReason == SeedReason::newInbox)
            text += QStringLiteral("New inbox (team joined or left). ");
        return text + QStringLiteral("Ready. ") + QString::number(count) +
               (count == 1 ? QStringLiteral(" fax") : QStringLiteral(" faxes")) +
               QStringLiteral(" already in the inbox will not print");
    }
    case PrintEventKind::cacheRebuilt:
        return QStringLiteral(
            "  Print history was unreadable; rebuilt from the inbox, nothing reprinted");
    case PrintEventKind::stampSkipped:
        return QStringLiteral("  Too many pages to stamp (") + p +
               QStringLiteral("): printing it without the stamp");
    case PrintEventKind::stampFailed:
        return QStringLiteral("  Could not stamp a fax (") + p +
               QStringLiteral("): printing it without the stamp") + because(event);
    case PrintEventKind::canceled:
        return QStringLiteral("  Print job canceled; not printed again") + whichFax(event, now);
    case PrintEventKind::partlyPrinted:
        // Here count is the pages that came out and pages the whole fax: 1 and 3 give "Printed
        // only 1 page of 3 pages".
        return QStringLiteral("  Printed only ") + _pages(event.count) + QStringLiteral(" of ") +
               p + whichFax(event, now) + because(event) +
               QStringLiteral("; use Print again for a whole copy");
    case PrintEventKind::uncertain:
        return QStringLiteral("  The printing system no longer knows whether a fax (") + p +
               QStringLiteral(") printed; not repeated") + whichFax(event, now);
    case PrintEventKind::printedAgain:
        return QStringLiteral("  Printed again at your request: ") + p + whichFax(event, now);
    }
    // Reached only by a value outside the cases above; describeEvent then shows the time alone.
    return {};
}

} // namespace

QString clockTime(Instant time) {
    const QTime local = toLocal(time).time();
    return _two(local.hour()) + u':' + _two(local.minute());
}

QString historyTime(Instant time, Instant now) {
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate day = toLocal(time).date();
    // Calendar dates are compared, not elapsed hours: 23:59 on Mar 4 seen at 00:01 on Mar 5 reads
    // "Mar 4 23:59", though two minutes have passed.
    if (day == toLocal(now).date()) return clockTime(time);
    // month() counts from 1 and the table from 0, so March, 3, reads index 2. The fixed table
    // keeps the names English in every locale.
    return QString::fromLatin1(months[day.month() - 1]) + u' ' + QString::number(day.day()) + u' ' +
           clockTime(time);
}

QString fromLabel(const std::optional<QString>& number) {
    const std::optional<QString> formatted = formatFaxNumber(number);
    return formatted ? QStringLiteral("From ") + *formatted : QStringLiteral("From: unknown");
}

QString describeEvent(const PrintEvent& event, Instant now) {
    // Callers may cut the time off again by the length of historyTime for the same "now", so the
    // time must stay at the very front.
    return historyTime(event.time, now) + kindText(event, now);
}

} // namespace quorvel
