/*
 * Builds the tray item and the main window, then starts the library inside that window's view. The
 * constructor only assembles; start() shows the window where that applies and launches _run().
 * That coroutine hands the window's channel, plug-ins and view to appMain, attaches the terminal
 * mirror and the printer preselection to the new controller, waits for the rest of the start and
 * reports the outcome through started().
 */
#include "host_app.h"

#include "app_icon.h"
#include "autostart_login_item.h"
#include "common/error.h"
#include "desktop_notifier.h"
#include "host_plugins.h"
#include "main/app_main.h"
#include "main_window.h"
#include "terminal_mirror.h"
#include "tray_status_item.h"

#include <QApplication>
#include <QMenu>

namespace quorvel {

// Everything after the first initialiser reads _options, because the options parameter has been
// moved from by then.
HostApp::HostApp(Options options, QObject* parent)
    : QObject(parent)
    , _options(std::move(options))
    , _statusItem(std::make_shared<TrayStatusItem>(
          appIcon(), [appId = _options.appId](StatusTone tone) { return trayIcon(appId, tone); })) {
    MainWindow::Options window;
    window.appName = _options.appName;
    window.appId = _options.appId;
    window.registerPlugins = [this](PluginRegistry& registry) {
        registerHostPlugins(registry, _options.appId, _statusItem, _options.headless);
    };
    window.loginItem = std::make_shared<AutostartLoginItem>(
        AutostartSettings::forCurrentUser(_options.appId, _options.appName));
    window.notifier = std::make_shared<DesktopNotifier>(_options.appName, _options.appId);
    window.events = SystemEventObserver::defaultOptions(_options.appName);
    // The window keeps this callback, so it holds the tray item weakly: it does not prolong the
    // item's life, and once the item is gone the answer is simply false.
    const std::weak_ptr<TrayStatusItem> tray = _statusItem;
    window.trayAvailable = [tray] {
        const auto item = tray.lock();
        return item && item->isAvailable();
    };
    _window = std::make_unique<MainWindow>(std::move(window));
    _window->setWindowIcon(appIcon());

    // Opening the tray menu is the user looking at the application.
    connect(_statusItem.get(), &TrayStatusItem::menuAboutToShow, _window->eventObserver(),
            &SystemEventObserver::trayMenuAboutToShow);
}

// Without the explicit reset the members would go in reverse order of declaration, with _task
// before the window.
HostApp::~HostApp() {
    // The library's objects live in the window's view; they go with it, before the plug-ins.
    _window.reset();
}

void HostApp::start() {
    if (_task) return;
    if (!_options.headless && (!_options.hidden || !_statusItem->isAvailable())) _window->show();
    // A QCoro task runs at once, so _run() has already reached its first suspension, or its end,
    // when _task is set. From then on a second start() does nothing.
    _task.emplace(_run());
}

QCoro::Task<> HostApp::_run() {
    // The host may be destroyed while the coroutine waits. This pointer turns null then, and
    // members are used after the wait only once it has been checked.
    const QPointer<HostApp> self(this);
    AppHost host{
        .systemChannel = _window->librarySystemChannel(),
        .plugins = &_window->plugins(),
        .view = _window->view(),
        .stamperPath = _options.stamperPath,
    };
    std::optional<QString> error;
    try {
        AppController::Dependencies dependencies = hostDependencies(host);
        dependencies.environment = _options.environment;
        dependencies.dataDirectory = _options.dataDirectory;
        dependencies.timers = _options.timers;
        dependencies.tokenStorage = _options.tokenStorage;
        // Held instead of awaited on the spot, so that the controller can be found and its
        // observers attached while the start is still under way.
        QCoro::Task<> running = appMain(std::move(host), std::move(dependencies));
        // appMain makes the controller before its first wait; it lives in the view.
        _controller = _window->view()->findChild<AppController*>();
        if (_controller && _options.writeLine) {
            const auto clock = std::make_shared<SystemClock>();
            new TerminalMirror(
                _controller, _options.writeLine, [clock] { return clock->now(); }, _controller);
        }
        if (_controller && (_options.printerId || _options.writeLine)) {
            // Calling an empty std::function throws, so a preselection without a terminal gets a
            // writer that drops its lines.
            auto writeLine = _options.writeLine;
            if (!writeLine) writeLine = [](const QString&) {};
            new PrinterPreselection(_controller, _options.printerId, writeLine, _controller);
        }
        co_await std::move(running);
        // The tray icon once the library has given it its menu.
        if (self && !_options.headless) _statusItem->show();
    } catch (...) {
        error = messageOf(std::current_exception());
    }
    if (!self) co_return;
    if (error && _options.writeLine)
        _options.writeLine(QStringLiteral("Could not start: %1").arg(*error));
    Q_EMIT started(error);
}

} // namespace quorvel
