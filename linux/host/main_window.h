#pragma once

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/plugin_registry.h"
#include "platform/login_item.h"
#include "system_channel_handler.h"
#include "system_event_observer.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QMenuBar;

namespace quorvel {

class DesktopNotifier;

// The application's only window. It hosts the view the library draws into, owns the plug-in
// registry and the in-process connection to the library, answers the library on the system
// channel and forwards the desktop's events to it. Closing it hides it: the application goes
// on in the tray. Main thread only.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    struct Options {
        QString appName;
        QString appId;
        // The window's size when it first opens; it keeps it whatever the view asks for.
        QSize size{520, 720};
        // Fills the registry with the host's plug-ins, in the order they register.
        std::function<void(PluginRegistry&)> registerPlugins;
        std::shared_ptr<LoginItem> loginItem;
        std::shared_ptr<DesktopNotifier> notifier;
        // Ends the application; quitApplication() by default.
        std::function<void()> quit;
        // The buses the desktop's events come from.
        SystemEventObserver::Options events;
        // Whether the tray shows the application: without it a closed window is minimised
        // instead, so that it stays in the task bar and the user can come back to it.
        std::function<bool()> trayAvailable;
    };

    // Builds the window: view, size, title, menus, plug-ins, the system channel with its
    // handler, and the desktop's event observer (started at once).
    explicit MainWindow(Options options, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The empty area the library lays its window content into.
    QWidget* view() const { return _view; }
    const PluginRegistry& plugins() const { return _plugins; }
    // The library's end of the system channel.
    MethodChannel librarySystemChannel() const;
    SystemEventObserver* eventObserver() const { return _observer; }

    // Shows the window, brings it to the front and gives it the keyboard.
    void showAndFocus();
    // Another launch of the application: the user wants to see it.
    void reopen();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _buildMenus();

    Options _options;
    QWidget* _view = nullptr;
    PluginRegistry _plugins;
    MessageTransport _transport;
    std::optional<SystemChannelHandler> _handler;
    SystemEventObserver* _observer = nullptr;
};

// Ends the event loop and with it the application, whatever its windows say.
void quitApplication();

// Writes `appName` for every "APP_NAME" in the titles of `menu` and of everything in it, at
// any depth.
void fillAppName(QMenu* menu, const QString& appName);
void fillAppName(QMenuBar* menuBar, const QString& appName);

} // namespace quorvel
