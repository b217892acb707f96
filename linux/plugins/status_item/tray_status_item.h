#pragma once

#include "platform/status_item.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>

namespace quorvel {

// StatusItem as a QSystemTrayIcon (a StatusNotifierItem, or an XEmbed icon on X11). Plain
// GNOME shows none without its AppIndicator extension; isAvailable() then says so. Besides
// telling the library's listener, it emits its events as signals for the host. Needs a
// QApplication; main thread only.
class TrayStatusItem final : public QObject, public StatusItem {
    Q_OBJECT

public:
    using ToneIcon = std::function<QIcon(StatusTone)>;

    // `fallbackIcon` is shown until an icon is set, and whenever the set one cannot be loaded
    // (a tray entry without a picture is invisible). `toneIcon`, when given, supplies the
    // host's own symbolic icon for each tone, in place of the library's picture.
    explicit TrayStatusItem(QIcon fallbackIcon, ToneIcon toneIcon = {}, QObject* parent = nullptr);
    ~TrayStatusItem() override;

    bool isAvailable() const override;
    void setListener(StatusItemListener listener) override;
    void setIcon(StatusIcon icon) override;
    void setToolTip(QString text) override;
    void setMenu(QList<StatusMenuItem> items) override;
    void popUpMenu() override;

    // Puts the icon in the tray (once the host knows the application is running for good).
    void show();

    // The Qt objects behind it, for inspection.
    QMenu* menu() { return &_menu; }
    QSystemTrayIcon* trayIcon() { return &_tray; }

Q_SIGNALS:
    void activated();
    void menuAboutToShow();
    void itemClicked(int identifier);

private:
    QIcon _fallbackIcon;
    ToneIcon _toneIcon;
    StatusItemListener _listener;
    QMenu _menu;
    QSystemTrayIcon _tray;
};

// `image` drawn as a template: its shape, in `colour`.
QImage tintedTemplate(const QImage& image, const QColor& colour);

} // namespace quorvel
