#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace quorvel::test {

// One sample fax as a fax machine would have sent it.
struct DemoFax {
    QString fromNumber; // E.164, as the inbox reports it
    QString senderName;
    QString toNumber; // E.164
    QDateTime sentAt;
    int pageCount = 2;
    int serial = 1; // picks the letter's wording
};

// Draws the fax as a PDF of Letter pages: each page topped by the sending machine's header
// line (time, sender, receiver, "Page n of m"), then a cover sheet, a table and a closing
// page of text and rules. Needs a QGuiApplication (the offscreen platform will do) and one
// font such as DejaVu.
QByteArray drawDemoFax(const DemoFax& fax);

// "+12125550147" -> "(212) 555-0147"; other numbers are returned as they are.
QString displayNumber(const QString& e164);

} // namespace quorvel::test
