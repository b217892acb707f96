#pragma once

#include "app_controller/app_controller.h"
#include "config/environment.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

class MainWindow;
class TrayStatusItem;

// The running application as the host assembles it: the tray icon, the main window with the
// plug-ins and the system channel, the library started in the window's view, and, for a
// machine without a display, the terminal mirror of the window. Main thread only; needs a
// QApplication.
class HostApp : public QObject {
    Q_OBJECT

public:
    struct Options {
        QString appName;
        QString appId;
        AppEnvironment environment;
        // The stamping helper program.
        QString stamperPath;
        // Started at login: stay in the tray unless there is none.
        bool hidden = false;
        // The service: no display, window or tray, and no browser unless $BROWSER names one.
        bool headless = false;
        // Writes every line the terminal mirror would show; empty: no mirror.
        std::function<void(const QString&)> writeLine;
        // A printer chosen at start when none is chosen yet.
        std::optional<QString> printerId;
        // The data folder; empty: the application's usual one.
        std::optional<QString> dataDirectory;
        // The controller's timers; empty: the event loop's own.
        std::shared_ptr<Timers> timers;
        // Where the tokens are kept from now on (remembered); empty: as the settings say.
        std::optional<TokenStorage> tokenStorage;
    };

    explicit HostApp(Options options, QObject* parent = nullptr);
    ~HostApp() override;

    // Shows the window (unless hidden and a tray shows the application) and starts the
    // library. Call once, from the running event loop.
    void start();

    MainWindow* window() const { return _window.get(); }
    TrayStatusItem* statusItem() const { return _statusItem.get(); }
    // The library's controller, once started.
    AppController* controller() const { return _controller; }

Q_SIGNALS:
    // The library finished starting: the window shows its screen, the tray menu is up.
    // `error` says what went wrong when it could not start.
    void started(std::optional<QString> error);

private:
    QCoro::Task<> _run();

    Options _options;
    std::shared_ptr<TrayStatusItem> _statusItem;
    std::unique_ptr<MainWindow> _window;
    QPointer<AppController> _controller;
    std::optional<QCoro::Task<>> _task;
};

} // namespace quorvel
