#pragma once

#include "auth/one_shot.h"
#include "auth/secret_store.h"
#include "common/clock.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace quorvel {

// The sign-in tokens as stored.
struct StoredTokens {
    QString accessToken;
    std::optional<QString> refreshToken;
    Instant expiresAt;

    // Counts as expired from one minute before the stated expiry, so a token is never used
    // in its last seconds.
    bool isExpired(Instant now) const { return now >= expiresAt - std::chrono::seconds(60); }

    friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

// The sign-in state that survives restarts: the registered client id and the tokens, kept
// only in the secret store (nothing cached, nothing in files). Store errors pass unchanged;
// there is no transaction across items, but operations run one at a time in the order they
// were called, so a save and a delete never interleave their steps: after a sign-out's
// delete, no token of a refresh that was saving meanwhile is left. Owned by std::shared_ptr
// (a running operation holds it). Event-loop thread only.
class TokenStore : public std::enable_shared_from_this<TokenStore> {
public:
    // `environmentName` is part of every key: "quorvel_desktop.<env>.<item>".
    TokenStore(std::shared_ptr<SecretStore> store, QString environmentName);

    QCoro::Task<std::optional<StoredTokens>> tokens();
    QCoro::Task<> saveTokens(StoredTokens tokens);
    QCoro::Task<> deleteTokens();

    QCoro::Task<std::optional<QString>> clientId();
    QCoro::Task<> saveClientId(QString id);
    QCoro::Task<> deleteClientId();

    // The key of an item, e.g. "quorvel_desktop.prod.client_id".
    QString key(const QString& item) const;

private:
    struct Turn;
    // Waits until every operation called before has ended; the next one goes once the
    // returned turn is dropped.
    QCoro::Task<std::unique_ptr<Turn>> _waitTurn();

    std::shared_ptr<SecretStore> _store;
    QString _environmentName;
    OneShot<void> _lastEnded; // of the latest operation called
};

} // namespace quorvel
