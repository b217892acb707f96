/*
 * Shows the routing rules as numbered rows and turns each edit into a complete new list. Up, Down,
 * Remove and Add rule do not touch _rules; they emit routesChanged() with a changed copy. The rows
 * follow only when the owner passes the accepted list back through setRules(), so a change that is
 * refused leaves the panel as it was. setRules() compares before it updates, which lets it be
 * called often without disturbing the user.
 */
#include "ui/routes_panel.h"

#include "common/error.h"
#include "ui/appearance.h"
#include "ui/controls.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvel {

using appearance::TextRole;

QString routeRuleText(const RouteRule& rule) {
    switch (rule.match) {
    case RouteMatch::inbox:
        // The service names an inbox by its user id only.
        return QStringLiteral("Inbox ") + rule.value;
    case RouteMatch::senderPrefix:
        return QStringLiteral("Sender starts with ") + rule.value;
    case RouteMatch::senderExact:
        return QStringLiteral("Sender is ") + rule.value;
    }
    // Reached only for a value outside the cases above; the bare value is then shown without a
    // description.
    return rule.value;
}

RoutesPanel::RoutesPanel(QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(6);
    QLabel* heading = appearance::label(QStringLiteral("Routing"), TextRole::body, this);
    heading->setObjectName(QStringLiteral("routes-heading"));
    layout->addWidget(heading);

    _table = new QWidget(this);
    _table->setObjectName(QStringLiteral("routes"));
    _table->setAccessibleName(QStringLiteral("Routing rules"));
    _grid = new QGridLayout(_table);
    _grid->setContentsMargins(0, 0, 0, 0);
    _grid->setHorizontalSpacing(10);
    _grid->setVerticalSpacing(4);
    // The column with the target printer takes the spare width, which pushes the row's three
    // buttons to the right edge.
    _grid->setColumnStretch(1, 1);
    layout->addWidget(_table);
    _default = appearance::label(QString(), TextRole::secondary, this);
    _default->setObjectName(QStringLiteral("routes-default"));
    _default->setWordWrap(true);
    layout->addWidget(_default);

    _kind = new PrinterList(this);
    _kind->setObjectName(QStringLiteral("route-kind"));
    _kind->setAccessibleName(QStringLiteral("Rule kind"));
    // The enum value travels as the item's data and _add() reads it back from there, so the
    // entries can be reordered or reworded without changing which kind a rule gets.
    _kind->addItem(QStringLiteral("Sender starts with"), int(RouteMatch::senderPrefix));
    _kind->addItem(QStringLiteral("Sender is"), int(RouteMatch::senderExact));
    _kind->addItem(QStringLiteral("Inbox (user id)"), int(RouteMatch::inbox));
    _value = new QLineEdit(this);
    _value->setObjectName(QStringLiteral("route-value"));
    _value->setAccessibleName(QStringLiteral("Number or inbox"));
    _value->setPlaceholderText(QStringLiteral("+1617"));
    _value->setMinimumWidth(80);
    _printer = new PrinterList(this);
    _printer->setObjectName(QStringLiteral("route-printer"));
    _printer->setAccessibleName(QStringLiteral("Rule's printer"));
    _addButton =
        appearance::button(QStringLiteral("Add rule"), appearance::ButtonKind::outlined, this);
    _addButton->setObjectName(QStringLiteral("route-add"));
    // The drop-downs' names come from the labels before them (on Linux a drop-down's own
    // accessible name is its value).
    QLabel* when = appearance::label(QStringLiteral("When"), TextRole::body, this);
    when->setObjectName(QStringLiteral("route-when"));
    when->setAccessibleName(QStringLiteral("New rule's kind"));
    when->setBuddy(_kind);
    QLabel* printOn = appearance::label(QStringLiteral("print on"), TextRole::body, this);
    printOn->setObjectName(QStringLiteral("route-print-on"));
    printOn->setAccessibleName(QStringLiteral("New rule's printer"));
    printOn->setBuddy(_printer);
    // Two lines, so that the card keeps the window's width.
    auto* addRow = new QHBoxLayout;
    addRow->setSpacing(6);
    addRow->addWidget(when, 0);
    addRow->addWidget(_kind, 0);
    addRow->addWidget(_value, 1);
    layout->addLayout(addRow);
    auto* targetRow = new QHBoxLayout;
    targetRow->setSpacing(6);
    targetRow->addWidget(printOn, 0);
    targetRow->addWidget(_printer, 1);
    targetRow->addWidget(_addButton, 0);
    layout->addLayout(targetRow);
    _error = appearance::label(QString(), TextRole::error, this);
    _error->setObjectName(QStringLiteral("route-error"));
    _error->setWordWrap(true);
    _error->hide();
    layout->addWidget(_error);

    connect(_addButton, &QPushButton::clicked, this, &RoutesPanel::_add);
    // Enter in the value field does the same as the button.
    connect(_value, &QLineEdit::returnPressed, this, &RoutesPanel::_add);
}

QList<QWidget*> RoutesPanel::focusable() const {
    // The row buttons come first, from the top row down and in the order Up, Down, Remove, which
    // is the order _rebuildRows() makes them in. That method also deletes them, so a list taken
    // earlier must not be used after the rules have changed.
    QList<QWidget*> widgets = _rowButtons;
    widgets << _kind << _value << _printer << _addButton;
    return widgets;
}

void RoutesPanel::setRules(const QList<RouteRule>& rules, const QList<PrinterInfo>& printers,
                           const QString& defaultPrinterName) {
    const QString defaultText =
        rules.isEmpty()
            ? QStringLiteral("Every fax prints on %1. Add a rule to send faxes of "
                             "an inbox or a sender to another printer.")
                  .arg(defaultPrinterName)
            : QStringLiteral("Faxes no rule takes print on %1.").arg(defaultPrinterName);
    // Set only when it differs, so that a repeated call with the same data leaves the label alone.
    if (_default->text() != defaultText) _default->setText(defaultText);
    if (printers != _printers) {
        // Remembers the selected printer by its id, because its position may move. With B selected
        // in [A, B], a new list [C, A, B] selects index 2 afterwards. This has to be read while
        // _printers still holds the old list, since the index belongs to that one.
        const QString current =
            _printer->currentIndex() >= 0 && _printer->currentIndex() < _printers.size()
                ? _printers[_printer->currentIndex()].id
                : QString();
        // Clearing and refilling would otherwise send out index changes that no user made.
        const QSignalBlocker blocker(_printer);
        _printer->clear();
        for (const PrinterInfo& printer : printers)
            _printer->addItem(printer.name);
        // Entry i of the drop-down is _printers[i]. _add() relies on this when it uses the current
        // index to find the printer, so the two must change together.
        _printers = printers;
        for (int i = 0; i < _printers.size(); ++i)
            if (_printers[i].id == current) _printer->setCurrentIndex(i);
    }
    // Nothing to do when the rules are the same and rows exist exactly when there are rules.
    // Rebuilding here would destroy the button that has the keyboard focus.
    if (rules == _rules && !_rowWidgets.isEmpty() == !rules.isEmpty()) return;
    _rules = rules;
    _rebuildRows();
}

void RoutesPanel::_rebuildRows() {
    // Rebuilt only when the rules change, which only the user does.
    for (QWidget* widget : _rowWidgets)
        delete widget;
    // Both lists point to the widgets just deleted and must be emptied before new ones are added.
    _rowWidgets.clear();
    _rowButtons.clear();
    _table->setVisible(!_rules.isEmpty());
    for (int r = 0; r < _rules.size(); ++r) {
        const RouteRule& rule = _rules[r];
        // The name in the present printer list wins, then the name saved with the rule, then the
        // id. A rule for p1 saved as Front shows Hall if p1 is now listed as Hall, Front if p1 is
        // not listed, and p1 if no name was saved either.
        QString printerName = rule.printerName.value_or(rule.printerId);
        for (const PrinterInfo& printer : _printers)
            if (printer.id == rule.printerId) printerName = printer.name;
        // The rule's text is filled in last, so a percent sign and digit within it are not taken
        // for a place marker.
        QLabel* match = appearance::label(
            QStringLiteral("%1. %2").arg(r + 1).arg(routeRuleText(rule)), TextRole::body, _table);
        match->setObjectName(QStringLiteral("route-match"));
        QLabel* printer =
            appearance::label(QStringLiteral("→ ") + printerName, TextRole::body, _table);
        printer->setObjectName(QStringLiteral("route-target"));
        // Says in words what the arrow shows, for screen readers.
        printer->setAccessibleName(QStringLiteral("Prints on ") + printerName);
        // Makes one button of the row and wires it. `change` runs at the click, not here, and what
        // it returns is emitted as the whole new list.
        const auto action = [&](const QString& text, const QString& name, const QString& access,
                                bool enabled, std::function<QList<RouteRule>()> change) {
            QPushButton* button = appearance::button(text, appearance::ButtonKind::text, _table);
            button->setObjectName(name);
            button->setAccessibleName(access);
            button->setEnabled(enabled);
            connect(button, &QPushButton::clicked, this,
                    [this, change] { Q_EMIT routesChanged(change()); });
            _rowButtons.append(button);
            return button;
        };
        // Each button captures its own copy of the list together with r, so the index always fits
        // the list it is applied to. For [A, B, C] and r = 1, Up gives [B, A, C], Down gives [A,
        // C, B] and Remove gives [A, C].
        const QList<RouteRule> now = _rules;
        // Up is disabled on the first row and Down on the last, which keeps r - 1 and r + 1 within
        // the list.
        QPushButton* up = action(QStringLiteral("Up"), QStringLiteral("route-up"),
                                 QStringLiteral("Move rule %1 up").arg(r + 1), r > 0, [now, r] {
                                     QList<RouteRule> moved = now;
                                     moved.move(r, r - 1);
                                     return moved;
                                 });
        QPushButton* down =
            action(QStringLiteral("Down"), QStringLiteral("route-down"),
                   QStringLiteral("Move rule %1 down").arg(r + 1), r + 1 < now.size(), [now, r] {
                       QList<RouteRule> moved = now;
                       moved.move(r, r + 1);
                       return moved;
                   });
        QPushButton* remove = action(QStringLiteral("Remove"), QStringLiteral("route-remove"),
                                     QStringLiteral("Remove rule %1").arg(r + 1), true, [now, r] {
                                         QList<RouteRule> rest = now;
                                         rest.removeAt(r);
                                         return rest;
                                     });
        _grid->addWidget(match, r, 0);
        _grid->addWidget(printer, r, 1);
        _grid->addWidget(up, r, 2);
        _grid->addWidget(down, r, 3);
        _grid->addWidget(remove, r, 4);
        _rowWidgets << match << printer << up << down << remove;
    }
}

void RoutesPanel::_add() {
    const int index = _printer->currentIndex();
    // The index is -1 when no printer is selected, for instance because the list is empty.
    if (index < 0 || index >= _printers.size()) {
        _error->setText(QStringLiteral("Choose the rule's printer"));
        _error->show();
        return;
    }
    try {
        // Throws MalformedDataError for a value it refuses. The lines below are then skipped, so
        // the typed text stays in the field for correcting and no signal goes out.
        RouteRule rule = RouteRule::make(RouteMatch(_kind->currentData().toInt()), _value->text(),
                                         _printers[index].id, _printers[index].name);
        _error->hide();
        _value->clear();
        QList<RouteRule> rules = _rules;
        // A new rule goes to the end and is therefore tried last; Up moves it forward.
        rules.append(std::move(rule));
        Q_EMIT routesChanged(rules);
    } catch (const MalformedDataError& e) {
        _error->setText(e.message());
        _error->show();
    }
}

} // namespace quorvel
