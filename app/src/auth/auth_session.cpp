#include "auth/auth_session.h"

#include "api/errors.h"
#include "auth/auth_errors.h"
#include "auth/lifetime.h"
#include "auth/loopback_server.h"
#include "auth/pkce.h"

namespace quorvel {

namespace {

const auto kSignIn = QStringLiteral("Sign in to Quorvel");

template <typename T> QCoro::Task<> settle(QCoro::Task<T> operation, OneShot<T> outcome) {
    try {
        outcome.complete(co_await std::move(operation));
    } catch (...) {
        outcome.fail(std::current_exception());
    }
}

// The operation's result, unless the user cancels first: then SignInCancelled at once, and
// the operation goes on unobserved (its result or failure is dropped).
template <typename T> QCoro::Task<T> race(QCoro::Task<T> operation, CancelSignal cancel) {
    OneShot<T> outcome;
    cancel.onDone(
        [outcome]() mutable { outcome.fail(std::make_exception_ptr(SignInCancelled())); });
    auto running = settle(std::move(operation), outcome);
    co_return co_await outcome;
}

void check(const CancelSignal& cancel) {
    if (cancel.isDone()) throw SignInCancelled();
}

} // namespace

AuthSession::AuthSession(OAuthClient& oauth, TokenStore& store,
                         std::chrono::milliseconds signInTimeout, const Clock& clock)
    : _oauth(oauth)
    , _store(store)
    , _signInTimeout(signInTimeout)
    , _clock(clock) {}

QCoro::Task<> AuthSession::signIn(OpenUrl openUrl, CancelSignal cancel,
                                  std::function<void(const QUrl&)> onAuthorizeUrl) {
    const auto alive = _lifetime.token();
    check(cancel);
    auto clientId = co_await _store.clientId();
    Lifetime::ensure(alive);
    if (!clientId) {
        const QString registered = co_await race(_oauth.registerClient(), cancel);
        // A client id that arrives after a cancel is not kept.
        check(cancel);
        Lifetime::ensure(alive);
        co_await _store.saveClientId(registered);
        Lifetime::ensure(alive);
        clientId = registered;
    }
    check(cancel);

    const auto server = LoopbackServer::start();
    std::exception_ptr failure;
    try {
        co_await _signInSteps(*server, *clientId, std::move(openUrl), cancel,
                              std::move(onAuthorizeUrl));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        server->close();
        co_return;
    }

    // Protocol failures and time limits become the user's message; everything else (our own
    // SignInRequired, SignInCancelled, network, malformed data, keyring) passes unchanged.
    std::exception_ptr outcome = failure;
    bool forgetClient = false;
    try {
        std::rethrow_exception(failure);
    } catch (const OAuthException& e) {
        forgetClient = e.error() == u"invalid_client";
        outcome = std::make_exception_ptr(
            SignInRequired(QStringLiteral("Sign-in failed: ") + e.message()));
    } catch (const TimeoutError&) {
        // A client that never completes a sign-in may be stale: register afresh next time.
        forgetClient = true;
        outcome = std::make_exception_ptr(
            SignInRequired(QStringLiteral("Sign-in timed out. Try again.")));
    } catch (...) {
    }
    if (forgetClient && *alive) {
        try {
            co_await _store.deleteClientId();
        } catch (...) {
            // The sign-in's own failure is what the user needs to see.
        }
    }
    server->close();
    std::rethrow_exception(outcome);
}

QCoro::Task<> AuthSession::_signInSteps(LoopbackServer& server, QString clientId, OpenUrl openUrl,
                                        CancelSignal cancel,
                                        std::function<void(const QUrl&)> onAuthorizeUrl) {
    const auto alive = _lifetime.token();
    const QString verifier = randomUrlSafe();
    const QString state = randomUrlSafe(16);
    const QString redirectUri = server.redirectUri();

    const QUrl url = co_await race(
        _oauth.authorizeUrl(clientId, s256Challenge(verifier), redirectUri, state), cancel);
    check(cancel);
    Lifetime::ensure(alive);
    if (onAuthorizeUrl) onAuthorizeUrl(url);
    if (!co_await race(openUrl(url), cancel))
        throw SignInRequired(QStringLiteral("Could not open the browser to sign in"));
    Lifetime::ensure(alive);

    const CallbackResult callback = co_await race(server.wait(_signInTimeout), cancel);
    Lifetime::ensure(alive);
    // The state is checked before anything else the redirect says: a forged redirect must
    // not be able to make us delete the client id or show its text.
    if (callback.state != state)
        throw SignInRequired(QStringLiteral("Sign-in failed: state mismatch"));
    if (callback.error == u"invalid_client" || callback.error == u"unauthorized_client") {
        co_await _store.deleteClientId();
        throw SignInRequired(
            QStringLiteral("Sign-in failed (%1). Try again.").arg(*callback.error));
    }
    if (callback.error == u"access_denied")
        throw SignInRequired(QStringLiteral("Sign-in was declined in the browser."));
    if (callback.error || !callback.code) {
        throw SignInRequired(callback.errorDescription.value_or(
            callback.error.value_or(QStringLiteral("Sign-in did not finish."))));
    }

    const TokenResponse tokens =
        co_await race(_oauth.exchangeCode(clientId, *callback.code, verifier, redirectUri), cancel);
    check(cancel);
    Lifetime::ensure(alive);
    co_await _save(tokens, std::nullopt);
    Lifetime::ensure(alive);
    if (cancel.isDone()) {
        // Cancelled while the tokens were being written: leave no session behind.
        co_await _store.deleteTokens();
        throw SignInCancelled();
    }
}

QCoro::Task<QString> AuthSession::accessToken() {
    const auto alive = _lifetime.token();
    const auto tokens = co_await _store.tokens();
    Lifetime::ensure(alive);
    if (!tokens) throw SignInRequired(kSignIn);
    if (tokens->isExpired(_clock.now())) co_return co_await forceRefresh();
    co_return QString(tokens->accessToken);
}

QCoro::Task<QString> AuthSession::forceRefresh() {
    if (_refreshing) {
        const OneShot<QString> running = *_refreshing;
        co_return co_await running;
    }
    const auto alive = _lifetime.token();
    OneShot<QString> refreshing;
    _refreshing = refreshing;
    try {
        refreshing.complete(co_await _refresh());
    } catch (...) {
        refreshing.fail(std::current_exception());
    }
    if (*alive) _refreshing.reset();
    co_return co_await refreshing;
}

QCoro::Task<QString> AuthSession::_refresh() {
    const auto alive = _lifetime.token();
    const auto tokens = co_await _store.tokens();
    Lifetime::ensure(alive);
    const auto clientId = co_await _store.clientId();
    Lifetime::ensure(alive);
    if (!tokens || !tokens->refreshToken || !clientId) throw SignInRequired(kSignIn);

    TokenResponse response;
    std::optional<bool> refused; // set when the server ended the session; true: client too
    try {
        response = co_await _oauth.refresh(*clientId, *tokens->refreshToken);
    } catch (const OAuthException& e) {
        if (!e.needsSignIn()) throw;
        refused = e.error() == u"invalid_client";
    }
    Lifetime::ensure(alive);
    if (refused) {
        co_await _store.deleteTokens();
        Lifetime::ensure(alive);
        if (*refused) co_await _store.deleteClientId();
        throw SignInRequired(QStringLiteral("Your Quorvel sign-in expired. Sign in again."));
    }
    co_await _save(response, tokens->refreshToken);
    co_return QString(response.accessToken);
}

QCoro::Task<> AuthSession::_save(TokenResponse response, std::optional<QString> previousRefresh) {
    StoredTokens tokens;
    tokens.accessToken = response.accessToken;
    tokens.refreshToken = response.refreshToken ? response.refreshToken : previousRefresh;
    // expiresIn is clamped to about a century, so this cannot overflow.
    tokens.expiresAt = _clock.now() + std::chrono::seconds(response.expiresIn);
    co_await _store.saveTokens(tokens);
}

QCoro::Task<bool> AuthSession::hasSession() {
    co_return (co_await _store.tokens()).has_value();
}

QCoro::Task<std::optional<QString>> AuthSession::userId() {
    const auto tokens = co_await _store.tokens();
    if (!tokens) co_return std::nullopt;
    co_return jwtSubject(tokens->accessToken);
}

QCoro::Task<> AuthSession::signOut() {
    co_await _store.deleteTokens();
}

} // namespace quorvel
