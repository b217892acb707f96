#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace quorvel {

// One entry of the status item's menu.
struct StatusMenuItem {
    enum class Kind { normal, separator };

    Kind kind = Kind::normal;
    QString label;
    bool enabled = true;
    // Unique among the items of one menu; a click reports it.
    int identifier = 0;

    friend bool operator==(const StatusMenuItem&, const StatusMenuItem&) = default;
};

// How the application's state reads at a glance: all is well, something needs the user, or
// something is wrong. The tray icon's variant and the status colour follow it.
enum class StatusTone { normal, attention, error };

// The status item's picture: an image file (a Qt resource path such as ":/assets/tray.png"
// serves too). A template image is a monochrome shape the item draws in its own colour. A
// host with symbolic icons of its own for each tone shows those instead of the file.
struct StatusIcon {
    QString path;
    bool isTemplate = false;
    StatusTone tone = StatusTone::normal;
};

// What the status item tells its listener. Each is called from the event loop and must not
// throw; an empty one ignores its event.
struct StatusItemListener {
    // The icon was clicked (not the menu opened by the desktop itself).
    std::function<void()> onActivated;
    // The menu is about to open, however it was opened.
    std::function<void()> onMenuAboutToShow;
    // A menu item was chosen; its identifier in the menu set last.
    std::function<void(int identifier)> onItemClicked;
};

// The application's icon in the desktop's status area (system tray) with its menu (the host's
// status-item plug-in). Main thread only; no operation fails: without a status area they do
// nothing visible.
class StatusItem {
public:
    virtual ~StatusItem() = default;

    // Whether the desktop shows status items at all. Without one the window is the only way
    // to reach the application, so the host keeps it shown.
    virtual bool isAvailable() const = 0;

    // Replaces the listener.
    virtual void setListener(StatusItemListener listener) = 0;
    virtual void setIcon(StatusIcon icon) = 0;
    virtual void setToolTip(QString text) = 0;
    // Replaces the whole menu; clicks then report identifiers of these items.
    virtual void setMenu(QList<StatusMenuItem> items) = 0;
    // Opens the menu at the pointer.
    virtual void popUpMenu() = 0;
};

} // namespace quorvel
