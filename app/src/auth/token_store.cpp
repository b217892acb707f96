#include "auth/token_store.h"

#include "common/iso_time.h"

namespace quorvel {

namespace {
const auto kClientId = QStringLiteral("client_id");
const auto kAccessToken = QStringLiteral("access_token");
const auto kRefreshToken = QStringLiteral("refresh_token");
const auto kExpiresAt = QStringLiteral("expires_at");
} // namespace

TokenStore::TokenStore(SecretStore& store, QString environmentName)
    : _store(store)
    , _environmentName(std::move(environmentName)) {}

QString TokenStore::key(const QString& item) const {
    return QStringLiteral("quorvel_desktop.") + _environmentName + QLatin1Char('.') + item;
}

QCoro::Task<std::optional<StoredTokens>> TokenStore::tokens() {
    auto access = co_await _store.read(key(kAccessToken));
    if (!access) co_return std::nullopt;
    const auto expiry = co_await _store.read(key(kExpiresAt));
    auto refresh = co_await _store.read(key(kRefreshToken));
    std::optional<Instant> expiresAt;
    if (expiry) expiresAt = parseIsoDate(expiry->toStdString());
    // A missing or unreadable expiry makes the token count as expired.
    co_return StoredTokens{std::move(*access), std::move(refresh), expiresAt.value_or(Instant{})};
}

QCoro::Task<> TokenStore::saveTokens(StoredTokens tokens) {
    co_await _store.write(key(kAccessToken), tokens.accessToken);
    co_await _store.write(key(kExpiresAt), formatIso(tokens.expiresAt));
    if (tokens.refreshToken) co_await _store.write(key(kRefreshToken), *tokens.refreshToken);
}

QCoro::Task<> TokenStore::deleteTokens() {
    co_await _store.remove(key(kAccessToken));
    co_await _store.remove(key(kRefreshToken));
    co_await _store.remove(key(kExpiresAt));
}

QCoro::Task<std::optional<QString>> TokenStore::clientId() {
    co_return co_await _store.read(key(kClientId));
}

QCoro::Task<> TokenStore::saveClientId(QString id) {
    co_await _store.write(key(kClientId), id);
}

QCoro::Task<> TokenStore::deleteClientId() {
    co_await _store.remove(key(kClientId));
}

} // namespace quorvel
