#include "ui/fax_menu_bar.h"

#include "common/start_detached.h"
#include "platform/system_events.h"

namespace quorvel {

FaxMenuBar::FaxMenuBar(AppController& controller, std::shared_ptr<StatusItem> statusItem,
                       MethodChannel systemChannel, std::shared_ptr<const Clock> clock,
                       QObject* parent)
    : QObject(parent)
    , _controller(&controller)
    , _statusItem(std::move(statusItem))
    , _channel(std::move(systemChannel))
    , _clock(std::move(clock)) {}

void FaxMenuBar::start() {
    // The status item may outlive this object; its events then find nobody.
    const QPointer<FaxMenuBar> self(this);
    StatusItemListener listener;
    // A click on the icon opens the menu. (The desktop opens it on its own for a right
    // click.) Opening the menu is not the application becoming active for the host.
    listener.onActivated = [self] {
        if (self) self->_statusItem->popUpMenu();
    };
    listener.onItemClicked = [self](int identifier) {
        if (self) self->_clicked(identifier);
    };
    _statusItem->setListener(std::move(listener));
    _statusItem->setToolTip(menuBarTooltip());
    if (_controller) connect(_controller, &AppController::changed, this, &FaxMenuBar::_rebuild);
    _rebuild();
}

void FaxMenuBar::_rebuild() {
    if (!_controller) return;
    const AppController& c = *_controller;
    MenuBarState state;
    state.statusText = c.statusText;
    state.lastError = c.lastError;
    state.stamperProblem = c.stamperProblem;
    state.signedIn = c.signedIn;
    state.printerChosen = c.settings.printerId.has_value();
    state.paused = c.settings.paused;
    state.session = c.sessionState();
    state.events = c.events;
    const StatusTone tone = menuBarTone(state);
    if (tone != _tone) {
        _tone = tone;
        _statusItem->setIcon(
            {QStringLiteral(":/") + menuBarIconAsset(), menuBarIconIsTemplate, tone});
    }
    _items = menuBarItems(state, _clock->now(), _nextId);
    _nextId += int(_items.size());

    QList<StatusMenuItem> menu;
    menu.reserve(_items.size());
    for (const MenuItem& item : _items)
        menu.append({item.kind == MenuItemKind::separator ? StatusMenuItem::Kind::separator
                                                          : StatusMenuItem::Kind::normal,
                     item.label, item.enabled, item.id});
    _statusItem->setMenu(std::move(menu));
}

void FaxMenuBar::_clicked(int identifier) {
    const MenuCommand command = menuCommandFor(_items, identifier);
    switch (command) {
    case MenuCommand::none:
        return;
    case MenuCommand::pause:
    case MenuCommand::resume:
        // What the clicked item said, which is the opposite of the state it was built from.
        if (_controller)
            startDetached(_controller->setPaused(command == MenuCommand::pause),
                          QStringLiteral("pausing from the tray menu"));
        return;
    case MenuCommand::checkNow:
        if (_controller) _controller->checkNow();
        return;
    case MenuCommand::showWindow:
        startDetached(SystemEvents::showWindow(_channel), QStringLiteral("showing the window"));
        return;
    case MenuCommand::quit:
        startDetached(SystemEvents::quit(_channel), QStringLiteral("quitting"));
        return;
    }
}

} // namespace quorvel
