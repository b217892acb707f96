#pragma once

#include "auth/secret_store.h"
#include "keyring_backend.h"

#include <memory>
#include <optional>

namespace quorvel {

// SecretStore in the desktop keyring through QtKeychain: the Secret Service, or KWallet on a
// KDE session where QtKeychain picks it. Items are readable only while the user's keyring is
// unlocked and never fall back to a plain file. Keyring failures raise SecretStoreError
// carrying QtKeychain's error code and text. A read from a locked keyring raises
// SecretStoreError (AccessDenied) rather than reporting the item missing, as the Secret
// Service itself does; KWallet refuses a closed wallet by itself.
class KeychainSecretStore final : public SecretStore {
public:
    // `service` is the application identifier; items are filed under it.
    explicit KeychainSecretStore(QString service);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    // Whether the Secret Service holds the items, so that its lock must be looked at.
    // Asked once, shared by the operations in flight.
    QCoro::Task<bool> _secretServiceInUse();

    QString _service;
    std::shared_ptr<std::optional<KeyringBackend>> _backend;
};

} // namespace quorvel
