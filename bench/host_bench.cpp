// The running application's footprint, next to a bare Qt window as the baseline:
//   host_bench --bare                 a QApplication showing an empty 520 x 720 window
//   host_bench [--idle-polls 200]     the host as quorvel-connect assembles it (window, tray,
//                                     plug-ins, library), with its poll timer sped up
//                                     --speed-up times (1000), so that 200 idle polls take
//                                     seconds instead of hours
// Prints "ready <ms since main>" once the window is up (for the host: the library started),
// then "rss <kB> after <n> polls". Run it in the sandbox (bench/host_bench.sh does), signed in
// with a printer chosen, so that the polls are real ones against the fake service.
#include "app_name.h"
#include "config/environment.h"
#include "host_app.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

using namespace quorvel;

namespace {

QElapsedTimer sinceStart;

long residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

void say(const QString& line) {
    QTextStream(stdout) << line << Qt::endl;
}

// The event loop's timers with every delay divided by `factor`.
class SpedUpTimers final : public Timers {
public:
    explicit SpedUpTimers(int factor)
        : _factor(factor) {}
    std::unique_ptr<ArmedTimer> once(std::chrono::milliseconds delay,
                                     std::function<void()> fire) override {
        return _timers.once(delay / _factor, std::move(fire));
    }
    std::unique_ptr<ArmedTimer> every(std::chrono::milliseconds interval,
                                      std::function<void()> fire) override {
        return _timers.every(std::max(interval / _factor, std::chrono::milliseconds(1)),
                             std::move(fire));
    }

private:
    int _factor;
    QtTimers _timers;
};

} // namespace

int main(int argc, char** argv) {
    sinceStart.start();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QCommandLineParser parser;
    const QCommandLineOption bareOption(QStringLiteral("bare"));
    const QCommandLineOption pollsOption(QStringLiteral("idle-polls"), {}, QStringLiteral("n"),
                                         QStringLiteral("200"));
    const QCommandLineOption speedOption(QStringLiteral("speed-up"), {}, QStringLiteral("n"),
                                         QStringLiteral("1000"));
    const QCommandLineOption printerOption(QStringLiteral("printer"), {}, QStringLiteral("id"));
    parser.addOptions({bareOption, pollsOption, speedOption, printerOption});
    parser.process(app);

    if (parser.isSet(bareOption)) {
        QMainWindow window;
        window.resize(520, 720);
        window.show();
        QTimer::singleShot(0, &app, [] {
            say(QStringLiteral("ready %1").arg(sinceStart.elapsed()));
            say(QStringLiteral("rss %1 after 0 polls").arg(residentKb()));
            QCoreApplication::exit(0);
        });
        return app.exec();
    }

    const int polls = parser.value(pollsOption).toInt();
    HostApp::Options options{
        .appName = appName(),
        .appId = appIdentifier(),
        .environment = AppEnvironment::forProcess(),
        .stamperPath = QDir(QCoreApplication::applicationDirPath())
                           .filePath(QStringLiteral("../linux/runner/quorvel-stamper")),
    };
    if (parser.isSet(printerOption)) options.printerId = parser.value(printerOption);
    options.timers = std::make_shared<SpedUpTimers>(parser.value(speedOption).toInt());
    HostApp host(std::move(options));

    int seen = -1; // the first check is start-up's, not an idle poll
    std::optional<Instant> lastChecked;
    QObject::connect(&host, &HostApp::started, &host, [&](std::optional<QString> error) {
        if (error) {
            say(QStringLiteral("could not start: %1").arg(*error));
            QCoreApplication::exit(1);
            return;
        }
        say(QStringLiteral("ready %1").arg(sinceStart.elapsed()));
        AppController* controller = host.controller();
        QObject::connect(controller, &AppController::changed, &host, [&, controller] {
            if (!controller->signedIn || controller->lastCheckedAt == lastChecked) return;
            lastChecked = controller->lastCheckedAt;
            if (++seen < polls) return;
            say(QStringLiteral("rss %1 after %2 polls").arg(residentKb()).arg(seen));
            QCoreApplication::exit(0);
        });
    });
    QTimer::singleShot(0, &host, [&host] { host.start(); });
    return app.exec();
}
