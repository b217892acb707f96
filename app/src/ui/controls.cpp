/*
 * Paints a card frame, a switch, a busy arc and a line of evenly spaced digits by hand, and lays
 * items out in centred rows that wrap. Card, switch and digits read the palette while painting, so
 * a new one shows at the next repaint; the busy arc keeps the colour given to its constructor. The
 * layout measures and places with the same routine, so the height it reports matches the rows it
 * makes.
 */
#include "ui/controls.h"

#include "ui/theme.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

// Screen readers learn what the drawn controls are: the turning arc is a progress indicator,
// a time column is text.
QAccessibleInterface* accessibleControl(const QString& className, QObject* object) {
    // The class name comes with its namespace, so renaming or moving a class means changing the
    // string here too, or the control loses its role without an error. Returning null leaves the
    // object to other factories.
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == u"quorvel::BusyIndicator")
        return new QAccessibleWidget(widget, QAccessible::ProgressBar);
    if (className == u"quorvel::TabularDigitsLabel")
        return new QAccessibleWidget(widget, QAccessible::StaticText);
    return nullptr;
}

void describeControlsToScreenReaders() {
    static const bool installed = (QAccessible::installFactory(accessibleControl), true);
    Q_UNUSED(installed);
}

} // namespace

// --- Card

Card::Card(QWidget* parent)
    : QFrame(parent) {}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.setBrush(palette().color(QPalette::Base));
    // The 1 pixel pen is centred on its path, so half a pixel inwards keeps the whole outline
    // inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// --- ToggleSwitch

ToggleSwitch::ToggleSwitch(QWidget* parent)
    : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    return {44, 26};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At the hinted 44 by 26 the track is 40 by 20 and the knob 16 wide, its left edge at 4 when
    // off and at 24 when on.
    const QRectF track = QRectF(rect()).adjusted(2, 3, -2, -3);
    const qreal radius = track.height() / 2;
    const QPalette& colours = palette();
    QColor on = colours.color(QPalette::Highlight);
    QColor off = colours.color(QPalette::Dark);
    if (!isEnabled()) {
        on = QColor::fromRgba(theme::mix(on.rgba(), colours.color(QPalette::Base).rgba(), 55));
        off = colours.color(QPalette::Mid);
    }
    if (hasFocus()) {
        p.setPen(QPen(colours.color(QPalette::Link), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius + 2, radius + 2);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// --- BusyIndicator

BusyIndicator::BusyIndicator(QColor colour, int diameter, QWidget* parent)
    : QWidget(parent)
    , _colour(colour)
    , _diameter(diameter) {
    describeControlsToScreenReaders();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _timer.setInterval(16);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // Six degrees per 16 ms tick make a full turn in 60 ticks, a little under a second.
        _angle = (_angle + 6) % 360;
        update();
    });
}

QSize BusyIndicator::sizeHint() const {
    return {_diameter, _diameter};
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(2.0, _diameter / 8.0);
    // A stroke reaches half its width beyond its path, so the ring is smaller by one pen width: at
    // 32 pixels the pen is 4 and the ring 28.
    const qreal side = std::min(width(), height()) - pen;
    const QRectF ring((width() - side) / 2, (height() - side) / 2, side, side);
    QColor track = _colour;
    track.setAlphaF(0.18);
    p.setPen(QPen(track, pen));
    p.drawEllipse(ring);
    p.setPen(QPen(_colour, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts angles anticlockwise in sixteenths of a degree, so the minus sign makes the arc
    // turn clockwise.
    p.drawArc(ring, -_angle * 16, 100 * 16);
}

void BusyIndicator::showEvent(QShowEvent* event) {
    _timer.start();
    QWidget::showEvent(event);
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    _timer.stop();
    QWidget::hideEvent(event);
}

// --- CentredWrapLayout

CentredWrapLayout::CentredWrapLayout(QWidget* parent, int spacing)
    : QLayout(parent) {
    setSpacing(spacing);
    setContentsMargins(0, 0, 0, 0);
}

CentredWrapLayout::~CentredWrapLayout() {
    // The items belong to the layout. They are freed here because the base destructor can no
    // longer reach this class's takeAt().
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void CentredWrapLayout::addItem(QLayoutItem* item) {
    _items.append(item);
}

int CentredWrapLayout::count() const {
    return int(_items.size());
}

QLayoutItem* CentredWrapLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items[index] : nullptr;
}

QLayoutItem* CentredWrapLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

Qt::Orientations CentredWrapLayout::expandingDirections() const {
    return {};
}

bool CentredWrapLayout::hasHeightForWidth() const {
    return true;
}

int CentredWrapLayout::heightForWidth(int width) const {
    return _arrange(QRect(0, 0, width, 0), false);
}

QSize CentredWrapLayout::minimumSize() const {
    // As narrow as the widest item allows, since the rows can wrap down to one item each.
    QSize size;
    for (const QLayoutItem* item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize CentredWrapLayout::sizeHint() const {
    // Everything on one row.
    int width = 0, height = 0, shown = 0;
    for (const QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        width += item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
        ++shown;
    }
    width += std::max(0, shown - 1) * spacing();
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void CentredWrapLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

// Collects a row and places it once it is complete, because its width and height must be known to
// centre it. With `apply` false nothing is moved and only the height is worked out, margins
// included.
int CentredWrapLayout::_arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gap = spacing();
    QList<QLayoutItem*> row;
    int rowWidth = 0, rowHeight = 0, y = area.y();
    const auto flush = [&] {
        if (row.isEmpty()) return;
        if (apply) {
            int x = area.x() + std::max(0, (area.width() - rowWidth) / 2);
            for (QLayoutItem* item : row) {
                const QSize s = item->sizeHint();
                item->setGeometry(QRect(QPoint(x, y + (rowHeight - s.height()) / 2), s));
                x += s.width() + gap;
            }
        }
        y += rowHeight + gap;
        row.clear();
        rowWidth = rowHeight = 0;
    };
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        // With 200 pixels, a gap of 8 and widths 90, 90 and 60, the first two take 188 and the
        // third would need 256, so it starts a new row. An item too wide for the area still gets a
        // row of its own.
        if (!row.isEmpty() && rowWidth + gap + s.width() > area.width()) flush();
        rowWidth += (row.isEmpty() ? 0 : gap) + s.width();
        rowHeight = std::max(rowHeight, s.height());
        row.append(item);
    }
    flush();
    // flush() adds a gap after the last row too, which is taken off here: two rows of 30 with a
    // gap of 8 give 76 - 8 = 68.
    const int used = y - area.y() - (y > area.y() ? gap : 0);
    const QMargins m = contentsMargins();
    return used + m.top() + m.bottom();
}

// --- PrinterList

PrinterList::PrinterList(QWidget* parent)
    : QComboBox(parent) {
    // The width follows a fixed 12 characters, so a long printer name does not widen the control.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(12);
}

void PrinterList::showPopup() {
    if (count() == 0) return;
    // The list opens in a window of its own, which does not inherit the window's palette.
    if (view()->palette() != palette()) view()->setPalette(palette());
    QComboBox::showPopup();
}

// --- TabularDigitsLabel

TabularDigitsLabel::TabularDigitsLabel(QWidget* parent)
    : QWidget(parent) {
    describeControlsToScreenReaders();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void TabularDigitsLabel::setText(const QString& text) {
    if (text == _text) return;
    _text = text;
    // The text is drawn by hand, so screen readers need it as the name. Its width may have changed
    // as well, so the layout is told to measure again.
    setAccessibleName(text);
    updateGeometry();
    update();
}

namespace {

qreal digitCell(const QFontMetricsF& metrics) {
    qreal widest = 0;
    for (char16_t d = u'0'; d <= u'9'; ++d)
        widest = std::max(widest, metrics.horizontalAdvance(QChar(d)));
    return widest;
}

} // namespace

// Must add up widths just as paintEvent() does. With digit cells of 8 and a colon of 3, both 11:11
// and 20:58 take 35, so times in a column line up.
qreal TabularDigitsLabel::_width() const {
    const QFontMetricsF metrics(font());
    const qreal cell = digitCell(metrics);
    qreal width = 0;
    for (const QChar c : _text)
        width += c.isDigit() ? cell : metrics.horizontalAdvance(c);
    return width;
}

QSize TabularDigitsLabel::sizeHint() const {
    return {int(std::ceil(_width())), QFontMetrics(font()).height()};
}

QSize TabularDigitsLabel::minimumSizeHint() const {
    return sizeHint();
}

void TabularDigitsLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    const QFontMetricsF metrics(font());
    const qreal cell = digitCell(metrics);
    // On the first line's baseline, as a QLabel aligned to the top would put it.
    const qreal baseline = metrics.ascent();
    qreal x = 0;
    for (const QChar c : _text) {
        const qreal advance = metrics.horizontalAdvance(c);
        if (c.isDigit()) {
            // A narrow digit is centred in its cell: 5 wide in a cell of 8, it moves 1.5 to the
            // right.
            p.drawText(QPointF(x + (cell - advance) / 2, baseline), QString(c));
            x += cell;
        } else {
            p.drawText(QPointF(x, baseline), QString(c));
            x += advance;
        }
    }
}

void TabularDigitsLabel::changeEvent(QEvent* event) {
    // A new font changes the digit cell, and with it the size hint.
    if (event->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(event);
}

} // namespace quorvel
