#pragma once

#include "app_controller/app_controller.h"
#include "common/clock.h"
#include "engine/method_channel.h"
#include "platform/status_item.h"
#include "ui/menu_bar_model.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace quorvel {

// The application's status item in the desktop's tray: the icon, its tooltip and a menu with
// the status, the last error, the newest events, pause or resume, opening the window and
// quitting. The menu is rebuilt whole from the controller on each changed() and handed to the
// status item; a click is matched against the menu set last. Window and quit requests go to
// the host over the system channel. Main thread only; the controller may go first (it is
// watched).
class FaxMenuBar : public QObject {
    Q_OBJECT

public:
    // `clock` decides which event times are today's.
    FaxMenuBar(AppController& controller, std::shared_ptr<StatusItem> statusItem,
               MethodChannel systemChannel, std::shared_ptr<const Clock> clock,
               QObject* parent = nullptr);

    // Takes the status item's events, sets its tooltip, then follows the controller, starting
    // with the first menu and icon; the icon changes with the state's tone. Call once.
    void start();

    // The menu set last, as built.
    const QList<MenuItem>& items() const { return _items; }

private:
    void _rebuild();
    void _clicked(int identifier);

    QPointer<AppController> _controller;
    std::shared_ptr<StatusItem> _statusItem;
    MethodChannel _channel;
    std::shared_ptr<const Clock> _clock;
    QList<MenuItem> _items;
    int _nextId = 1;
    std::optional<StatusTone> _tone; // of the icon set last
};

} // namespace quorvel
