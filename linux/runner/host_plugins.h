#pragma once

#include "engine/plugin_registry.h"

#include <QString>

#include <memory>

namespace quorvel {

class TrayStatusItem;

// Registers the host's plug-ins, each under the interface the library declares for it, in
// this order: the keyring (SecretStore, items filed under `appId`), the token file the settings
// may choose instead (TokenFile, in the user's state folder under the application's name), CUPS
// (PrintingService), `statusItem` (StatusItem) and the desktop's browser launcher (UrlOpener).
// A `headless` program has no browser to show: it opens none unless $BROWSER names one, so that
// the sign-in page's link is written out instead of going to a text browser nobody sees.
void registerHostPlugins(PluginRegistry& registry, const QString& appId,
                         std::shared_ptr<TrayStatusItem> statusItem, bool headless = false);

} // namespace quorvel
