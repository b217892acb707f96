/*
 * Draws a sample fax as a PDF in memory and returns its bytes. The wording is chosen once from the
 * serial, then the pages are drawn in order: a header line on each, a cover on the first, a
 * closing page on the last and the table on those between. The drawing helpers share one painter
 * and leave its font and pen changed, so each sets the font it needs before drawing text.
 * Positions are absolute device units counted from the top left corner of the sheet.
 */
#include "demo_fax.h"

#include <QBuffer>
#include <QFont>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStringList>

namespace quorvel::test {

namespace {

// Device units: the writer draws at 200 dots per inch, so a Letter page is 1700 x 2200.
constexpr int dpi = 200;
// Written out rather than computed from dpi, so the three must change together. At 300 dots per
// inch, a layout made for 1700 x 2200 would cover only two thirds of the sheet's width and height.
constexpr int pageWidth = 1700;
constexpr int pageHeight = 2200;
// Three quarters of an inch. The PDF writer's own margins are set to zero, so this alone insets
// the body; the header line starts further out, at 60.
constexpr int margin = 150;

// The family is only a preference: where it is not installed, Qt uses the style hint to find a
// similar font. Sizes are in points and scale with the writer's resolution, so 11 points is about
// 31 device units here.
QFont font(const QString& family, QFont::StyleHint hint, qreal points, bool bold = false) {
    QFont f(family);
    f.setStyleHint(hint);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

QFont mono(qreal points, bool bold = false) {
    return font(QStringLiteral("DejaVu Sans Mono"), QFont::Monospace, points, bold);
}

QFont sans(qreal points, bool bold = false) {
    return font(QStringLiteral("DejaVu Sans"), QFont::SansSerif, points, bold);
}

// The wording of one fax. The cover text goes on the first page, the table on the pages between
// and the closing text on the last, so a two-page fax does not show the table.
struct Letter {
    QString subject;
    QStringList cover;
    QString tableTitle;
    QList<QStringList> rows; // first row: column names
    QStringList closing;
};

// The remainder picks one of three letters: serials 3 and 6 give the agreement, 1 and 4 the
// referral, 2 and 5 the claim. A negative serial gets a letter too, since a remainder of -1 or -2
// falls to the default.
Letter letterFor(int serial) {
    switch (serial % 3) {
    case 0:
        // The total is plain text, not a sum made by the code: 5,000 + 450 + 125 = 5,575. Whoever
        // changes an amount has to change the total as well.
        return {
            QStringLiteral("Signed purchase agreement"),
            {QStringLiteral("Please find the signed purchase agreement for 48 Alder Street "
                            "attached. The buyers initialled every page; the earnest money "
                            "receipt follows on the next page."),
             QStringLiteral("Call us if any page did not come through clearly.")},
            QStringLiteral("Earnest money receipt"),
            {{QStringLiteral("Item"), QStringLiteral("Date"), QStringLiteral("Amount")},
             {QStringLiteral("Deposit, wire"), QStringLiteral("03/04"),
              QStringLiteral("$5,000.00")},
             {QStringLiteral("Inspection fee"), QStringLiteral("03/04"), QStringLiteral("$450.00")},
             {QStringLiteral("Escrow opening"), QStringLiteral("03/05"), QStringLiteral("$125.00")},
             {QStringLiteral("Total"), QString(), QStringLiteral("$5,575.00")}},
            {QStringLiteral("Closing is scheduled for the end of the month. Bring photo "
                            "identification for every signer."),
             QStringLiteral("Buyer signature: ______________________   Date: __________"),
             QStringLiteral("Seller signature: _____________________   Date: __________")}};
    case 1:
        return {
            QStringLiteral("Referral and patient records"),
            {QStringLiteral("We are referring the patient named below for a consultation. "
                            "The most recent visit notes and the medication list are "
                            "attached."),
             QStringLiteral("This transmission contains confidential information. If you "
                            "received it in error, please call the sender and destroy it.")},
            QStringLiteral("Medication list"),
            {{QStringLiteral("Medication"), QStringLiteral("Dose"), QStringLiteral("Schedule")},
             {QStringLiteral("Amoxicillin"), QStringLiteral("500 mg"),
              QStringLiteral("3 times daily")},
             {QStringLiteral("Ibuprofen"), QStringLiteral("400 mg"), QStringLiteral("as needed")},
             {QStringLiteral("Chlorhexidine rinse"), QStringLiteral("15 ml"),
              QStringLiteral("twice daily")}},
            {QStringLiteral("Please fax the consultation report back to the number above."),
             QStringLiteral("Referring provider: ___________________________")}};
    default:
        // This total is typed in too: 612.40 + 158.97 + 95.00 = 866.37. Its empty date cell keeps
        // the amount in the third column.
        return {QStringLiteral("Claim documents"),
                {QStringLiteral("As discussed, here are the documents for the claim. Please "
                                "review the itemised list and sign the release on the last "
                                "page."),
                 QStringLiteral("Our office is open Monday to Friday, 8:30 to 5:00.")},
                QStringLiteral("Itemised claim"),
                {{QStringLiteral("Description"), QStringLiteral("Date"), QStringLiteral("Amount")},
                 {QStringLiteral("Windshield replacement"), QStringLiteral("02/27"),
                  QStringLiteral("$612.40")},
                 {QStringLiteral("Rental car, 3 days"), QStringLiteral("02/28"),
                  QStringLiteral("$158.97")},
                 {QStringLiteral("Towing"), QStringLiteral("02/27"), QStringLiteral("$95.00")},
                 {QStringLiteral("Total"), QString(), QStringLiteral("$866.37")}},
                {QStringLiteral("I confirm that the information given is true and complete."),
                 QStringLiteral("Signature: ______________________________   Date: __________")}};
    }
}

// The line a fax machine prints across the top of every page it sends.
void drawHeaderLine(QPainter& p, const DemoFax& fax, int page) {
    p.setFont(mono(8));
    // The tests search the page text for pieces of this line, such as the FROM label followed by
    // number and name, so labels and spacing matter. The arg calls apply to the last literal only,
    // so a percent sign in the sender's name is left alone.
    const QString line = fax.sentAt.toString(QStringLiteral("MM/dd/yyyy HH:mm")) +
                         QStringLiteral("   FROM: ") + displayNumber(fax.fromNumber) +
                         QLatin1Char(' ') + fax.senderName + QStringLiteral("   TO: ") +
                         displayNumber(fax.toNumber) +
                         QStringLiteral("   Page %1 of %2").arg(page).arg(fax.pageCount);
    // This strip ends at 80, clear of the page bodies, which start at 160.
    p.drawText(QRect(60, 30, pageWidth - 120, 50), Qt::AlignLeft | Qt::AlignVCenter, line);
}

// Stacks the paragraphs downwards and returns the y at which the next content can start; an empty
// list returns `top` unchanged. Nothing moves on to a new page here, so callers must pass text
// that fits in the space left.
int drawParagraphs(QPainter& p, const QStringList& paragraphs, int top) {
    p.setFont(sans(11));
    for (const QString& text : paragraphs) {
        const QRect box(margin, top, pageWidth - 2 * margin, pageHeight);
        // How tall a paragraph gets depends on where its lines wrap, so it is measured with the
        // same font, box and flags as the drawing. If these differed, the next paragraph could
        // overlap this one.
        const QRect used = p.boundingRect(box, Qt::TextWordWrap, text);
        p.drawText(box, Qt::TextWordWrap, text);
        top = used.bottom() + 40;
    }
    return top;
}

void drawCover(QPainter& p, const DemoFax& fax, const Letter& letter) {
    p.setFont(sans(36, true));
    p.drawText(QRect(margin, 160, pageWidth - 2 * margin, 160), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("FAX"));
    p.setFont(sans(12, true));
    // Uses the title's rectangle with the opposite alignment, which puts both on one line.
    p.drawText(QRect(margin, 160, pageWidth - 2 * margin, 160), Qt::AlignRight | Qt::AlignVCenter,
               fax.senderName);
    p.setPen(QPen(Qt::black, 6));
    p.drawLine(margin, 340, pageWidth - margin, 340);

    const QList<QPair<QString, QString>> fields = {
        {QStringLiteral("To:"), QStringLiteral("Front desk")},
        {QStringLiteral("Fax:"), displayNumber(fax.toNumber)},
        {QStringLiteral("From:"), fax.senderName},
        {QStringLiteral("Fax:"), displayNumber(fax.fromNumber)},
        {QStringLiteral("Date:"), fax.sentAt.toString(QStringLiteral("MMMM d, yyyy"))},
        {QStringLiteral("Pages:"), QStringLiteral("%1, this page included").arg(fax.pageCount)},
        {QStringLiteral("Re:"), letter.subject},
    };
    // Seven fields of 90 units move this from 400 to 1030, so the heavy rule below them lies at
    // 1050 and the cover text starts at 1110. Another field would push both down by 90.
    int top = 400;
    p.setPen(QPen(Qt::black, 2));
    for (const auto& [label, value] : fields) {
        p.setFont(sans(11, true));
        p.drawText(QRect(margin, top, 220, 70), Qt::AlignLeft | Qt::AlignVCenter, label);
        p.setFont(sans(11));
        p.drawText(QRect(margin + 240, top, pageWidth, 70), Qt::AlignLeft | Qt::AlignVCenter,
                   value);
        p.drawLine(margin + 230, top + 66, pageWidth - margin, top + 66);
        top += 90;
    }
    p.setPen(QPen(Qt::black, 6));
    p.drawLine(margin, top + 20, pageWidth - margin, top + 20);
    p.setPen(QPen(Qt::black, 2));
    drawParagraphs(p, letter.cover, top + 80);
}

void drawTable(QPainter& p, const Letter& letter) {
    p.setFont(sans(16, true));
    p.drawText(QRect(margin, 160, pageWidth, 100), Qt::AlignLeft | Qt::AlignVCenter,
               letter.tableTitle);
    const int width = pageWidth - 2 * margin;
    // The first column takes half the table and the other two a quarter each: with a width of 1400
    // they start at 150, 850 and 1200.
    const int columns[] = {margin, margin + width / 2, margin + width * 3 / 4};
    const int rowHeight = 90;
    int top = 300;
    p.setPen(QPen(Qt::black, 3));
    for (qsizetype r = 0; r < letter.rows.size(); ++r) {
        // The column names and the last row are bold; the last row is where a total stands if the
        // letter has one.
        p.setFont(sans(11, r == 0 || r + 1 == letter.rows.size()));
        // The shading comes first, because later drawing covers earlier drawing and it would hide
        // the frame and the text.
        if (r == 0) p.fillRect(QRect(margin, top, width, rowHeight), QColor(220, 220, 220));
        p.drawRect(QRect(margin, top, width, rowHeight));
        // The limit of three keeps `c` inside `columns`; a row with fewer cells just leaves the
        // rest blank. The first cell needs no divider, as the row's frame already draws its left
        // edge.
        for (qsizetype c = 0; c < letter.rows[r].size() && c < 3; ++c) {
            if (c > 0) p.drawLine(columns[c], top, columns[c], top + rowHeight);
            p.drawText(QRect(columns[c] + 20, top, width / 2 - 40, rowHeight),
                       Qt::AlignLeft | Qt::AlignVCenter, letter.rows[r][c]);
        }
        top += rowHeight;
    }
    p.setFont(sans(10));
    p.drawText(QRect(margin, top + 60, width, 80), Qt::AlignLeft,
               QStringLiteral("Keep this page for your records."));
}

void drawClosing(QPainter& p, const DemoFax& fax, const Letter& letter) {
    p.setFont(sans(16, true));
    p.drawText(QRect(margin, 160, pageWidth, 100), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Acknowledgement"));
    int top = drawParagraphs(p, letter.closing, 320);
    // Ruled lines for notes, as on a printed form.
    p.setFont(sans(11, true));
    p.drawText(QRect(margin, top + 40, 400, 60), Qt::AlignLeft, QStringLiteral("Notes"));
    p.setPen(QPen(Qt::black, 2));
    // The lines fill whatever space the text leaves and stop above 1900, so the sender's footer at
    // 1980 stays clear. With `top` at 700 they run from 860 to 1850, twelve in all; longer text
    // gives fewer.
    for (int y = top + 160; y < pageHeight - 300; y += 90)
        p.drawLine(margin, y, pageWidth - margin, y);
    p.setFont(sans(9));
    p.drawText(QRect(margin, pageHeight - 220, pageWidth - 2 * margin, 60), Qt::AlignCenter,
               fax.senderName + QStringLiteral(" - ") + displayNumber(fax.fromNumber));
}

} // namespace

// Only the length and the "+1" prefix are tested, not whether the rest are digits. Twelve
// characters leave ten after the prefix, which are cut into groups of three, three and four.
QString displayNumber(const QString& e164) {
    if (e164.size() == 12 && e164.startsWith(u"+1"))
        return QStringLiteral("(%1) %2-%3").arg(e164.mid(2, 3), e164.mid(5, 3), e164.mid(8, 4));
    return e164;
}

QByteArray drawDemoFax(const DemoFax& fax) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner block destroys the painter and then the writer before the buffer is read. The
        // end of the PDF is written only when painting finishes, so bytes taken earlier would be
        // an incomplete file.
        QPdfWriter writer(&buffer);
        // Size, margins and resolution must be set before the painter begins, because that opens
        // the first page. Zero margins place the painter's origin at the corner of the sheet, as
        // the layout constants assume.
        writer.setPageSize(QPageSize(QPageSize::Letter));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setResolution(dpi);
        writer.setCreator(QStringLiteral("Quorvel demo fax"));
        writer.setTitle(QStringLiteral("Fax from ") + displayNumber(fax.fromNumber));
        QPainter painter(&writer);
        painter.setRenderHint(QPainter::Antialiasing, false);
        const Letter letter = letterFor(fax.serial);
        for (int page = 1; page <= fax.pageCount; ++page) {
            // The writer starts with a page already open, so asking for one before page 1 would
            // leave a blank sheet in front.
            if (page > 1) writer.newPage();
            drawHeaderLine(painter, fax, page);
            // The order of the tests matters for a single page, which is both first and last and
            // becomes a cover. Two pages give cover and closing, three add the table, and a fourth
            // would repeat it.
            if (page == 1)
                drawCover(painter, fax, letter);
            else if (page == fax.pageCount)
                drawClosing(painter, fax, letter);
            else
                drawTable(painter, letter);
        }
    }
    return buffer.data();
}

} // namespace quorvel::test
