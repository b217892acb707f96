#pragma once

#include "common/clock.h"
#include "common/iso_time.h"
#include "ui/appearance.h"
#include "ui/controls.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

// Readable values in assertion messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace quorvel::test {

// The one child of `root` named `name`; fails the test (and returns null) when there is none or
// more than one.
template <typename W = QWidget> W* child(const QWidget* root, const QString& name) {
    const QList<W*> found = root->findChildren<W*>(name);
    EXPECT_EQ(found.size(), 1) << "widgets named " << name.toStdString();
    return found.size() == 1 ? found.first() : nullptr;
}

// Whether the widget named `name` is there and would be seen while `root` is.
inline bool shows(const QWidget* root, const QString& name) {
    const QList<QWidget*> found = root->findChildren<QWidget*>(name);
    return std::any_of(found.begin(), found.end(),
                       [root](const QWidget* w) { return w->isVisibleTo(root); });
}

// The texts of the visible labels named `name`, top to bottom.
inline QStringList visibleTexts(const QWidget* root, const QString& name) {
    QList<QLabel*> labels = root->findChildren<QLabel*>(name);
    labels.erase(std::remove_if(labels.begin(), labels.end(),
                                [root](const QLabel* l) { return !l->isVisibleTo(root); }),
                 labels.end());
    std::stable_sort(labels.begin(), labels.end(), [root](const QLabel* a, const QLabel* b) {
        return a->mapTo(root, QPoint()).y() < b->mapTo(root, QPoint()).y();
    });
    QStringList texts;
    for (const QLabel* l : labels)
        texts << l->text();
    return texts;
}

// The visible widgets of one type and name, top to bottom as laid out.
template <typename W> QList<W*> visibleInOrder(const QWidget* root, const QString& name) {
    QList<W*> found = root->findChildren<W*>(name);
    found.erase(std::remove_if(found.begin(), found.end(),
                               [root](const W* w) { return !w->isVisibleTo(root); }),
                found.end());
    std::stable_sort(found.begin(), found.end(), [root](const W* a, const W* b) {
        return a->mapTo(root, QPoint()).y() < b->mapTo(root, QPoint()).y();
    });
    return found;
}

// The window's look, as the root widget sets it, for a screen tested on its own.
inline void dressAsWindow(QWidget& widget) {
    appearance::dress(&widget);
    widget.resize(appearance::defaultWindowSize);
}

// Lays out and paints `widget` and writes it as <build>/tests/screenshots/<name>.png; returns
// the path.
inline QString saveScreenshot(QWidget& widget, const QString& name) {
    const QString dir = QStringLiteral(QUORVEL_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    QApplication::processEvents();
    const QPixmap pixmap = widget.grab();
    EXPECT_TRUE(pixmap.save(path)) << path.toStdString();
    return path;
}

// A local time given as ISO-8601 text with its offset.
inline Instant at(const char* iso) {
    const auto t = parseIsoDate(iso);
    EXPECT_TRUE(t.has_value()) << iso;
    return t.value_or(Instant());
}

} // namespace quorvel::test
