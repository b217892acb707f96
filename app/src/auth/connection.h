#pragma once

#include "api/http_transport.h"
#include "api/user_agent_client.h"
#include "auth/auth_session.h"
#include "auth/token_store.h"
#include "common/clock.h"
#include "config/environment.h"
#include "config/user_agent.h"

#include <functional>
#include <memory>

namespace quorvel {

// One HTTP client together with the sign-in session that uses it: the controller opens one
// per printing session and closes it when that session ends.
//
// Ownership, for everything that talks to the service: each part (HTTP client, OAuth
// client, session, token store) is held by std::shared_ptr, and every call in flight holds
// what it uses until it ends, so nothing is freed under a call waiting on the network or
// the keyring. Ending a connection is close(), never just dropping it: the calls still
// running, and any made later, then fail with NetworkError instead of acting for a session
// that is over.
struct Connection {
    using NewHttpClient = std::function<std::shared_ptr<HttpTransport>()>;

    std::shared_ptr<UserAgentClient> http;
    std::shared_ptr<AuthSession> session;

    // Builds, in this order: a plain HTTP client from `newHttpClient`; a UserAgentClient over
    // it with `userAgent`; an OAuthClient for `environment` with 30 seconds per request; an
    // AuthSession over that with `tokenStore`, 600 seconds for the browser's redirect and
    // `clock`.
    static Connection open(const NewHttpClient& newHttpClient,
                           std::shared_ptr<TokenStore> tokenStore,
                           const AppEnvironment& environment, std::shared_ptr<const Clock> clock,
                           QString userAgent = desktopUserAgent());

    // Closes the HTTP client and the session: requests still running fail with NetworkError,
    // a sign-in still waiting for the browser ends with NetworkError, and the session writes
    // nothing more to the token store. Idempotent.
    void close() const;
};

} // namespace quorvel
