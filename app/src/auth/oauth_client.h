#pragma once

#include "auth/auth_errors.h"
#include "auth/form_encoding.h"
#include "config/environment.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace quorvel {

class UserAgentClient;
struct HttpResponse;

// The endpoints of the authorization server (RFC 8414 metadata), absolute URLs.
struct AuthServerMetadata {
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    std::optional<QUrl> registrationEndpoint;

    // Throws OAuthException "invalid_metadata" for a missing endpoint and MalformedDataError
    // for an endpoint that is not a usable absolute URL.
    static AuthServerMetadata fromJson(const boost::json::object& object);
};

// A successful answer of the token endpoint.
struct TokenResponse {
    QString accessToken;
    std::optional<QString> refreshToken;
    // Seconds; 300 when the server gives none. Clamped to about a century either way so a
    // hostile value cannot overflow the expiry computed from it.
    qint64 expiresIn = 300;
};

// Public OAuth 2.0 client (no secret) of the authorization server: discovery, dynamic
// registration, authorization URL with PKCE, code exchange and refresh. Protocol failures
// raise OAuthException; time limits (TimeoutError), network failures (NetworkError) and
// malformed answers (MalformedDataError) pass unwrapped. Owned by std::shared_ptr: a running
// call holds the client (and so the connection's HTTP client) until it ends; once the HTTP
// client is closed, calls fail with NetworkError. Event-loop thread only.
class OAuthClient : public std::enable_shared_from_this<OAuthClient> {
public:
    // `timeout` bounds each request, body included; `softwareId` is sent at registration.
    OAuthClient(const AppEnvironment& environment, std::shared_ptr<UserAgentClient> http,
                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                QString softwareId = appIdentifier());

    QCoro::Task<AuthServerMetadata> metadata();
    // Returns the new client id.
    QCoro::Task<QString> registerClient();
    QCoro::Task<QUrl> authorizeUrl(QString clientId, QString codeChallenge, QString redirectUri,
                                   QString state);
    QCoro::Task<TokenResponse> exchangeCode(QString clientId, QString code, QString codeVerifier,
                                            QString redirectUri);
    QCoro::Task<TokenResponse> refresh(QString clientId, QString refreshToken);

private:
    QCoro::Task<TokenResponse> _token(FormFields fields);
    static boost::json::object _json(const HttpResponse& response);
    static OAuthException _error(const HttpResponse& response, const boost::json::object& body);

    QString _authBaseUrl;
    std::shared_ptr<UserAgentClient> _http;
    std::chrono::milliseconds _timeout;
    QString _softwareId;
    std::optional<AuthServerMetadata> _metadata;
};

} // namespace quorvel
