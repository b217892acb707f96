#include "main/app_main.h"

#include "auth/secret_store.h"
#include "common/error.h"
#include "common/start_detached.h"
#include "config/environment.h"
#include "platform/status_item.h"
#include "platform/system_events.h"
#include "platform/url_opener.h"
#include "printing/fax_printer.h"
#include "printing/page_stamp.h"
#include "printing/printing_service.h"
#include "ui/fax_menu_bar.h"
#include "ui/quorvel_print_app.h"

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <exception>

namespace quorvel {

namespace {

template <typename Interface>
std::shared_ptr<Interface> plugin(const AppHost& host, const char* name) {
    std::shared_ptr<Interface> found =
        host.plugins ? host.plugins->find<Interface>() : std::shared_ptr<Interface>();
    if (!found)
        throw ConfigurationError(
            QStringLiteral("The host provides no %1 plug-in").arg(QString::fromLatin1(name)));
    return found;
}

} // namespace

AppController::Dependencies hostDependencies(const AppHost& host) {
    AppController::Dependencies d;
    d.secretStore = plugin<SecretStore>(host, "keyring");
    // Optional: a host without one keeps the tokens in the keyring only.
    if (host.plugins) d.tokenFile = host.plugins->find<TokenFile>();
    const auto service = plugin<PrintingService>(host, "printing service");
    // The adapter holds the service by reference; its owner keeps the service alive.
    d.printer = std::shared_ptr<FaxPrinter>(new PrintingPackagePrinter(*service),
                                            [service](FaxPrinter* printer) { delete printer; });
    d.stamper = std::make_shared<PageStamper>(host.stamperPath);
    const auto opener = plugin<UrlOpener>(host, "URL opener");
    d.openUrl = [opener](QUrl url) { return opener->open(std::move(url)); };
    d.useSystemChannel(host.systemChannel);
    return d;
}

QCoro::Task<> appMain(AppHost host) {
    // A missing plug-in fails the task, like every other start-up failure.
    auto dependencies = hostDependencies(host);
    co_await appMain(std::move(host), std::move(dependencies));
}

QCoro::Task<> appMain(AppHost host, AppController::Dependencies dependencies) {
    // Checked before anything is made: without a status item the menu could not start.
    const auto statusItem = plugin<StatusItem>(host, "status item");
    if (!dependencies.clock) dependencies.clock = std::make_shared<SystemClock>();
    const std::shared_ptr<const Clock> clock = dependencies.clock;
    const MethodChannel channel = host.systemChannel;
    const QPointer<QWidget> view(host.view);

    // 1. The controller, owned by the view like everything below.
    const QPointer<AppController> controller =
        new AppController(std::move(dependencies), host.view);

    // 2. The host's events: sleep, wake, locked, unlocked, and activated, which looks at the
    // login item again without holding up the event.
    SystemEvents(channel, controller->systemEventHandlers());

    // 3. The window's content, loading until the controller is ready.
    auto* root = new QuorvelPrintApp(*controller, clock, host.view);
    auto* layout = new QVBoxLayout(host.view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(root);
    root->show();

    // 4. Start-up.
    std::exception_ptr failure;
    try {
        co_await controller->init();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!controller || !view) co_return;
    if (failure) {
        root->showStartupError(messageOf(failure));
        startDetached(SystemEvents::showWindow(channel), QStringLiteral("showing the window"));
        std::rethrow_exception(failure);
    }

    // 5. The tray menu.
    auto* menuBar = new FaxMenuBar(*controller, statusItem, channel, clock, host.view);
    menuBar->start();
}

} // namespace quorvel
