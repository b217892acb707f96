#pragma once

#include "auth/oauth_client.h"
#include "auth/one_shot.h"
#include "auth/token_store.h"
#include "common/clock.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

class LoopbackServer;

// Asks the desktop to open a URL in the default browser; yields whether that worked.
using OpenUrl = std::function<QCoro::Task<bool>(QUrl)>;
// Completed (complete()) by whoever lets the user cancel a sign-in.
using CancelSignal = OneShot<void>;

// The sign-in state of the application: interactive sign-in through the browser, a valid
// access token for the inbox client, refresh, sign-out. Keeps tokens only in the token
// store; in memory only the refresh in flight. Event-loop thread only.
//
// Owned by std::shared_ptr: a running call holds the session, and so its OAuth client, token
// store and clock, until it ends. Once closed (its connection closed), it is gone for its
// callers: a sign-in still waiting ends at once, running calls end after their current step,
// later calls at once, all with NetworkError; from then on it writes nothing to the token
// store, so a refresh that answers late cannot bring tokens back.
//
// Errors: SignInRequired (message for the user), SignInCancelled, OAuthException from a
// refresh the server failed without ending the session, and the transient kinds
// (TimeoutError, NetworkError, MalformedDataError, SecretStoreError).
class AuthSession : public std::enable_shared_from_this<AuthSession> {
public:
    AuthSession(std::shared_ptr<OAuthClient> oauth, std::shared_ptr<TokenStore> store,
                std::chrono::milliseconds signInTimeout, std::shared_ptr<const Clock> clock);

    // Runs the whole sign-in; completes once the tokens are stored. Single flight: a call made
    // while a sign-in runs starts none of its own (no registration, no browser) and ends with
    // the running one's outcome, or with SignInCancelled as soon as its own `cancel` completes.
    QCoro::Task<> signIn(OpenUrl openUrl, CancelSignal cancel,
                         std::function<void(const QUrl&)> onAuthorizeUrl);
    // Whether a sign-in is running.
    bool isSigningIn() const;

    // The address the browser was sent back to, pasted by the user whose browser runs where
    // the loopback listener cannot be reached. Taken for the sign-in running exactly as if the
    // browser had reached the listener: whichever of the two comes first counts, and the
    // outcome (checks, the one code exchange, errors) is signIn's. Raises RedirectRefused, and
    // the sign-in goes on waiting, when no sign-in waits for its redirect or it has one
    // already, or when the address is not this sign-in's answer: another address, a state
    // other than this sign-in's, or neither a code nor an error. Never puts the address in
    // its messages.
    void acceptRedirect(const QString& address);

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

    // See the class comment. Idempotent.
    void close();
    bool isClosed() const;

private:
    QCoro::Task<> _signIn(OpenUrl openUrl, CancelSignal cancel,
                          std::function<void(const QUrl&)> onAuthorizeUrl);
    QCoro::Task<> _signInSteps(LoopbackServer& server, QString clientId, OpenUrl openUrl,
                               CancelSignal cancel,
                               std::function<void(const QUrl&)> onAuthorizeUrl);
    template <typename T> QCoro::Task<T> _race(QCoro::Task<T> operation, CancelSignal cancel);
    QCoro::Task<QString> _refresh();
    QCoro::Task<> _save(TokenResponse response, std::optional<QString> previousRefresh);
    // Raises NetworkError once closed.
    void _ensureOpen() const;

    std::shared_ptr<OAuthClient> _oauth;
    std::shared_ptr<TokenStore> _store;
    std::chrono::milliseconds _signInTimeout;
    std::shared_ptr<const Clock> _clock;
    std::optional<OneShot<QString>> _refreshing;
    // The outcome of the sign-in running, if one is.
    std::optional<OneShot<void>> _signingIn;
    // The sign-in's redirect, while its link is out and nothing was accepted yet.
    struct AwaitedRedirect {
        LoopbackServer* server; // lives as long as the sign-in's steps
        QString redirectUri;
        QString state;
    };
    std::optional<AwaitedRedirect> _awaitedRedirect;
    OneShot<void> _closed;
};

} // namespace quorvel
