#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QSize>
#include <QString>

class QLabel;
class QPushButton;
class QToolButton;
class QWidget;

namespace quorvel::appearance {

// The window's look, derived from the brand's seed colour (see theme.h): a palette for the
// widgets the platform style draws. It is set on the root widget only, so that it reaches its
// children without touching the rest of the process.
QPalette palette();
// The body text's font: the desktop's own, at no less than a comfortable reading size.
QFont baseFont();
// Gives `root` the palette and the font, and paints its background.
void dress(QWidget* root);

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
// Gives `widget` the font and the text colour of `role`.
void applyRole(QWidget* widget, TextRole role);

// The text colour of `role`.
QColor roleColour(TextRole role);

// Icons drawn here rather than taken from an icon theme, which may be missing.
QIcon checkCircleIcon(int size);
QIcon refreshIcon(int size);

} // namespace quorvel::appearance
