#pragma once

#include "common/error.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quorvel {

// The secure store itself failed (store unavailable, item not accessible). Passed to the
// caller unchanged; never retried or translated.
class SecretStoreError : public Error {
public:
    SecretStoreError(const QString& message, int code)
        : Error(message)
        , _code(code) {}
    // The store's own error code (for the keychain plug-in, QKeychain::Error).
    int code() const noexcept { return _code; }

private:
    int _code;
};

// A string key-value store for secrets. Event-loop thread only; each call is one store
// operation; failures raise SecretStoreError.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored value, or nullopt when the key is missing.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Creates or replaces.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Removes; a missing key is not an error.
    virtual QCoro::Task<> remove(QString key) = 0;
};

// The secret store an admin may choose for a machine without a desktop keyring: a file only
// the user (and root) can read. Its own interface so that a host can offer it beside the
// keyring; the library uses it only when the settings ask for it.
class TokenFile : public SecretStore {};

} // namespace quorvel
