/*
 * Wires one HTTP client into a sign-in session and shuts both down again; the Connection and the
 * OAuth client share that same client object, so closing it reaches the sign-in requests too.
 */
#include "auth/connection.h"

#include "auth/oauth_client.h"

namespace quorvel {

Connection Connection::open(const NewHttpClient& newHttpClient,
                            std::shared_ptr<TokenStore> tokenStore,
                            const AppEnvironment& environment, std::shared_ptr<const Clock> clock,
                            QString userAgent) {
    auto http = std::make_shared<UserAgentClient>(newHttpClient(), std::move(userAgent));
    auto oauth = std::make_shared<OAuthClient>(environment, http, std::chrono::seconds(30));
    auto session = std::make_shared<AuthSession>(std::move(oauth), std::move(tokenStore),
                                                 std::chrono::seconds(600), std::move(clock));
    return Connection{std::move(http), std::move(session)};
}

void Connection::close() const {
    // A default-built Connection holds two null pointers, so closing it does nothing.
    if (http) http->close();
    if (session) session->close();
}

} // namespace quorvel
