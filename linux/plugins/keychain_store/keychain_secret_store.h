#pragma once

#include "auth/secret_store.h"

namespace quorvel {

// SecretStore in the desktop keyring through the Secret Service (QtKeychain over libsecret).
// Items are readable only while the user's keyring is unlocked and never fall back to a
// plain file. Keyring failures raise SecretStoreError carrying QtKeychain's error code and
// text. A read from a locked keyring raises SecretStoreError (AccessDenied) rather than
// reporting the item missing, as the Secret Service itself does.
class KeychainSecretStore final : public SecretStore {
public:
    // `service` is the application identifier; items are filed under it.
    explicit KeychainSecretStore(QString service);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString _service;
};

} // namespace quorvel
