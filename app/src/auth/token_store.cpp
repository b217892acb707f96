/*
 * Keeps the client id and tokens in the secret store, one entry per item, and runs the operations
 * one after another. An operation first takes a shared pointer to this object, then awaits its
 * turn, then does its reads or writes. The turns form a chain through _lastEnded: a call waits on
 * the outcome its predecessor left there and leaves its own for the next.
 */
#include "auth/token_store.h"

#include "common/iso_time.h"

namespace quorvel {

namespace {
const auto kClientId = QStringLiteral("client_id");
const auto kAccessToken = QStringLiteral("access_token");
const auto kRefreshToken = QStringLiteral("refresh_token");
const auto kExpiresAt = QStringLiteral("expires_at");
} // namespace

// Completing in the destructor passes the turn on even when a store call throws, so one failure
// cannot block the queue.
struct TokenStore::Turn {
    OneShot<void> ended;
    ~Turn() { ended.complete(); }
};

TokenStore::TokenStore(std::shared_ptr<SecretStore> store, QString environmentName)
    : _store(std::move(store))
    , _environmentName(std::move(environmentName)) {
    // The first operation has no predecessor, so it must find an outcome already set.
    _lastEnded.complete();
}

QString TokenStore::key(const QString& item) const {
    return QStringLiteral("quorvel_desktop.") + _environmentName + QLatin1Char('.') + item;
}

QCoro::Task<std::unique_ptr<TokenStore::Turn>> TokenStore::_waitTurn() {
    // Runs up to its first wait when called, so turns are taken in call order.
    auto turn = std::make_unique<Turn>();
    // The swap comes before the wait: with A running, B waits on A's outcome, and C, called next,
    // on B's.
    const OneShot<void> before = std::exchange(_lastEnded, turn->ended);
    co_await before;
    co_return std::move(turn);
}

QCoro::Task<std::optional<StoredTokens>> TokenStore::tokens() {
    const auto self = shared_from_this();
    const auto turn = co_await _waitTurn();
    auto access = co_await _store->read(key(kAccessToken));
    if (!access) co_return std::nullopt;
    const auto expiry = co_await _store->read(key(kExpiresAt));
    auto refresh = co_await _store->read(key(kRefreshToken));
    std::optional<Instant> expiresAt;
    if (expiry) expiresAt = parseIsoDate(expiry->toStdString());
    // A missing or unreadable expiry makes the token count as expired.
    co_return StoredTokens{std::move(*access), std::move(refresh), expiresAt.value_or(Instant{})};
}

QCoro::Task<> TokenStore::saveTokens(StoredTokens tokens) {
    const auto self = shared_from_this();
    const auto turn = co_await _waitTurn();
    co_await _store->write(key(kAccessToken), tokens.accessToken);
    co_await _store->write(key(kExpiresAt), formatIso(tokens.expiresAt));
    // Without a new refresh token the stored one stays.
    if (tokens.refreshToken) co_await _store->write(key(kRefreshToken), *tokens.refreshToken);
}

QCoro::Task<> TokenStore::deleteTokens() {
    const auto self = shared_from_this();
    const auto turn = co_await _waitTurn();
    // The access token goes first: if a later removal throws, tokens() already returns nullopt.
    co_await _store->remove(key(kAccessToken));
    co_await _store->remove(key(kRefreshToken));
    co_await _store->remove(key(kExpiresAt));
}

QCoro::Task<std::optional<QString>> TokenStore::clientId() {
    const auto self = shared_from_this();
    const auto turn = co_await _waitTurn();
    co_return co_await _store->read(key(kClientId));
}

QCoro::Task<> TokenStore::saveClientId(QString id) {
    const auto self = shared_from_this();
    const auto turn = co_await _waitTurn();
    co_await _store->write(key(kClientId), id);
}

QCoro::Task<> TokenStore::deleteClientId() {
    const auto self = shared_from_this();
    const auto turn = co_await _waitTurn();
    co_await _store->remove(key(kClientId));
}

} // namespace quorvel
