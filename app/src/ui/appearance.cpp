#include "ui/appearance.h"

#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVariant>

namespace quorvel::appearance {

namespace {

QString css(QRgb colour) {
    return QColor::fromRgba(colour).name(QColor::HexRgb);
}

// Draws an icon at 1x and 2x, so that it stays sharp on a dense screen.
template <typename Paint> QIcon drawnIcon(int size, Paint paint) {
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

QPalette palette() {
    QPalette p;
    const QColor text = QColor::fromRgba(theme::text);
    const QColor grey = QColor::fromRgba(theme::grey);
    const QColor white = QColor::fromRgba(theme::white);
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, QColor::fromRgba(theme::windowBackground));
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, white);
        p.setColor(group, QPalette::AlternateBase, QColor::fromRgba(theme::windowBackground));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, white);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Highlight, QColor::fromRgba(theme::brandStrong));
        p.setColor(group, QPalette::HighlightedText, white);
        p.setColor(group, QPalette::Link, QColor::fromRgba(theme::brandStrong));
        p.setColor(group, QPalette::PlaceholderText, grey);
        p.setColor(group, QPalette::ToolTipBase, text);
        p.setColor(group, QPalette::ToolTipText, white);
        p.setColor(group, QPalette::Light, white);
        p.setColor(group, QPalette::Midlight, QColor::fromRgba(theme::cardBorder));
        p.setColor(group, QPalette::Mid, QColor::fromRgba(theme::cardBorder));
        p.setColor(group, QPalette::Dark, grey);
        p.setColor(group, QPalette::Shadow, text);
    }
    p.setColor(QPalette::Disabled, QPalette::Window, QColor::fromRgba(theme::windowBackground));
    p.setColor(QPalette::Disabled, QPalette::WindowText, grey);
    p.setColor(QPalette::Disabled, QPalette::Text, grey);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, grey);
    p.setColor(QPalette::Disabled, QPalette::Base, QColor::fromRgba(theme::windowBackground));
    p.setColor(QPalette::Disabled, QPalette::Button, QColor::fromRgba(theme::windowBackground));
    return p;
}

namespace {

// Style sheets go on the buttons alone: a widget inside one that has a style sheet no longer
// takes its parent's font, and the window's font must reach everything.
QString buttonStyleSheet(ButtonKind kind) {
    const QString strong = css(theme::brandStrong);
    const QString strongDark = css(theme::mix(theme::brandStrong, theme::black, 15));
    const QString tint = css(theme::brandTint);
    const QString outline = css(theme::mix(theme::cardBorder, theme::grey, 25));
    switch (kind) {
    case ButtonKind::filled:
        return QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                              " border-radius: 8px; padding: 9px 22px; }"
                              "QPushButton:hover, QPushButton:pressed { background-color: %2; }"
                              "QPushButton:focus { border: 2px solid %3; padding: 7px 20px; }")
            .arg(strong, strongDark, css(theme::mix(theme::brand, theme::white, 40)));
    case ButtonKind::outlined:
        return QStringLiteral("QPushButton { background-color: transparent; color: %1;"
                              " border: 1px solid %2; border-radius: 8px; padding: 7px 18px; }"
                              "QPushButton:hover, QPushButton:pressed { background-color: %3; }"
                              "QPushButton:focus { border: 2px solid %1; padding: 6px 17px; }")
            .arg(strong, outline, tint);
    case ButtonKind::text:
        break;
    }
    return QStringLiteral("QPushButton, QToolButton { background-color: transparent; color: %1;"
                          " border: none; border-radius: 8px; padding: 7px 10px; }"
                          "QToolButton { padding: 6px; }"
                          "QPushButton:hover, QPushButton:pressed, QToolButton:hover,"
                          " QToolButton:pressed { background-color: %2; }"
                          "QPushButton:focus { border: 2px solid %1; padding: 5px 8px; }"
                          "QToolButton:focus { border: 2px solid %1; padding: 4px; }")
        .arg(strong, tint);
}

} // namespace

QFont baseFont() {
    QFont font = QApplication::font();
    if (font.pointSizeF() < 10.0) font.setPointSizeF(10.0);
    return font;
}

void dress(QWidget* root) {
    root->setPalette(palette());
    root->setFont(baseFont());
    root->setAutoFillBackground(true);
}

QPushButton* button(const QString& label, ButtonKind kind, QWidget* parent) {
    auto* b = new QPushButton(label, parent);
    b->setStyleSheet(buttonStyleSheet(kind));
    // A widget with a style sheet takes the application's font, not its parent's.
    QFont font;
    font.setPointSizeF(baseFont().pointSizeF());
    if (kind == ButtonKind::filled) font.setWeight(QFont::DemiBold);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    return b;
}

QToolButton* iconButton(const QIcon& icon, const QString& toolTip, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setStyleSheet(buttonStyleSheet(ButtonKind::text));
    b->setIcon(icon);
    b->setIconSize(QSize(18, 18));
    b->setToolTip(toolTip);
    b->setAccessibleName(toolTip);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::StrongFocus);
    return b;
}

QColor roleColour(TextRole role) {
    switch (role) {
    case TextRole::secondary:
    case TextRole::caption:
        return QColor::fromRgba(theme::grey);
    case TextRole::notice:
    case TextRole::warning:
        return QColor::fromRgba(theme::amber);
    case TextRole::error:
        return QColor::fromRgba(theme::red);
    case TextRole::title:
    case TextRole::heading:
    case TextRole::body:
        break;
    }
    return QColor::fromRgba(theme::text);
}

void applyRole(QWidget* widget, TextRole role) {
    // Only size and weight: the face comes from the parent, so the whole window follows a
    // font set on its root.
    QFont font;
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
    font.setWeight(weight);
    widget->setFont(font);
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, roleColour(role));
    p.setColor(QPalette::Text, roleColour(role));
    widget->setPalette(p);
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

QIcon refreshIcon(int size) {
    return drawnIcon(size, [](QPainter& p, qreal s) {
        const QColor colour = QColor::fromRgba(theme::grey);
        const qreal w = s * 0.11;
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
