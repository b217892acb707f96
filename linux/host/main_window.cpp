#include "main_window.h"

#include "desktop_notifier.h"
#include "platform/system_channel.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

namespace quorvel {

namespace {

const QString placeholder = QStringLiteral("APP_NAME");

QString filled(QString text, const QString& appName) {
    return text.replace(placeholder, appName);
}

void fillActions(const QList<QAction*>& actions, const QString& appName) {
    for (QAction* action : actions) {
        action->setText(filled(action->text(), appName));
        if (QMenu* submenu = action->menu()) fillAppName(submenu, appName);
    }
}

} // namespace

void quitApplication() {
    // Not quit(): that first asks every window to close, and this window never does.
    QCoreApplication::exit(0);
}

void fillAppName(QMenu* menu, const QString& appName) {
    menu->setTitle(filled(menu->title(), appName));
    fillActions(menu->actions(), appName);
}

void fillAppName(QMenuBar* menuBar, const QString& appName) {
    fillActions(menuBar->actions(), appName);
}

MainWindow::MainWindow(Options options, QWidget* parent)
    : QMainWindow(parent)
    , _options(std::move(options)) {
    // The view, in a window that keeps its own size rather than taking the view's.
    _view = new QWidget(this);
    setCentralWidget(_view);
    resize(_options.size);
    setWindowTitle(_options.appName);

    _buildMenus();
    // Once the set-up is over, like every other menu text that names the application.
    QTimer::singleShot(0, this, [this] { fillAppName(menuBar(), _options.appName); });

    if (_options.registerPlugins) _options.registerPlugins(_plugins);

    const QPointer<MainWindow> window(this);
    const std::shared_ptr<DesktopNotifier> notifier = _options.notifier;
    if (!_options.quit) _options.quit = [] { quitApplication(); };
    HostActions actions{
        .showWindow =
            [window] {
                if (window) window->showAndFocus();
            },
        .notify = notifyThrough(notifier),
        .quit = _options.quit,
    };
    _handler.emplace(_options.appName, _options.loginItem, std::move(actions));
    _handler->open(systemChannel(_transport.hostEnd()));

    _observer = new SystemEventObserver(_options.events, this);
    connect(_observer, &SystemEventObserver::occurred, this,
            [this](SystemEvent event) { _handler->sendEvent(event); });
    _observer->start();
}

MainWindow::~MainWindow() {
    // The observer's events need the handler: it goes first.
    delete _observer;
    _observer = nullptr;
}

MethodChannel MainWindow::librarySystemChannel() const {
    return systemChannel(_transport.libraryEnd());
}

void MainWindow::showAndFocus() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainWindow::reopen() {
    showAndFocus();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (_options.trayAvailable && !_options.trayAvailable()) {
        // Without a tray a hidden window could only come back through a second launch.
        showMinimized();
        return;
    }
    hide();
}

void MainWindow::_buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    QAction* closeWindow = file->addAction(QStringLiteral("&Close Window"));
    closeWindow->setShortcut(QKeySequence::Close);
    connect(closeWindow, &QAction::triggered, this, &QWidget::close);
    file->addSeparator();
    QAction* quit = file->addAction(QStringLiteral("&Quit APP_NAME"));
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, [this] { _options.quit(); });
}

} // namespace quorvel
