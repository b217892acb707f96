#pragma once

#include "app_controller/printing_session.h"
#include "common/clock.h"
#include "platform/status_item.h"
#include "poller/print_event.h"

#include <QList>
#include <QString>

#include <optional>

namespace quorvel {

// What the tray menu shows, copied from the controller on each of its notifications.
struct MenuBarState {
    QString statusText;
    std::optional<QString> lastError;
    std::optional<QString> stamperProblem;
    bool signedIn = false;
    bool printerChosen = false; // a printer id is saved in the settings
    bool paused = false;
    SessionState session = SessionState::printing;
    QList<PrintEvent> events; // newest first
};

enum class MenuItemKind { normal, separator };

// What a click on an item asks for; the menu bar carries it out.
enum class MenuCommand { none, pause, resume, checkNow, showWindow, quit };

struct MenuItem {
    MenuItemKind kind = MenuItemKind::normal;
    QString label;
    bool enabled = false;
    int id = 0;
    MenuCommand command = MenuCommand::none;

    bool operator==(const MenuItem&) const = default;
};

// The status item's fixed look: the monochrome icon, drawn by the panel in its own colour.
inline constexpr int menuBarIconSize = 18; // points
inline constexpr bool menuBarIconIsTemplate = true;
inline constexpr int menuBarMaxEvents = 5;
QString menuBarIconAsset(); // "assets/tray_icon.tiff"
QString menuBarTooltip();   // "Quorvel Connect"

// How a printing session's state reads at a glance, for the status line and the tray icon:
// normal while faxes print, attention while they wait on the user or the printer, error
// while they cannot print for a fault.
StatusTone sessionTone(SessionState state);
// The tray icon's variant: the session's tone, and an error while the last poll failed.
StatusTone menuBarTone(const MenuBarState& state);

// The whole menu for one state. The rows that only inform (the status, the error, the events)
// are enabled items that open the window: panels draw disabled items too faint to read. Items get
// the ids firstId, firstId + 1, ... in order; the caller starts each build after the last id it
// handed out, so that a click meant for an item of an older menu can never match a different item
// of the newer one.
QList<MenuItem> menuBarItems(const MenuBarState& state, Instant now, int firstId);

// The command of the enabled item with this id, or none.
MenuCommand menuCommandFor(const QList<MenuItem>& items, int id);

} // namespace quorvel
