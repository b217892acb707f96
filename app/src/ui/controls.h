#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QLayout>
#include <QList>
#include <QTimer>
#include <QWidget>

namespace quorvel {

// A white panel with rounded corners and a thin grey border, framing one part of a page.
class Card : public QFrame {
    Q_OBJECT

public:
    explicit Card(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// An on/off switch: a rounded track with a sliding knob, in the brand colour when on.
// Checkable; toggled() and clicked(bool) report the user's change as a QCheckBox does.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// An indeterminate circular progress indicator: an arc turning in one colour. It turns only
// while it is visible, so a hidden one costs nothing.
class BusyIndicator : public QWidget {
    Q_OBJECT

public:
    explicit BusyIndicator(QColor colour, int diameter = 36, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QColor colour() const { return _colour; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor _colour;
    int _diameter;
    int _angle = 0;
    QTimer _timer;
};

// Lays its items out in rows, each row centred, starting a new row when the next item would
// not fit the width.
class CentredWrapLayout : public QLayout {
public:
    explicit CentredWrapLayout(QWidget* parent = nullptr, int spacing = 8);
    ~CentredWrapLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int _arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
};

// A drop-down list that does not open while it has no entries; it then only shows its
// placeholder text.
class PrinterList : public QComboBox {
    Q_OBJECT

public:
    explicit PrinterList(QWidget* parent = nullptr);
    void showPopup() override;
};

// One line of text whose digits all take the width of the widest digit, so that times in a
// column line up whatever the font's own digits are.
class TabularDigitsLabel : public QWidget {
    Q_OBJECT

public:
    explicit TabularDigitsLabel(QWidget* parent = nullptr);
    QString text() const { return _text; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    qreal _width() const;

    QString _text;
};

} // namespace quorvel
