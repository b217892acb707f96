#pragma once

#include "auth/secret_store.h"

#include <memory>
#include <utility>

namespace quorvel {

// The secret store the settings chose, behind one SecretStore: the keyring until choose() names
// another. Chosen at start-up, before any operation, so that no operation spans two stores.
// Event-loop thread only.
class ChosenSecretStore final : public SecretStore {
public:
    explicit ChosenSecretStore(std::shared_ptr<SecretStore> store)
        : _store(std::move(store)) {}

    void choose(std::shared_ptr<SecretStore> store) { _store = std::move(store); }
    const std::shared_ptr<SecretStore>& chosen() const { return _store; }

    QCoro::Task<std::optional<QString>> read(QString key) override { return _store->read(key); }
    QCoro::Task<> write(QString key, QString value) override {
        return _store->write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override { return _store->remove(std::move(key)); }

private:
    std::shared_ptr<SecretStore> _store;
};

} // namespace quorvel
