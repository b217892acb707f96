#pragma once

#include "auth/secret_store.h"

#include <QMap>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorvel::test {

// In-memory SecretStore. Records every operation; can be told to fail every operation from
// a given one on, or to hold operations until released (to interleave with other steps).
class FakeSecretStore final : public SecretStore {
public:
    QMap<QString, QString> items;
    // "read <key>", "write <key>", "remove <key>" in call order.
    QStringList log;
    // When set, every operation raises SecretStoreError with this code.
    std::optional<int> failWith;
    // Called with the log line before each operation takes effect.
    std::function<void(const QString&)> beforeOperation;

    QCoro::Task<std::optional<QString>> read(QString key) override {
        _note(QStringLiteral("read ") + key);
        if (!items.contains(key)) co_return std::nullopt;
        co_return items.value(key);
    }
    QCoro::Task<> write(QString key, QString value) override {
        _note(QStringLiteral("write ") + key);
        items.insert(key, value);
        co_return;
    }
    QCoro::Task<> remove(QString key) override {
        _note(QStringLiteral("remove ") + key);
        items.remove(key);
        co_return;
    }

private:
    void _note(const QString& line) {
        log << line;
        if (beforeOperation) beforeOperation(line);
        if (failWith)
            throw SecretStoreError(QStringLiteral("The keyring is not available"), *failWith);
    }
};

} // namespace quorvel::test
