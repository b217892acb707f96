#pragma once

#include "platform/status_item.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QList>
#include <QPalette>
#include <QSize>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QToolButton;
class QWidget;

namespace quorvel::appearance {

// The window's look, derived from the brand's seed colour (see theme.h): a palette for the
// widgets the platform style draws, light or dark as the desktop's own `desktop` is. It is set
// on the root widget only, so that it reaches its children without touching the rest of the
// process.
QPalette palette(const QPalette& desktop);
// The desktop's palette as the application has it.
QPalette palette();
bool isDark(const QPalette& palette);
// The body text's font: the desktop's own, at no less than a comfortable reading size.
QFont baseFont();
// Gives `root` the palette and the font, and paints its background.
void dress(QWidget* root);

// The contrast ratio of two opaque colours, 1 to 21, as the WCAG defines it.
double contrastRatio(const QColor& a, const QColor& b);
// `colour` moved toward black or white, whichever reads better on `backgrounds`, just far
// enough to reach `minimum` on every one of them.
QColor readableOn(const QColor& colour, const QList<QColor>& backgrounds, double minimum = 4.6);
// The colour of a status line in `tone`, readable on the window and on a card of `palette`.
QColor statusColour(StatusTone tone, const QPalette& palette);

// The window's size when it first opens.
inline constexpr QSize defaultWindowSize{520, 720};

// The three button kinds: a filled one for the main action, an outlined one for a second
// action, a text button for small and frequent ones.
enum class ButtonKind { filled, outlined, text };
QPushButton* button(const QString& label, ButtonKind kind, QWidget* parent = nullptr);
// A small icon-only button, drawn as a text button.
QToolButton* iconButton(const QIcon& icon, const QString& toolTip, QWidget* parent = nullptr);

// What a line of text is for; it decides size, weight and colour.
enum class TextRole {
    title,     // the screen's heading: large, semi-bold
    heading,   // a card's heading: semi-bold
    body,      // ordinary text
    secondary, // explanations in grey
    caption,   // smaller grey text under a control
    notice,    // amber, semi-bold: something that needs the user
    warning,   // amber, ordinary weight
    error,     // red
};
QLabel* label(const QString& text, TextRole role, QWidget* parent = nullptr);
// Gives `widget` the font and the text colour of `role`. The colour follows the palette the
// widget inherits, so that a window dressed later, or a desktop turning dark, keeps it
// readable.
void applyRole(QWidget* widget, TextRole role);
// Calls `apply` with the palette `widget`'s parent gives it, now and whenever that changes;
// replaces what an earlier call gave the widget.
void follow(QWidget* widget, std::function<void(QWidget*, const QPalette&)> apply);

// The text colour of `role`, readable on the window and on a card of `palette`.
QColor roleColour(TextRole role, const QPalette& palette);
// Gives `widget` the text colour of `tone`, following its palette as `applyRole` does.
void applyTone(QWidget* widget, StatusTone tone);

// Icons drawn here rather than taken from an icon theme, which may be missing.
QIcon checkCircleIcon(int size);
QIcon refreshIcon(int size, const QColor& colour);

} // namespace quorvel::appearance
