#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace quorvel::test {

// A filled rectangle in PDF points, colour components 0..1.
struct PdfRect {
    double x, y, width, height;
    double red, green, blue;
};

struct PdfPage {
    double width = 612; // Letter
    double height = 792;
    QList<PdfRect> rects;
    QString text; // drawn in Helvetica 24 pt near the top left; ASCII only
};

// A PDF of these objects, object n being objects[n - 1] and object 1 the catalogue, with its
// cross-reference table.
inline QByteArray pdfOfObjects(const QList<QByteArray>& objects) {
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// A small, well-formed PDF with the given pages (none gives a document without pages).
inline QByteArray makePdf(const QList<PdfPage>& pages) {
    QList<QByteArray> objects; // object n is objects[n - 1]
    objects.append("<< /Type /Catalog /Pages 2 0 R >>");
    objects.append(QByteArray()); // the page tree, filled in below
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    QByteArray kids;
    for (const PdfPage& page : pages) {
        QByteArray content;
        for (const PdfRect& r : page.rects)
            content += QByteArray::number(r.red) + ' ' + QByteArray::number(r.green) + ' ' +
                       QByteArray::number(r.blue) + " rg " + QByteArray::number(r.x) + ' ' +
                       QByteArray::number(r.y) + ' ' + QByteArray::number(r.width) + ' ' +
                       QByteArray::number(r.height) + " re f\n";
        if (!page.text.isEmpty())
            content += "0 0 0 rg BT /F1 24 Tf 36 " + QByteArray::number(page.height - 60) +
                       " Td (" + page.text.toLatin1() + ") Tj ET\n";
        objects.append("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" +
                       content + "endstream");
        const int contentRef = int(objects.size());
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                       QByteArray::number(page.width) + ' ' + QByteArray::number(page.height) +
                       "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                       QByteArray::number(contentRef) + " 0 R >>");
        kids += QByteArray::number(objects.size()) + " 0 R ";
    }
    objects[1] =
        "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) + " >>";

    return pdfOfObjects(objects);
}

} // namespace quorvel::test
