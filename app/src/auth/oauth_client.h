#pragma once

#include "auth/auth_errors.h"
#include "auth/lifetime.h"
#include "config/environment.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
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
    static AuthServerMetadata fromJson(const QJsonObject& object);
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
// malformed answers (MalformedDataError) pass unwrapped. Event-loop thread only; the HTTP
// client must outlive it; calls still waiting when it is destroyed fail with NetworkError.
class OAuthClient {
public:
    // `timeout` bounds each request, body included; `softwareId` is sent at registration.
    OAuthClient(const AppEnvironment& environment, UserAgentClient& http,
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

    // "application/x-www-form-urlencoded" encoding: UTF-8 percent-escapes for everything but
    // ASCII letters, digits and -._~, a space as "+".
    static QByteArray formEncode(const QString& text);

private:
    using Fields = QList<QPair<QString, QString>>;
    QCoro::Task<TokenResponse> _token(Fields fields);
    static QJsonObject _json(const HttpResponse& response);
    static OAuthException _error(const HttpResponse& response, const QJsonObject& body);

    QString _authBaseUrl;
    UserAgentClient& _http;
    std::chrono::milliseconds _timeout;
    QString _softwareId;
    std::optional<AuthServerMetadata> _metadata;
    Lifetime _lifetime;
};

} // namespace quorvel
