#pragma once

#include "auth/lifetime.h"
#include "auth/oauth_client.h"
#include "auth/one_shot.h"
#include "auth/token_store.h"
#include "common/clock.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvel {

class LoopbackServer;

// Asks the desktop to open a URL in the default browser; yields whether that worked.
using OpenUrl = std::function<QCoro::Task<bool>(QUrl)>;
// Completed (complete()) by whoever lets the user cancel a sign-in.
using CancelSignal = OneShot<void>;

// The sign-in state of the application: interactive sign-in through the browser, a valid
// access token for the inbox client, refresh, sign-out. Keeps tokens only in the token
// store; in memory only the refresh in flight. Event-loop thread only; the OAuth client,
// token store and clock must outlive it. Operations still waiting when it is destroyed fail
// with NetworkError.
//
// Errors: SignInRequired (message for the user), SignInCancelled, OAuthException from a
// refresh the server failed without ending the session, and the transient kinds
// (TimeoutError, NetworkError, MalformedDataError, SecretStoreError).
class AuthSession {
public:
    AuthSession(OAuthClient& oauth, TokenStore& store, std::chrono::milliseconds signInTimeout,
                const Clock& clock);

    // Runs the whole sign-in; completes once the tokens are stored.
    QCoro::Task<> signIn(OpenUrl openUrl, CancelSignal cancel,
                         std::function<void(const QUrl&)> onAuthorizeUrl);

    // A valid access token, refreshed first when it expires within a minute.
    QCoro::Task<QString> accessToken();
    // A new access token. Single-flight: overlapping callers share one refresh.
    QCoro::Task<QString> forceRefresh();

    // Whether an access token is stored, whatever its expiry.
    QCoro::Task<bool> hasSession();
    // The "sub" of the stored access token, if it is a readable JWT.
    QCoro::Task<std::optional<QString>> userId();
    // Deletes the tokens; the client id stays so the next sign-in skips registration.
    QCoro::Task<> signOut();

private:
    QCoro::Task<> _signInSteps(LoopbackServer& server, QString clientId, OpenUrl openUrl,
                               CancelSignal cancel,
                               std::function<void(const QUrl&)> onAuthorizeUrl);
    QCoro::Task<QString> _refresh();
    QCoro::Task<> _save(TokenResponse response, std::optional<QString> previousRefresh);

    OAuthClient& _oauth;
    TokenStore& _store;
    std::chrono::milliseconds _signInTimeout;
    const Clock& _clock;
    std::optional<OneShot<QString>> _refreshing;
    Lifetime _lifetime;
};

} // namespace quorvel
