/*
 * Builds the one-line footer text for a fax page from the sender, the time received and the page
 * position. The footer function leans on the two formatters, which can also be used alone; the
 * functions share no state.
 */
#include "printing/page_footer.h"

#include <QDateTime>

#include <array>
#include <chrono>

namespace quorvel {

QString formatReceivedTime(Instant at) {
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Floor rounds towards the past on both sides of the epoch, where a plain duration cast would
    // round towards zero.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    const QDate date = local.date();
    const QTime time = local.time();
    // Hours 0 and 12 both show as 12: 0:07 becomes "12:07 AM", 12:07 "12:07 PM" and 15:07 "3:07
    // PM".
    const int hour12 = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
    return QString::fromLatin1(months[date.month() - 1]) + u' ' + QString::number(date.day()) +
           QStringLiteral(", ") + QString::number(date.year()) + u' ' + QString::number(hour12) +
           u':' + QStringLiteral("%1").arg(time.minute(), 2, 10, QLatin1Char('0')) +
           (time.hour() >= 12 ? QStringLiteral(" PM") : QStringLiteral(" AM"));
}

std::optional<QString> formatFaxNumber(const std::optional<QString>& number) {
    if (!number) return std::nullopt;
    QString d;
    // Keeps ASCII digits only; QChar::isDigit would also let through digits of other scripts.
    for (const QChar c : *number)
        if (c >= u'0' && c <= u'9') d.append(c);
    if (d.isEmpty()) return std::nullopt;
    const auto nanp = [](const QString& ten) {
        return QStringLiteral("+1 (") + ten.mid(0, 3) + QStringLiteral(") ") + ten.mid(3, 3) +
               u'-' + ten.mid(6, 4);
    };
    if (d.size() == 11 && d.startsWith(u'1')) return nanp(d.mid(1));
    // A leading plus means the country code is already there, so "+47 12345678" stays
    // "+4712345678", while "212-555-0100" becomes "+1 (212) 555-0100".
    if (d.size() == 10 && !number->trimmed().startsWith(u'+')) return nanp(d);
    return u'+' + d;
}

QString footerText(const std::optional<QString>& fromNumber, int page, int total,
                   std::optional<Instant> receivedAt) {
    static const QString separator = QStringLiteral(" \u00B7 ");
    const std::optional<QString> from = formatFaxNumber(fromNumber);
    QString text = from ? QStringLiteral("From ") + *from : QStringLiteral("From: unknown");
    // Without a time the whole part is left out, separator included.
    if (receivedAt)
        text += separator + QStringLiteral("Received ") + formatReceivedTime(*receivedAt);
    text += separator + QStringLiteral("Page ") + QString::number(page) + QStringLiteral(" of ") +
            QString::number(total);
    return text;
}

} // namespace quorvel
