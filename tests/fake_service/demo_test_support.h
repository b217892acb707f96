/*
 * Turns PDF bytes held in memory into plain facts a test can compare, using poppler to open the
 * document and walk its pages.
 */
#pragma once

#include <QByteArray>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

namespace quorvel::test {

// What the demo tests check of a PDF: its pages' sizes in points and their text.
struct PdfFacts {
    // Stays false when poppler can't open the bytes; pages is then 0 and both lists are empty.
    bool readable = false;
    int pages = 0;
    // sizes and texts run in page order, so entry i of each describes page i, counted from 0.
    QList<QSizeF> sizes;
    QStringList texts;
};

inline PdfFacts readPdf(const QByteArray& bytes) {
    PdfFacts facts;
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.constData(), int(bytes.size())));
    if (!doc) return facts;
    facts.readable = true;
    facts.pages = doc->pages();
    for (int i = 0; i < facts.pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        const poppler::rectf box = page->page_rect();
        facts.sizes.append(QSizeF(box.width(), box.height()));
        const auto utf8 = page->text().to_utf8();
        facts.texts.append(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
    }
    return facts;
}

} // namespace quorvel::test
