#include "app_name.h"
#include "config/environment.h"
#include "host_app.h"
#include "host_process.h"
#include "main_window.h"
#include "single_instance.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QTextStream>
#include <QTimer>

// The tray application: one copy per user, its window, the tray icon, and the library doing
// the work. Ctrl-C, SIGTERM and SIGHUP end it through the normal shutdown.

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

} // namespace

int main(int argc, char** argv) {
    // Before anything holds a token: a crash must not leave it in a core file.
    keepOutOfCoreDumps();
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-connect"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
    QGuiApplication::setDesktopFileName(appIdentifier());
    // The tray keeps it running with its window closed.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Quorvel Connect: prints every fax your Quorvel account receives."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption hiddenOption(QStringLiteral("hidden"),
                                          QStringLiteral("Start in the tray, without the window."));
    const QCommandLineOption logOption(
        QStringLiteral("log"),
        QStringLiteral("Write what the window shows to the terminal (always without a display)."));
    const QCommandLineOption printerOption(
        QStringLiteral("printer"),
        QStringLiteral("Print on this CUPS queue when no printer is chosen yet."),
        QStringLiteral("queue"));
    const QCommandLineOption tokenStoreOption(
        QStringLiteral("token-store"),
        QStringLiteral("Keep the sign-in in the desktop keyring (keyring, the default) or in a "
                       "private file of this user (file); remembered."),
        QStringLiteral("keyring|file"));
    parser.addOptions({hiddenOption, logOption, printerOption, tokenStoreOption});
    parser.process(app);
    std::optional<TokenStorage> tokenStorage;
    if (parser.isSet(tokenStoreOption)) {
        const QString store = parser.value(tokenStoreOption);
        if (store != u"keyring" && store != u"file") {
            QTextStream(stderr) << "--token-store takes keyring or file" << Qt::endl;
            return 2;
        }
        tokenStorage = store == u"file" ? TokenStorage::file : TokenStorage::keyring;
    }

    std::optional<AppEnvironment> environment;
    try {
        environment = AppEnvironment::forProcess();
    } catch (const Error& e) {
        QTextStream(stderr) << e.message() << Qt::endl;
        return 1;
    }

    // Two copies would print every fax twice. A sandbox copy runs beside a real one.
    const QString appId = appIdentifier();
    QString instanceName = appId;
    if (environment->name() != u"prod") instanceName += u'.' + environment->name();
    SingleInstance instance(instanceName, SingleInstance::defaultRuntimeDir());
    switch (instance.claim()) {
    case SingleInstance::Claim::secondary:
        QTextStream(stdout) << appName() << " is already running; its window was brought forward."
                            << Qt::endl;
        return 0;
    case SingleInstance::Claim::unavailable:
        QTextStream(stderr) << "No runtime folder to make sure this is the only copy running."
                            << Qt::endl;
        break;
    case SingleInstance::Claim::primary:
        break;
    }

    const bool log = parser.isSet(logOption) || drawsNowhere();
    if (drawsNowhere()) defaultHandler = qInstallMessageHandler(withoutOffscreenNoise);
    HostApp::Options options{
        .appName = appName(),
        .appId = appId,
        .environment = *environment,
        // Installed next to this program.
        .stamperPath = QDir(QCoreApplication::applicationDirPath())
                           .filePath(QStringLiteral("quorvel-stamper")),
        .hidden = parser.isSet(hiddenOption),
    };
    if (log) options.writeLine = writeLine;
    if (parser.isSet(printerOption)) options.printerId = parser.value(printerOption);
    options.tokenStorage = tokenStorage;

    HostApp host(std::move(options));
    QObject::connect(&instance, &SingleInstance::raiseRequested, host.window(),
                     &MainWindow::reopen);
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
