/*
 * Fills the plug-in registry with the Linux implementations. The choice made here is the URL
 * opener: a headless program gets a wrapper that consults the environment before it passes a link
 * on to the desktop's opener.
 */
#include "host_plugins.h"

#include "keychain_secret_store.h"
#include "printing_service/cups_printing_service.h"
#include "private_file_secret_store.h"
#include "tray_status_item.h"
#include "xdg_url_opener.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

namespace quorvel {

namespace {

class HeadlessUrlOpener final : public UrlOpener {
public:
    QCoro::Task<bool> open(QUrl url) override {
        // Read at each call; an unset and an empty variable count the same, and false tells the
        // caller that nothing was opened.
        if (QProcessEnvironment::systemEnvironment().value(QStringLiteral("BROWSER")).isEmpty())
            co_return false;
        co_return co_await _xdg.open(std::move(url));
    }

private:
    XdgUrlOpener _xdg;
};

} // namespace

void registerHostPlugins(PluginRegistry& registry, const QString& appId,
                         std::shared_ptr<TrayStatusItem> statusItem, bool headless) {
    registry.add<SecretStore>(std::make_shared<KeychainSecretStore>(appId));
    // The path is worked out now, so the application name must be set before the plug-ins are
    // registered.
    registry.add<TokenFile>(
        std::make_shared<PrivateFileSecretStore>(PrivateFileSecretStore::defaultPath(
            QProcessEnvironment::systemEnvironment(), QCoreApplication::applicationName())));
    registry.add<PrintingService>(std::make_shared<CupsPrintingService>());
    registry.add<StatusItem>(std::move(statusItem));
    if (headless)
        registry.add<UrlOpener>(std::make_shared<HeadlessUrlOpener>());
    else
        registry.add<UrlOpener>(std::make_shared<XdgUrlOpener>());
}

} // namespace quorvel
