#include "auth/auth_session.h"

#include "api/errors.h"
#include "auth/auth_errors.h"
#include "auth/loopback_server.h"
#include "auth/pkce.h"

#include <QUrl>

namespace quorvel {

namespace {

const auto kSignIn = QStringLiteral("Sign in to Quorvel");

NetworkError closedError() {
    return NetworkError(QStringLiteral("The connection was closed"));
}

void check(const CancelSignal& cancel) {
    if (cancel.isDone()) throw SignInCancelled();
}

QCoro::Task<> awaitOutcome(OneShot<void> outcome) {
    co_await outcome;
}

} // namespace

AuthSession::AuthSession(std::shared_ptr<OAuthClient> oauth, std::shared_ptr<TokenStore> store,
                         std::chrono::milliseconds signInTimeout,
                         std::shared_ptr<const Clock> clock)
    : _oauth(std::move(oauth))
    , _store(std::move(store))
    , _signInTimeout(signInTimeout)
    , _clock(std::move(clock)) {}

void AuthSession::close() {
    _closed.complete();
}

bool AuthSession::isClosed() const {
    return _closed.isDone();
}

void AuthSession::_ensureOpen() const {
    if (_closed.isDone()) throw closedError();
}

// The operation's result, unless the user cancels (SignInCancelled) or the session is closed
// (NetworkError) first; the operation then goes on unobserved.
template <typename T>
QCoro::Task<T> AuthSession::_race(QCoro::Task<T> operation, CancelSignal cancel) {
    return race(
        race(std::move(operation), std::move(cancel), std::make_exception_ptr(SignInCancelled())),
        _closed, std::make_exception_ptr(closedError()));
}

bool AuthSession::isSigningIn() const {
    return _signingIn.has_value();
}

QCoro::Task<> AuthSession::signIn(OpenUrl openUrl, CancelSignal cancel,
                                  std::function<void(const QUrl&)> onAuthorizeUrl) {
    const auto self = shared_from_this();
    _ensureOpen();
    check(cancel);
    if (_signingIn) {
        // Two sign-ins at once would each register a client and store one's client id with
        // the other's tokens, so the next refresh fails: the second one waits for the first.
        co_await _race(awaitOutcome(*_signingIn), cancel);
        co_return;
    }
    OneShot<void> outcome;
    _signingIn = outcome;
    std::exception_ptr failure;
    try {
        co_await _signIn(std::move(openUrl), std::move(cancel), std::move(onAuthorizeUrl));
    } catch (...) {
        failure = std::current_exception();
    }
    _signingIn.reset();
    if (failure) {
        outcome.fail(failure);
        std::rethrow_exception(failure);
    }
    outcome.complete();
}

QCoro::Task<> AuthSession::_signIn(OpenUrl openUrl, CancelSignal cancel,
                                   std::function<void(const QUrl&)> onAuthorizeUrl) {
    auto clientId = co_await _store->clientId();
    _ensureOpen();
    if (!clientId) {
        const QString registered = co_await _race(_oauth->registerClient(), cancel);
        // A client id that arrives after a cancel is not kept.
        check(cancel);
        _ensureOpen();
        co_await _store->saveClientId(registered);
        _ensureOpen();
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
    if (forgetClient && !isClosed()) {
        try {
            co_await _store->deleteClientId();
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
    const QString verifier = randomUrlSafe();
    const QString state = randomUrlSafe(16);
    const QString redirectUri = server.redirectUri();

    const QUrl url = co_await _race(
        _oauth->authorizeUrl(clientId, s256Challenge(verifier), redirectUri, state), cancel);
    check(cancel);
    _ensureOpen();
    // From here a pasted address may answer in place of the browser.
    _awaitedRedirect = AwaitedRedirect{&server, redirectUri, state};
    struct Forget {
        std::optional<AwaitedRedirect>& awaited;
        ~Forget() { awaited.reset(); }
    } const forget{_awaitedRedirect};
    if (onAuthorizeUrl) onAuthorizeUrl(url);
    if (!co_await _race(openUrl(url), cancel))
        throw SignInRequired(QStringLiteral("Could not open the browser to sign in"));
    _ensureOpen();

    const CallbackResult callback = co_await _race(server.wait(_signInTimeout), cancel);
    _ensureOpen();
    // The state is checked before anything else the redirect says: a forged redirect must
    // not be able to make us delete the client id or show its text.
    if (callback.state != state)
        throw SignInRequired(QStringLiteral("Sign-in failed: state mismatch"));
    if (callback.error == u"invalid_client" || callback.error == u"unauthorized_client") {
        co_await _store->deleteClientId();
        throw SignInRequired(
            QStringLiteral("Sign-in failed (%1). Try again.").arg(*callback.error));
    }
    if (callback.error == u"access_denied")
        throw SignInRequired(QStringLiteral("Sign-in was declined in the browser."));
    if (callback.error || !callback.code) {
        throw SignInRequired(callback.errorDescription.value_or(
            callback.error.value_or(QStringLiteral("Sign-in did not finish."))));
    }

    const TokenResponse tokens = co_await _race(
        _oauth->exchangeCode(clientId, *callback.code, verifier, redirectUri), cancel);
    check(cancel);
    _ensureOpen();
    co_await _save(tokens, std::nullopt);
    if (cancel.isDone() || isClosed()) {
        // Cancelled or closed while the tokens were being written: leave no session behind.
        co_await _store->deleteTokens();
        if (isClosed()) throw closedError();
        throw SignInCancelled();
    }
}

void AuthSession::acceptRedirect(const QString& address) {
    const auto refuse = [](const QString& why) { throw RedirectRefused(why); };
    if (isClosed() || !_awaitedRedirect)
        refuse(QStringLiteral("No sign-in is waiting for the browser's answer."));
    const AwaitedRedirect& awaited = *_awaitedRedirect;
    const auto already = QStringLiteral("This sign-in has already received the browser's answer.");
    if (awaited.server->hasAccepted()) refuse(already);
    const QUrl url(address.trimmed());
    if (!url.isValid() ||
        url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment) != QUrl(awaited.redirectUri))
        refuse(QStringLiteral("That is not the address this sign-in sends the browser back to; "
                              "it begins with %1")
                   .arg(awaited.redirectUri));
    const CallbackResult result = parseCallbackQuery(url.query(QUrl::FullyEncoded).toUtf8());
    // A human may paste an old address, or part of one: that must not end the sign-in.
    if (result.state != awaited.state)
        refuse(QStringLiteral("That address is from another sign-in (state mismatch). Paste the "
                              "address that this sign-in's link sent the browser back to."));
    if (!result.code && !result.error)
        refuse(QStringLiteral("That address carries no sign-in code. Paste the whole address."));
    if (!awaited.server->deliver(result)) refuse(already);
}

QCoro::Task<QString> AuthSession::accessToken() {
    const auto self = shared_from_this();
    _ensureOpen();
    const auto tokens = co_await _store->tokens();
    _ensureOpen();
    if (!tokens) throw SignInRequired(kSignIn);
    if (tokens->isExpired(_clock->now())) co_return co_await forceRefresh();
    co_return QString(tokens->accessToken);
}

QCoro::Task<QString> AuthSession::forceRefresh() {
    const auto self = shared_from_this();
    _ensureOpen();
    if (_refreshing) {
        const OneShot<QString> running = *_refreshing;
        co_return co_await running;
    }
    OneShot<QString> refreshing;
    _refreshing = refreshing;
    try {
        refreshing.complete(co_await _refresh());
    } catch (...) {
        refreshing.fail(std::current_exception());
    }
    _refreshing.reset();
    co_return co_await refreshing;
}

QCoro::Task<QString> AuthSession::_refresh() {
    const auto self = shared_from_this();
    const auto tokens = co_await _store->tokens();
    _ensureOpen();
    const auto clientId = co_await _store->clientId();
    _ensureOpen();
    if (!tokens || !tokens->refreshToken || !clientId) throw SignInRequired(kSignIn);

    TokenResponse response;
    std::optional<bool> refused; // set when the server ended the session; true: client too
    try {
        response = co_await _oauth->refresh(*clientId, *tokens->refreshToken);
    } catch (const OAuthException& e) {
        if (!e.needsSignIn()) throw;
        refused = e.error() == u"invalid_client";
    }
    // A closed session stores nothing: its tokens may already have been deleted, or belong to
    // an account signed in since.
    _ensureOpen();
    if (refused) {
        co_await _store->deleteTokens();
        _ensureOpen();
        if (*refused) co_await _store->deleteClientId();
        throw SignInRequired(QStringLiteral("Your Quorvel sign-in expired. Sign in again."));
    }
    co_await _save(response, tokens->refreshToken);
    _ensureOpen();
    co_return QString(response.accessToken);
}

QCoro::Task<> AuthSession::_save(TokenResponse response, std::optional<QString> previousRefresh) {
    StoredTokens tokens;
    tokens.accessToken = response.accessToken;
    tokens.refreshToken = response.refreshToken ? response.refreshToken : previousRefresh;
    // expiresIn is clamped to about a century, so this cannot overflow.
    tokens.expiresAt = _clock->now() + std::chrono::seconds(response.expiresIn);
    return _store->saveTokens(std::move(tokens));
}

QCoro::Task<bool> AuthSession::hasSession() {
    const auto self = shared_from_this();
    _ensureOpen();
    co_return (co_await _store->tokens()).has_value();
}

QCoro::Task<std::optional<QString>> AuthSession::userId() {
    const auto self = shared_from_this();
    _ensureOpen();
    const auto tokens = co_await _store->tokens();
    if (!tokens) co_return std::nullopt;
    co_return jwtSubject(tokens->accessToken);
}

QCoro::Task<> AuthSession::signOut() {
    const auto self = shared_from_this();
    _ensureOpen();
    co_await _store->deleteTokens();
}

} // namespace quorvel
