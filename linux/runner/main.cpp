#include "app_name.h"
#include "command_line.h"
#include "config/environment.h"
#include "control_commands.h"
#include "host_app.h"
#include "host_process.h"
#include "main_window.h"
#include "single_instance.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonValue>
#include <QTextStream>
#include <QTimer>

// The tray application: one copy per user, its window, the tray icon, and the library doing
// the work; or the same without any display as a service (--headless); or a command for the
// admin to the running copy (command_line.h). Ctrl-C, SIGTERM and SIGHUP end it through the
// normal shutdown.

namespace {

using namespace quorvel;

QTextStream& out() {
    static QTextStream stream(stdout);
    return stream;
}

void writeLine(const QString& line) {
    out() << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) << "  "
          << line << Qt::endl;
}

// Without a display the window is drawn nowhere: its content goes to the terminal instead.
bool drawsNowhere() {
    const QString platform = QGuiApplication::platformName();
    return platform == u"offscreen" || platform == u"minimal";
}

// The offscreen platform says, for every window, what it cannot do with it; on a terminal that
// mirrors the window those lines are noise.
QtMessageHandler defaultHandler = nullptr;
void withoutOffscreenNoise(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
    if (message.startsWith(u"This plugin does not support") ||
        message.contains(u"systemTrayWindowChanged"))
        return;
    defaultHandler(type, context, message);
}

void nameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-connect"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
}

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything holds a token: a crash must not leave it in a core file.
    keepOutOfCoreDumps();
    const Invocation invocation = Invocation::parse(argumentsOf(argc, argv));
    if (invocation.kind != Invocation::Kind::app) {
        // Commands, help and version need no display.
        QCoreApplication app(argc, argv);
        nameApplication();
        return runCommandLine(invocation);
    }
    // The library draws into widgets: the service gives them a platform that needs no
    // display, before Qt looks for one.
    if (invocation.headless) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    nameApplication();
    QGuiApplication::setDesktopFileName(appIdentifier());
    // The tray keeps it running with its window closed.
    QApplication::setQuitOnLastWindowClosed(false);

    std::optional<AppEnvironment> environment;
    try {
        environment = AppEnvironment::forProcess();
    } catch (const Error& e) {
        QTextStream(stderr) << e.message() << Qt::endl;
        return 1;
    }

    // Two copies would print every fax twice. A sandbox copy runs beside a real one.
    const QString appId = appIdentifier();
    SingleInstance instance(instanceName(appId, *environment), SingleInstance::defaultRuntimeDir());
    // The service has no window of its own to show, and asks for none.
    switch (instance.claim(!invocation.headless)) {
    case SingleInstance::Claim::secondary:
        if (invocation.headless) {
            // Not done: systemd tries again, and this copy takes over once the other ends.
            QTextStream(stderr) << appName()
                                << " already runs for this user and prints; this copy does not."
                                << Qt::endl;
            return 1;
        }
        if (instance.raiseAnswer().value(QStringLiteral("window")) == QJsonValue(false))
            QTextStream(stdout) << appName()
                                << " already runs for this user as a service without a window, "
                                   "and prints there; this copy does not. See: quorvel-connect "
                                   "status"
                                << Qt::endl;
        else
            QTextStream(stdout) << appName()
                                << " is already running; its window was brought forward."
                                << Qt::endl;
        return 0;
    case SingleInstance::Claim::unavailable:
        QTextStream(stderr) << "No runtime folder to make sure this is the only copy running."
                            << Qt::endl;
        break;
    case SingleInstance::Claim::primary:
        break;
    }

    const bool log = invocation.log || invocation.headless || drawsNowhere();
    if (drawsNowhere()) defaultHandler = qInstallMessageHandler(withoutOffscreenNoise);
    HostApp::Options options{
        .appName = appName(),
        .appId = appId,
        .environment = *environment,
        // Installed next to this program.
        .stamperPath = QDir(QCoreApplication::applicationDirPath())
                           .filePath(QStringLiteral("quorvel-stamper")),
        .hidden = invocation.hidden,
        .headless = invocation.headless,
    };
    if (log) options.writeLine = writeLine;
    options.printerId = invocation.printerId;
    options.tokenStorage = invocation.tokenStorage;

    HostApp host(std::move(options));
    if (!invocation.headless)
        QObject::connect(&instance, &SingleInstance::raiseRequested, host.window(),
                         &MainWindow::reopen);
    const QPointer<HostApp> hostAlive(&host);
    addStationCommands(
        instance.control(), [hostAlive] { return hostAlive ? hostAlive->controller() : nullptr; },
        invocation.headless);
    if (log) {
        QObject::connect(&host, &HostApp::started, &host, [](std::optional<QString> error) {
            if (!error) writeLine(QStringLiteral("Ready"));
        });
        QObject::connect(&app, &QCoreApplication::aboutToQuit,
                         [] { writeLine(QStringLiteral("Stopped")); });
    }
    quitOnSignals([] { quitApplication(); });
    QTimer::singleShot(0, &host, [&host] { host.start(); });
    return app.exec();
}
