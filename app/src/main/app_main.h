#pragma once

#include "app_controller/app_controller.h"
#include "engine/method_channel.h"
#include "engine/plugin_registry.h"

#include <QCoroTask>
#include <QString>

class QWidget;

namespace quorvel {

// What the host hands the library when it starts it.
struct AppHost {
    // The library's end of the system channel.
    MethodChannel systemChannel;
    // The host's plug-ins, each under the interface the library declares for it: SecretStore,
    // PrintingService, StatusItem and UrlOpener. Read while appMain starts; the plug-ins are
    // shared from then on.
    const PluginRegistry* plugins = nullptr;
    // The window's content area, empty. The library lays its window content into it and makes
    // everything it creates a child of it, so that all of it lives as long as the view.
    QWidget* view = nullptr;
    // The stamping helper program, installed next to the host.
    QString stamperPath;
};

// The controller's services as the host provides them: keyring (and the token file, when the
// host has one), printing service, status item and browser from the plug-ins; the stamper; window,
// notification and login item over the system channel. Throws ConfigurationError when a plug-in is
// missing.
AppController::Dependencies hostDependencies(const AppHost& host);

// The library's entry, run once by the host on its event loop, in this order:
//   1. the one AppController (made from `dependencies`);
//   2. the host's system events wired to it: sleep, wake, locked, unlocked, and activated,
//      which starts a new look at the login item without waiting for it;
//   3. the window's content shown in the view, in its loading state until the controller is
//      ready;
//   4. the controller's start-up (init);
//   5. the tray menu on the status item plug-in, started.
// Completes once the tray menu is up. When start-up fails, the window says so and comes
// forward, there is no tray menu, and the task ends with start-up's error.
QCoro::Task<> appMain(AppHost host, AppController::Dependencies dependencies);

// The same with the host's own services (hostDependencies).
QCoro::Task<> appMain(AppHost host);

} // namespace quorvel
