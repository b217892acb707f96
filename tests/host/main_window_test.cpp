/*
 * Drives a real MainWindow through what a user, the desktop and the library can do to it, and
 * checks the visible result. The Window fixture builds it with recording callbacks, and call()
 * sends a request down the same system channel the library uses. Unless a test supplies buses, the
 * D-Bus connections are unconnected, so most tests need no daemon. The sleep and notification test
 * starts private buses with mock services and has to wait for each side to be ready before it
 * sends. The last test exercises fillAppName alone on menus it builds itself.
 */
#include "desktop_notifier.h"
#include "engine/engine_errors.h"
#include "main_window.h"
#include "platform/system_events.h"
#include "private_bus.h"
#include "support/run_task.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace quorvel;
using namespace quorvel::test;

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Whatever the window's content asks for, the window keeps its own size.
class GreedyView : public QWidget {
public:
    using QWidget::QWidget;
    // Larger in both directions than the 520 by 720 the window must keep, so a window that
    // followed its content's hint would visibly grow. The small minimum below leaves the layout
    // free to shrink this view to fit.
    QSize sizeHint() const override { return {1400, 1200}; }
    QSize minimumSizeHint() const override { return {100, 100}; }
};

// Answers "enabled" whatever it is asked, even after setEnabled(false), so the status text a test
// reads back has one possible value.
class LoginItemAt final : public LoginItem {
public:
    QCoro::Task<LoginItemStatus> status() override { co_return LoginItemStatus::enabled; }
    QCoro::Task<LoginItemStatus> setEnabled(bool) override { co_return LoginItemStatus::enabled; }
    QCoro::Task<> openSettings() override { co_return; }
};

// A window on buses that lead nowhere, unless a test gives it its own.
struct Window {
    // The window asks for this through a callback, so a test may change it after the window has
    // been built.
    bool trayAvailable = true;
    int quits = 0;
    int pluginRegistrations = 0;
    // Declared last and so destroyed first: the callbacks given to the window write to the members
    // above, which must outlive it.
    std::unique_ptr<MainWindow> window;

    // The callbacks capture this, so a Window has to stay at the address where it was constructed.
    explicit Window(std::optional<SystemEventObserver::Options> events = std::nullopt,
                    std::shared_ptr<DesktopNotifier> notifier = nullptr) {
        MainWindow::Options options;
        options.appName = text("Quorvel Connect");
        options.appId = text("com.quorvel.connect");
        // The registry gets its own LoginItem, separate from options.loginItem below, so finding
        // one in plugins() shows that this callback ran on the window's registry.
        options.registerPlugins = [this](PluginRegistry& registry) {
            ++pluginRegistrations;
            registry.add<LoginItem>(std::make_shared<LoginItemAt>());
        };
        options.loginItem = std::make_shared<LoginItemAt>();
        options.notifier = std::move(notifier);
        options.quit = [this] { ++quits; };
        // A QDBusConnection made from a name under which nothing was connected is a valid object
        // that reports itself as disconnected, so the window must cope with failing calls rather
        // than with a missing option.
        options.events = events.value_or(SystemEventObserver::Options{
            QDBusConnection(text("nowhere")), QDBusConnection(text("nowhere")),
            text("Quorvel Connect"), std::nullopt});
        options.trayAvailable = [this] { return trayAvailable; };
        window = std::make_unique<MainWindow>(std::move(options));
    }

    // Runs the request to its end and returns the reply, with nullopt for a reply without a value.
    // A method nobody handles comes out as an exception.
    std::optional<QString> call(const char* method,
                                std::optional<ArgumentMap> argument = std::nullopt) {
        return runTask(window->librarySystemChannel().invoke(text(method), argument));
    }
};

// Whether the window let itself be closed.
bool requestClose(QWidget& window) {
    // A QCloseEvent starts out accepted, so false means the window refused it. Unlike close(),
    // sending the bare event hides nothing by itself: a window that is hidden afterwards was
    // hidden by its own handler.
    QCloseEvent event;
    QApplication::sendEvent(&window, &event);
    return event.isAccepted();
}

} // namespace

TEST(MainWindow, IsTitledWithTheApplicationsNameAndKeepsItsSizeWhateverTheViewAsks) {
    Window w;
    auto* layout = new QVBoxLayout(w.window->view());
    layout->addWidget(new GreedyView(w.window->view()));
    w.window->show();
    // Lets the show and layout events run first; the size read before them would not yet reflect
    // what the view asked for.
    QApplication::processEvents();

    EXPECT_EQ(w.window->windowTitle(), text("Quorvel Connect"));
    EXPECT_EQ(w.window->size(), QSize(520, 720));
    EXPECT_EQ(w.pluginRegistrations, 1);
    EXPECT_NE(w.window->plugins().find<LoginItem>(), nullptr);
}

TEST(MainWindow, ClosingHidesTheWindowAndTheLibraryOrASecondLaunchBringsItBack) {
    Window w;
    w.window->show();

    // Refused, so the application never sees its last window closed.
    EXPECT_FALSE(requestClose(*w.window));
    EXPECT_TRUE(w.window->isHidden());
    EXPECT_EQ(w.quits, 0);

    w.call("showWindow");
    EXPECT_TRUE(w.window->isVisible());

    // close() goes through the same close event and returns false because that was refused, yet
    // the window still ends up hidden.
    EXPECT_FALSE(w.window->close());
    EXPECT_TRUE(w.window->isHidden());
    w.window->reopen();
    EXPECT_TRUE(w.window->isVisible());
    EXPECT_FALSE(w.window->isMinimized());
}

TEST(MainWindow, WithoutATrayClosingMinimisesSoTheWindowStaysReachable) {
    Window w;
    // Takes effect although the window already exists, because the tray is asked about through the
    // callback.
    w.trayAvailable = false;
    w.window->show();

    EXPECT_FALSE(requestClose(*w.window));
    // Qt does not count a minimised window as hidden, so the two checks together tell minimising
    // apart from the hiding done when there is a tray.
    EXPECT_FALSE(w.window->isHidden());
    EXPECT_TRUE(w.window->windowState() & Qt::WindowMinimized);

    // Showing the window is not enough here: it was never hidden, so reopen() has to clear the
    // minimised state.
    w.window->reopen();
    EXPECT_FALSE(w.window->windowState() & Qt::WindowMinimized);
}

TEST(MainWindow, QuitFromTheLibraryOrTheMenuEndsTheApplication) {
    Window w;
    w.call("quit");
    // The quit action may run only after the reply has gone out, so the event loop gets a turn
    // before the count is read.
    QApplication::processEvents();
    EXPECT_EQ(w.quits, 1);

    QApplication::processEvents(); // the menu names are filled once set-up is over
    QAction* quit = nullptr;
    // Each action of the menu bar stands for a menu and its entries are one level down; the search
    // relies on every one of them having a submenu. The ampersand marks the keyboard shortcut and
    // is part of the text.
    for (QAction* menu : w.window->menuBar()->actions())
        for (QAction* action : menu->menu()->actions())
            if (action->text().startsWith(text("&Quit"))) quit = action;
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->text(), text("&Quit Quorvel Connect"));
    quit->trigger();
    // One quit from the channel plus one from the menu. trigger() calls its slots directly, so no
    // event processing is needed in between.
    EXPECT_EQ(w.quits, 2);
}

TEST(MainWindow, AnswersTheLibraryOnTheSystemChannel) {
    Window w;
    EXPECT_EQ(w.call("loginItemStatus"), std::optional<QString>(text("enabled")));
    EXPECT_THROW(w.call("rebootTheMachine"), MissingPluginError);
}

TEST(MainWindow, WithoutBusesNotificationsAndEventsFailQuietly) {
    Window w(std::nullopt,
             std::make_shared<DesktopNotifier>(text("Quorvel Connect"), text("com.quorvel.connect"),
                                               QDBusConnection(text("nowhere"))));
    // The reply must arrive normally even though the notifier's bus is unconnected: a notification
    // that cannot be shown is no error for the library.
    EXPECT_NO_THROW(w.call("notify", ArgumentMap{{text("title"), text("Hello")}}));
    QApplication::processEvents();
}

// The desktop's events and notifications go through the window: sleep and wake from logind
// reach the library as events, and a notification the library asks for reaches the
// notification service.
TEST(MainWindow, SleepAndWakeReachTheLibraryAndNotificationsReachTheDesktop) {
    // The buses come before the mocks, the window and the connections' users, so they are
    // destroyed last and nobody loses its daemon while still in use.
    PrivateBus system;
    PrivateBus session;
    ASSERT_TRUE(system.isRunning() && session.isRunning());
    QDBusConnection systemControl = system.connect(text("control"));
    QDBusConnection sessionControl = session.connect(text("control"));
    DbusMock logind(system, true, {text("--template"), text("logind")});
    DbusMock daemon(session, false, {text("--template"), text("notification_daemon")});
    // Starting a mock process does not mean its name is on the bus yet. The window is built only
    // once both names are owned.
    ASSERT_TRUE(waitForName(systemControl, login1));
    ASSERT_TRUE(waitForName(sessionControl, notifications));

    // Using "app" on both buses is no clash, since PrivateBus::connect() appends the bus address
    // to the name.
    Window w(SystemEventObserver::Options{system.connect(text("app")), session.connect(text("app")),
                                          text("Quorvel Connect"), std::nullopt},
             std::make_shared<DesktopNotifier>(text("Quorvel Connect"), text("com.quorvel.connect"),
                                               session.connect(text("app"))));
    QStringList received;
    SystemEvents events(w.window->librarySystemChannel(),
                        SystemEventHandlers{
                            [&] { received << text("sleep"); },
                            [&] { received << text("wake"); },
                            [&] { received << text("locked"); },
                            [&] { received << text("unlocked"); },
                            [&] { received << text("activated"); },
                            {},
                        });
    // D-Bus does not keep signals for late subscribers, so nothing may be emitted before the
    // observer has started. The spy's list is looked at first because wait() reports only a
    // further emission.
    QSignalSpy started(w.window->eventObserver(), &SystemEventObserver::started);
    ASSERT_TRUE(!started.isEmpty() || started.wait(10000));

    // logind sends PrepareForSleep with true before sleeping and with false after waking, so this
    // pair must arrive as "sleep" and then "wake". The mock's EmitSignal takes the interface,
    // signal name, signature and an array of variants.
    for (const bool start : {true, false})
        callMethod(systemControl, login1, managerPath, mockInterface, text("EmitSignal"),
                   {managerInterface, text("PrepareForSleep"), text("b"),
                    QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))})});
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() >= 2; }, 10000));
    EXPECT_EQ(received, (QStringList{text("sleep"), text("wake")}));

    w.call("notify", ArgumentMap{{text("title"), text("Signed out")},
                                 {text("body"), text("Sign in again to print.")}});
    QList<QVariantList> calls;
    // The Notify call reaches another process, so the mock's call log is polled until it shows
    // something or ten seconds pass.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            calls = mockCalls(sessionControl, notifications, notificationsPath, text("Notify"));
            return !calls.isEmpty();
        },
        10000));
    ASSERT_EQ(calls.size(), 1);
    // In the standard Notify call the arguments before these are the application name, the
    // replaced id and the icon, which puts the summary at index 3 and the body at 4.
    EXPECT_EQ(calls[0].value(3).toString(), text("Signed out"));
    EXPECT_EQ(calls[0].value(4).toString(), text("Sign in again to print."));
}

TEST(FillAppName, WritesTheNameForEveryPlaceholderAtAnyDepth) {
    struct Case {
        const char* title;
        const char* filled;
    };
    // Covers one placeholder, two in one title, none, and a lower-case one that must stay because
    // the match is case-sensitive.
    const Case cases[] = {
        {"Quit APP_NAME", "Quit Quorvel Connect"},
        {"APP_NAME and APP_NAME", "Quorvel Connect and Quorvel Connect"},
        {"Preferences", "Preferences"},
        {"app_name", "app_name"},
    };
    for (const Case& c : cases) {
        QMenuBar bar;
        QMenu* top = bar.addMenu(text(c.title));
        QMenu* middle = top->addMenu(text(c.title));
        // Has no placeholder of its own, so the leaf below it is reached only if the walk also
        // descends into menus whose title does not change.
        QMenu* deep = middle->addMenu(text("Deep"));
        QAction* leaf = deep->addAction(text(c.title));
        // Comes after a submenu in the same menu, so the walk has to carry on with the siblings
        // once it returns from the depths.
        QAction* plain = top->addAction(text(c.title));

        fillAppName(&bar, text("Quorvel Connect"));
        EXPECT_EQ(top->title(), text(c.filled)) << c.title;
        EXPECT_EQ(middle->title(), text(c.filled)) << c.title;
        EXPECT_EQ(deep->title(), text("Deep"));
        EXPECT_EQ(leaf->text(), text(c.filled)) << c.title;
        EXPECT_EQ(plain->text(), text(c.filled)) << c.title;
    }
}
