#pragma once

#include "auth/secret_store.h"

#include <QMap>
#include <QStringList>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvel::test {

// In-memory SecretStore. Records every operation; can be told to fail every operation from
// a given one on, or to let operations take a while (each its own time, so they can finish
// in another order than they started, as a real keyring's may).
class FakeSecretStore final : public SecretStore {
public:
    QMap<QString, QString> items;
    // "read <key>", "write <key>", "remove <key>" in call order.
    QStringList log;
    // When set, every operation raises SecretStoreError with this code.
    std::optional<int> failWith;
    // Called with the log line before each operation takes effect.
    std::function<void(const QString&)> beforeOperation;
    // How long the operation of a log line takes before it takes effect; none by default.
    std::function<std::chrono::milliseconds(const QString&)> delayOf;

    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await _note(QStringLiteral("read ") + key);
        if (!items.contains(key)) co_return std::nullopt;
        co_return items.value(key);
    }
    QCoro::Task<> write(QString key, QString value) override {
        co_await _note(QStringLiteral("write ") + key);
        items.insert(key, value);
        co_return;
    }
    QCoro::Task<> remove(QString key) override {
        co_await _note(QStringLiteral("remove ") + key);
        items.remove(key);
    }

private:
    QCoro::Task<> _note(QString line) {
        log << line;
        if (beforeOperation) beforeOperation(line);
        if (failWith)
            throw SecretStoreError(QStringLiteral("The keyring is not available"), *failWith);
        if (delayOf) {
            const auto delay = delayOf(line);
            if (delay.count() > 0) co_await QCoro::sleepFor(delay);
        }
    }
};

} // namespace quorvel::test
