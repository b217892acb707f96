#pragma once

#include "printing/fax_printer.h"
#include "routing/route_rules.h"

#include <QList>
#include <QString>
#include <QWidget>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class PrinterList;

// The routing rules on the home page: one row per rule in the order they are tried (what it
// matches, the printer, and buttons to move it up or down or remove it), the chosen printer
// as the last line, and a row to add a rule. Keeps no state of its own: setRules() shows the
// settings, and every change goes out as the whole new list. Main thread only.
class RoutesPanel : public QWidget {
    Q_OBJECT

public:
    explicit RoutesPanel(QWidget* parent = nullptr);

    void setRules(const QList<RouteRule>& rules, const QList<PrinterInfo>& printers,
                  const QString& defaultPrinterName);
    // The buttons and fields in tab order, for the card's keyboard order.
    QList<QWidget*> focusable() const;

Q_SIGNALS:
    void routesChanged(const QList<quorvel::RouteRule>& rules);

private:
    void _add();
    void _rebuildRows();

    QList<RouteRule> _rules;
    QList<PrinterInfo> _printers;
    QWidget* _table = nullptr;
    QGridLayout* _grid = nullptr;
    QList<QWidget*> _rowWidgets;
    QList<QWidget*> _rowButtons;
    QLabel* _default = nullptr;
    QComboBox* _kind = nullptr;
    QLineEdit* _value = nullptr;
    PrinterList* _printer = nullptr;
    QPushButton* _addButton = nullptr;
    QLabel* _error = nullptr;
};

// "Inbox user-2", "Sender starts with +1617", "Sender is +15550001111".
QString routeRuleText(const RouteRule& rule);

} // namespace quorvel
