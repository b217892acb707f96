/*
 * Works out the window's colours and fonts, and keeps the colours current while the desktop's
 * palette changes. The desktop decides between light and dark; the colours come from the theme
 * constants, some of them pushed toward black or white until they pass a contrast test. dress()
 * puts the resulting palette on the root widget, from which its children inherit. Buttons and
 * labels register through follow(), which hangs an event-filtering child object on the widget;
 * that object works out the style sheet or text colour again when a palette or parent change
 * arrives. Fonts are set once, at the call.
 */
#include "ui/appearance.h"

#include "ui/theme.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace quorvel::appearance {

namespace {

// Draws an icon at 1x and 2x, so that it stays sharp on a dense screen.
template <typename Paint> QIcon drawnIcon(int size, Paint paint) {
    // The painter works in logical units whatever the ratio: at size 18 the second pass fills a 36
    // by 36 pixmap, yet `paint` still draws in coordinates from 0 to 18.
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(QSize(size, size) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(painter, qreal(size));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

// Text lighter than its window means a dark scheme; equal lightness counts as light.
bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() <
           palette.color(QPalette::WindowText).lightness();
}

// Undoes the sRGB curve per channel, weighs the channels into a luminance from 0 to 1 and compares
// the two. White on black gives (1 + 0.05) / (0 + 0.05) = 21, two equal colours give 1. The order
// of the arguments does not matter, and alpha is not looked at.
double contrastRatio(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double s) {
            return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Mixes in more of the target in steps of 2 percent, from 0 upwards, and returns the first
// candidate whose worst ratio over the backgrounds reaches the minimum. If no step gets there the
// plain target is returned, so the minimum is an aim and not a guarantee.
QColor readableOn(const QColor& colour, const QList<QColor>& backgrounds, double minimum) {
    const auto worst = [&backgrounds](const QColor& c) {
        // No ratio is higher than 21, so the first real one replaces it; with an empty list it
        // stays and the first candidate passes.
        double ratio = 21.0;
        for (const QColor& background : backgrounds)
            ratio = std::min(ratio, contrastRatio(c, background));
        return ratio;
    };
    // Away from the backgrounds: toward black on light ones, toward white on dark ones.
    const QRgb target = worst(Qt::black) >= worst(Qt::white) ? theme::black : theme::white;
    // Made opaque, since the contrast calculation ignores alpha and would misjudge a see-through
    // colour.
    const QRgb from = colour.rgba() | 0xFF000000;
    for (int percent = 0; percent <= 100; percent += 2) {
        const QColor candidate = QColor::fromRgba(theme::mix(from, target, percent));
        if (worst(candidate) >= minimum) return candidate;
    }
    return QColor::fromRgba(target);
}

namespace {

// The card's and the window's background: every text stands on one of them.
QList<QColor> backgrounds(const QPalette& p) {
    return {p.color(QPalette::Base), p.color(QPalette::Window)};
}

// Hover and selection behind accent-coloured text.
QColor tintOf(const QPalette& p) {
    // The 12 percent matches the tint that palette() tests the accent against. Change them
    // together, or accent text on a hovered button is tested against the wrong background.
    return QColor::fromRgba(
        theme::mix(p.color(QPalette::Base).rgba(), p.color(QPalette::Link).rgba(), 12));
}

} // namespace

QPalette palette(const QPalette& desktop) {
    const bool dark = isDark(desktop);
    const QColor window =
        QColor::fromRgba(dark ? theme::darkWindowBackground : theme::windowBackground);
    const QColor base = QColor::fromRgba(dark ? theme::darkCardBackground : theme::cardBackground);
    const QColor border = QColor::fromRgba(dark ? theme::darkCardBorder : theme::cardBorder);
    const QColor text = QColor::fromRgba(dark ? theme::darkText : theme::text);
    const QColor white = QColor::fromRgba(theme::white);
    const QColor grey = readableOn(QColor::fromRgba(theme::grey), {base, window});
    // The accent as text: the seed made readable on the card, the window and its own tint.
    QColor accent = readableOn(QColor::fromRgba(theme::brand), {base, window});
    // Needs a second pass, because the tint is itself mixed from the accent: the first result
    // gives the tint, and this one moves the accent further if it does not stand out enough from
    // it.
    accent = readableOn(
        accent, {base, window, QColor::fromRgba(theme::mix(base.rgba(), accent.rgba(), 12))});
    const QColor strong = QColor::fromRgba(theme::brandStrong);

    QPalette p;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, disabled ? grey : text);
        p.setColor(group, QPalette::Base, disabled ? window : base);
        p.setColor(group, QPalette::AlternateBase, window);
        p.setColor(group, QPalette::Text, disabled ? grey : text);
        p.setColor(group, QPalette::Button, disabled ? window : base);
        p.setColor(group, QPalette::ButtonText, disabled ? grey : text);
        p.setColor(group, QPalette::BrightText, white);
        p.setColor(group, QPalette::Highlight, strong);
        p.setColor(group, QPalette::HighlightedText, white);
        p.setColor(group, QPalette::Link, accent);
        p.setColor(group, QPalette::LinkVisited, accent);
        p.setColor(group, QPalette::PlaceholderText, grey);
        p.setColor(group, QPalette::ToolTipBase, text);
        p.setColor(group, QPalette::ToolTipText, window);
        p.setColor(group, QPalette::Light, dark ? border.lighter(130) : white);
        p.setColor(group, QPalette::Midlight, border);
        p.setColor(group, QPalette::Mid, border);
        p.setColor(group, QPalette::Dark, grey);
        p.setColor(group, QPalette::Shadow, dark ? QColor(Qt::black) : text);
    }
    return p;
}

// Reads the application's palette, not a widget's. dress() sets its palette on the root widget
// alone, so its own colours are not fed back in here.
QPalette palette() {
    return palette(QGuiApplication::palette());
}

namespace {

// Style sheets go on the buttons alone: a widget inside one that has a style sheet no longer
// takes its parent's font, and the window's font must reach everything. Each focused button
// shows one ring, its own; the style's dotted focus frame is turned off.
QString buttonStyleSheet(ButtonKind kind, const QPalette& p) {
    const auto css = [](const QColor& c) { return c.name(QColor::HexRgb); };
    const QString accent = css(p.color(QPalette::Link));
    const QString tint = css(tintOf(p));
    switch (kind) {
    case ButtonKind::filled: {
        // The focus ring lies on the fill and is no text, so it is held to a ratio of 1.6 instead
        // of the default 4.6. Focus adds a 2 pixel border and takes 2 pixels off the padding (9 to
        // 7, 22 to 20), so the button keeps its size.
        const QColor fill = p.color(QPalette::Highlight);
        return QStringLiteral("QPushButton { background-color: %1; color: %4; border: none;"
                              " border-radius: 8px; padding: 9px 22px; outline: none; }"
                              "QPushButton:hover, QPushButton:pressed { background-color: %2; }"
                              "QPushButton:focus { border: 2px solid %3; padding: 7px 20px; }")
            .arg(css(fill), css(fill.darker(118)),
                 css(readableOn(QColor::fromRgba(theme::brand), {fill}, 1.6)),
                 css(p.color(QPalette::HighlightedText)));
    }
    case ButtonKind::outlined:
        return QStringLiteral("QPushButton { background-color: transparent; color: %1;"
                              " border: 1px solid %2; border-radius: 8px; padding: 7px 18px;"
                              " outline: none; }"
                              "QPushButton:hover, QPushButton:pressed { background-color: %3; }"
                              "QPushButton:focus { border: 2px solid %1; padding: 6px 17px; }")
            .arg(accent,
                 css(QColor::fromRgba(theme::mix(p.color(QPalette::Mid).rgba(),
                                                 p.color(QPalette::Dark).rgba(), 25))),
                 tint);
    case ButtonKind::text:
        break;
    }
    // Serves tool buttons too. Their own padding has to come after the shared rule, because the
    // later of two equally specific rules wins.
    return QStringLiteral("QPushButton, QToolButton { background-color: transparent; color: %1;"
                          " border: none; border-radius: 8px; padding: 7px 10px; outline: none; }"
                          "QToolButton { padding: 6px; }"
                          "QPushButton:hover, QPushButton:pressed, QToolButton:hover,"
                          " QToolButton:pressed { background-color: %2; }"
                          "QPushButton:focus { border: 2px solid %1; padding: 5px 8px; }"
                          "QToolButton:focus { border: 2px solid %1; padding: 4px; }")
        .arg(accent, tint);
}

// Runs `apply` when the widget's inherited palette changes; see follow().
class PaletteFollower final : public QObject {
public:
    // The widget is the parent, so the follower is destroyed with it. The first run happens here,
    // so the widget has its colours before follow() returns.
    PaletteFollower(QWidget* widget, std::function<void(QWidget*, const QPalette&)> apply)
        : QObject(widget)
        , _apply(std::move(apply)) {
        widget->installEventFilter(this);
        run(widget);
    }

    // Hands over the parent's palette, since the widget's own may already hold what `apply` set
    // earlier and would feed that into the next result. A widget without a parent gets its own.
    void run(QWidget* widget) {
        // What apply sets on the widget changes its palette again.
        if (_running) return;
        _running = true;
        const QWidget* parent = widget->parentWidget();
        _apply(widget, parent ? parent->palette() : widget->palette());
        _running = false;
    }

protected:
    // A change of parent counts too: a button made without one takes on the colours of its
    // surroundings when it is placed in a window. Returning false lets the widget handle the event
    // as well.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::PaletteChange || type == QEvent::ParentChange ||
            type == QEvent::ApplicationPaletteChange)
            run(static_cast<QWidget*>(watched));
        return false;
    }

private:
    std::function<void(QWidget*, const QPalette&)> _apply;
    bool _running = false;
};

} // namespace

// A font sized in pixels reports a point size of -1, so it too ends up at 10 points.
QFont baseFont() {
    QFont font = QApplication::font();
    if (font.pointSizeF() < 10.0) font.setPointSizeF(10.0);
    return font;
}

void dress(QWidget* root) {
    // Follows the desktop when it changes its colours while the window is open.
    follow(root, [](QWidget* w, const QPalette&) {
        // The palette passed in is ignored, because for a root without a parent it is the one
        // already set here. The application's is read again instead.
        const QPalette p = palette();
        if (w->palette() != p) w->setPalette(p);
    });
    root->setFont(baseFont());
    root->setAutoFillBackground(true);
}

// Keeps one follower on a widget, so a later call replaces the earlier one: applyTone() after
// applyRole() changes the colour but leaves the role's font. Do not call it for the same widget
// from inside `apply`, because that deletes the follower that is still running.
void follow(QWidget* widget, std::function<void(QWidget*, const QPalette&)> apply) {
    for (QObject* child : widget->children())
        if (auto* earlier = dynamic_cast<PaletteFollower*>(child)) {
            // Deleting the child also takes it out of the list being walked, so the loop must stop
            // here.
            delete earlier;
            break;
        }
    new PaletteFollower(widget, std::move(apply));
}

namespace {

void setStyleSheet(QWidget* widget, const QString& sheet) {
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

} // namespace

QPushButton* button(const QString& label, ButtonKind kind, QWidget* parent) {
    auto* b = new QPushButton(label, parent);
    follow(b,
           [kind](QWidget* w, const QPalette& p) { setStyleSheet(w, buttonStyleSheet(kind, p)); });
    // A widget with a style sheet takes the application's font, not its parent's.
    QFont font;
    font.setPointSizeF(baseFont().pointSizeF());
    if (kind == ButtonKind::filled) font.setWeight(QFont::DemiBold);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then press
    // one the user did not mean.
    b->setAutoDefault(false);
    return b;
}

QToolButton* iconButton(const QIcon& icon, const QString& toolTip, QWidget* parent) {
    auto* b = new QToolButton(parent);
    follow(b, [](QWidget* w, const QPalette& p) {
        setStyleSheet(w, buttonStyleSheet(ButtonKind::text, p));
    });
    b->setIcon(icon);
    b->setIconSize(QSize(18, 18));
    b->setToolTip(toolTip);
    b->setAccessibleName(toolTip);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::StrongFocus);
    return b;
}

QColor statusColour(StatusTone tone, const QPalette& palette) {
    QRgb hue = theme::green;
    switch (tone) {
    case StatusTone::normal:
        break;
    case StatusTone::attention:
        hue = theme::amber;
        break;
    case StatusTone::error:
        hue = theme::red;
        break;
    }
    return readableOn(QColor::fromRgba(hue), backgrounds(palette));
}

// Tests the palette's own colours as well, since a widget outside a dressed window brings the
// desktop's palette, whose grey may be too faint.
QColor roleColour(TextRole role, const QPalette& palette) {
    switch (role) {
    case TextRole::secondary:
    case TextRole::caption:
        return readableOn(palette.color(QPalette::PlaceholderText), backgrounds(palette));
    case TextRole::notice:
    case TextRole::warning:
        return statusColour(StatusTone::attention, palette);
    case TextRole::error:
        return statusColour(StatusTone::error, palette);
    case TextRole::title:
    case TextRole::heading:
    case TextRole::body:
        break;
    }
    return readableOn(palette.color(QPalette::WindowText), backgrounds(palette));
}

namespace {

void setTextColour(QWidget* widget, const QColor& colour) {
    const QPalette current = widget->palette();
    // Stops when nothing would change, which spares another palette event. The colour must also
    // have been set on this palette; one that merely happens to match is still written.
    if (current.color(QPalette::WindowText) == colour && current.color(QPalette::Text) == colour &&
        current.isBrushSet(QPalette::Active, QPalette::WindowText))
        return;
    QPalette p = current;
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    widget->setPalette(p);
}

} // namespace

void applyTone(QWidget* widget, StatusTone tone) {
    follow(widget,
           [tone](QWidget* w, const QPalette& p) { setTextColour(w, statusColour(tone, p)); });
}

void applyRole(QWidget* widget, TextRole role) {
    // Only size and weight: the face comes from the parent, so the whole window follows a
    // font set on its root.
    QFont font;
    // With a base of 10 points a title gets 16, a heading 11.5 and a caption 8.8.
    const qreal base = baseFont().pointSizeF();
    qreal factor = 1.0;
    QFont::Weight weight = QFont::Normal;
    switch (role) {
    case TextRole::title:
        factor = 1.6;
        weight = QFont::DemiBold;
        break;
    case TextRole::heading:
        factor = 1.15;
        weight = QFont::DemiBold;
        break;
    case TextRole::caption:
        factor = 0.88;
        break;
    case TextRole::notice:
        weight = QFont::DemiBold;
        break;
    case TextRole::body:
    case TextRole::secondary:
    case TextRole::warning:
    case TextRole::error:
        break;
    }
    font.setPointSizeF(base * factor);
    // Set even when normal, so that a bold font on the parent is not inherited.
    font.setWeight(weight);
    widget->setFont(font);
    follow(widget,
           [role](QWidget* w, const QPalette& p) { setTextColour(w, roleColour(role, p)); });
}

QLabel* label(const QString& text, TextRole role, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    applyRole(l, role);
    return l;
}

QIcon checkCircleIcon(int size) {
    return drawnIcon(size, [](QPainter& p, qreal s) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(theme::green));
        p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
        QPainterPath tick;
        tick.moveTo(s * 0.28, s * 0.52);
        tick.lineTo(s * 0.44, s * 0.67);
        tick.lineTo(s * 0.73, s * 0.36);
        p.setPen(QPen(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    });
}

QIcon refreshIcon(int size, const QColor& colour) {
    return drawnIcon(size, [colour](QPainter& p, qreal s) {
        const qreal w = s * 0.11;
        // Arc angles are in sixteenths of a degree and run anticlockwise from three o'clock:
        // starting at 60 and spanning 290, the line ends at 350 and leaves a gap of 70 degrees.
        const QRectF ring(s * 0.18, s * 0.18, s * 0.64, s * 0.64);
        p.setPen(QPen(colour, w, Qt::SolidLine, Qt::RoundCap));
        // A circle open at the top right, its end carrying the arrow head.
        p.drawArc(ring, 60 * 16, 290 * 16);
        QPainterPath head;
        const QPointF tip(s * 0.82, s * 0.14);
        head.moveTo(tip);
        head.lineTo(s * 0.84, s * 0.42);
        head.lineTo(s * 0.57, s * 0.34);
        head.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPath(head);
    });
}

} // namespace quorvel::appearance
