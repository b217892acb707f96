#pragma once

#include "auth/one_shot.h"
#include "auth/secret_store.h"

#include <QProcessEnvironment>
#include <QString>

#include <map>
#include <memory>

namespace quorvel {

// The secrets in one JSON file (an object of strings) that only its user can read: the file
// is 0600 from its creation, in a folder set to 0700, whatever the umask. Every write replaces
// the whole file atomically (a crash leaves the old or the new file, never a mix); the file
// work runs off the event loop. A file that cannot be read as the store's raises
// SecretStoreError and is left as it is: nothing is written over it. No message ever holds
// a stored value. Operations run one at a time in call order. Event-loop thread only.
class PrivateFileSecretStore final : public TokenFile {
public:
    enum ErrorCode { unreadable = 1, damaged = 2, unwritable = 3 };

    explicit PrivateFileSecretStore(QString path);

    // "$XDG_STATE_HOME/<appFolder>/tokens.json"; ~/.local/state when XDG_STATE_HOME is unset
    // or not absolute.
    static QString defaultPath(const QProcessEnvironment& environment, const QString& appFolder);

    const QString& path() const { return _path; }

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    using Items = std::map<QString, QString>;
    struct Turn;
    QCoro::Task<std::unique_ptr<Turn>> _waitTurn();
    QCoro::Task<Items> _load() const;
    QCoro::Task<> _save(Items items) const;

    QString _path;
    OneShot<void> _lastEnded;
};

} // namespace quorvel
