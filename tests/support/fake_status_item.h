#pragma once

#include "platform/status_item.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorvel::test {

// A status item that records what the application sets on it and lets the test play the
// user: a click on the icon, the menu opening, a click on an item.
class FakeStatusItem : public StatusItem {
public:
    bool available = true;

    std::optional<StatusIcon> icon;
    std::optional<QString> toolTip;
    QList<QList<StatusMenuItem>> menus; // every menu set, in order
    int popUps = 0;
    QStringList calls; // "setListener", "setIcon", "setToolTip", "setMenu", "popUpMenu"
    // Runs as each call arrives, with its name.
    std::function<void(const QString& call)> onCall;

    bool isAvailable() const override { return available; }
    void setListener(StatusItemListener l) override {
        _record(QStringLiteral("setListener"));
        listener = std::move(l);
    }
    void setIcon(StatusIcon i) override {
        _record(QStringLiteral("setIcon"));
        icon = std::move(i);
    }
    void setToolTip(QString text) override {
        _record(QStringLiteral("setToolTip"));
        toolTip = std::move(text);
    }
    void setMenu(QList<StatusMenuItem> items) override {
        _record(QStringLiteral("setMenu"));
        menus.append(std::move(items));
    }
    void popUpMenu() override {
        _record(QStringLiteral("popUpMenu"));
        ++popUps;
    }

    // The menu set last (empty before any).
    QList<StatusMenuItem> menu() const {
        return menus.isEmpty() ? QList<StatusMenuItem>() : menus.last();
    }

    // The menu as lines: "---" for a separator, "(label)" for a disabled item.
    QStringList menuLines() const {
        QStringList lines;
        for (const StatusMenuItem& item : menu()) {
            if (item.kind == StatusMenuItem::Kind::separator)
                lines << QStringLiteral("---");
            else if (!item.enabled)
                lines << QLatin1Char('(') + item.label + QLatin1Char(')');
            else
                lines << item.label;
        }
        return lines;
    }

    // The user clicks the item labelled `label` in the menu set last; false when there is none.
    bool click(const QString& label) {
        for (const StatusMenuItem& item : menu())
            if (item.kind == StatusMenuItem::Kind::normal && item.label == label) {
                clickIdentifier(item.identifier);
                return true;
            }
        return false;
    }
    void clickIdentifier(int identifier) {
        if (listener.onItemClicked) listener.onItemClicked(identifier);
    }
    void clickIcon() {
        if (listener.onActivated) listener.onActivated();
    }
    void openMenu() {
        if (listener.onMenuAboutToShow) listener.onMenuAboutToShow();
    }

    StatusItemListener listener;

private:
    void _record(const QString& call) {
        calls << call;
        if (onCall) onCall(call);
    }
};

} // namespace quorvel::test
