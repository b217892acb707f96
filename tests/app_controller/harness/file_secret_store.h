#pragma once

#include "auth/secret_store.h"
#include "common/atomic_file.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace quorvel::test {

// A SecretStore kept in one JSON file, so that a session survives the process: for the
// harness, whose process a test kills and starts again. Never for real secrets.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(QString path)
        : _path(std::move(path)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override {
        const QJsonObject items = _load();
        if (!items.contains(key)) co_return std::nullopt;
        co_return items.value(key).toString();
    }
    QCoro::Task<> write(QString key, QString value) override {
        QJsonObject items = _load();
        items.insert(key, value);
        co_await writeFileAtomically(_path, QJsonDocument(items).toJson());
    }
    QCoro::Task<> remove(QString key) override {
        QJsonObject items = _load();
        items.remove(key);
        co_await writeFileAtomically(_path, QJsonDocument(items).toJson());
    }

private:
    QJsonObject _load() const {
        QFile file(_path);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    QString _path;
};

} // namespace quorvel::test
