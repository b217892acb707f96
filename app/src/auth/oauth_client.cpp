#include "auth/oauth_client.h"

#include "api/user_agent_client.h"
#include "auth/lifetime.h"
#include "config/environment.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <boost/json.hpp>

#include <cmath>

namespace quorvel {

namespace {

// About a century: far beyond any real token lifetime, far inside the range of an Instant.
constexpr qint64 kMaxExpiresIn = 100LL * 366 * 24 * 3600;

QJsonObject parseObject(const QByteArray& utf8, bool* ok) {
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(utf8, &error);
    *ok = error.error == QJsonParseError::NoError && doc.isObject();
    return *ok ? doc.object() : QJsonObject();
}

// Endpoints receive codes and tokens: https, or plain http only on this machine.
QUrl endpointUrl(const QString& text, const char* member) {
    const QUrl url(text, QUrl::StrictMode);
    const auto where = QString::fromLatin1(member);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw MalformedDataError(QStringLiteral("Sign-in server sent an unusable %1").arg(where));
    const QString host = url.host();
    const bool loopback = host == u"localhost" || QHostAddress(host).isLoopback();
    if (url.scheme() != u"https" && !(url.scheme() == u"http" && loopback))
        throw MalformedDataError(
            QStringLiteral("Sign-in server sent a %1 that is not https").arg(where));
    return url;
}

QString formDecode(QByteArray text) {
    text.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

QString statusText(int status) {
    return QString::number(status);
}

} // namespace

AuthServerMetadata AuthServerMetadata::fromJson(const QJsonObject& object) {
    const auto usable = [&](const char* member) {
        const auto value = object.value(QLatin1String(member));
        return value.isString() && !value.toString().isEmpty();
    };
    if (!usable("authorization_endpoint"))
        throw OAuthException(QStringLiteral("invalid_metadata"),
                             QStringLiteral("Sign-in server is missing authorization_endpoint"));
    if (!usable("token_endpoint"))
        throw OAuthException(QStringLiteral("invalid_metadata"),
                             QStringLiteral("Sign-in server is missing token_endpoint"));
    AuthServerMetadata metadata;
    metadata.authorizationEndpoint = endpointUrl(
        object.value(QLatin1String("authorization_endpoint")).toString(), "authorization_endpoint");
    metadata.tokenEndpoint =
        endpointUrl(object.value(QLatin1String("token_endpoint")).toString(), "token_endpoint");
    const auto registration = object.value(QLatin1String("registration_endpoint"));
    if (registration.isString())
        metadata.registrationEndpoint =
            endpointUrl(registration.toString(), "registration_endpoint");
    return metadata;
}

OAuthClient::OAuthClient(const AppEnvironment& environment, UserAgentClient& http,
                         std::chrono::milliseconds timeout, QString softwareId)
    : _authBaseUrl(environment.authBaseUrl())
    , _http(http)
    , _timeout(timeout)
    , _softwareId(std::move(softwareId)) {}

QByteArray OAuthClient::formEncode(const QString& text) {
    // toPercentEncoding leaves exactly the unreserved characters (letters, digits, -._~).
    return QUrl::toPercentEncoding(text).replace("%20", "+");
}

QCoro::Task<AuthServerMetadata> OAuthClient::metadata() {
    // QCoro 0.8 moves from a co_returned non-const lvalue: return copies of the cache.
    if (_metadata) co_return AuthServerMetadata(*_metadata);
    const QUrl url(_authBaseUrl + QStringLiteral("/.well-known/oauth-authorization-server"));
    const auto alive = _lifetime.token();
    const HttpResponse response = co_await _http.get(url, {}, _timeout);
    Lifetime::ensure(alive);
    if (response.status != 200)
        throw OAuthException(QStringLiteral("discovery_failed"),
                             QStringLiteral("Could not reach the sign-in server (%1)")
                                 .arg(statusText(response.status)),
                             response.status);
    bool ok = false;
    const auto object = parseObject(response.text().toUtf8(), &ok);
    if (!ok)
        throw MalformedDataError(
            QStringLiteral("The sign-in server's metadata is not a JSON object"));
    _metadata = AuthServerMetadata::fromJson(object);
    co_return AuthServerMetadata(*_metadata);
}

QCoro::Task<QString> OAuthClient::registerClient() {
    const auto alive = _lifetime.token();
    const auto meta = co_await metadata();
    Lifetime::ensure(alive);
    if (!meta.registrationEndpoint)
        throw OAuthException(QStringLiteral("invalid_metadata"),
                             QStringLiteral("Sign-in server is missing registration_endpoint"));
    // Members in a fixed order (boost::json keeps insertion order).
    boost::json::object body;
    body["client_name"] = "Quorvel Connect";
    body["redirect_uris"] = boost::json::array{"http://127.0.0.1/callback"};
    body["token_endpoint_auth_method"] = "none";
    body["grant_types"] = boost::json::array{"authorization_code", "refresh_token"};
    body["response_types"] = boost::json::array{"code"};
    body["software_id"] = _softwareId.toStdString();
    const std::string text = boost::json::serialize(body);
    const HttpResponse response =
        co_await _http.post(*meta.registrationEndpoint, {{"Content-Type", "application/json"}},
                            QByteArray::fromStdString(text), _timeout);
    const auto json = _json(response);
    if (response.status == 200 || response.status == 201) {
        const auto id = json.value(QLatin1String("client_id"));
        if (!id.isString() || id.toString().isEmpty())
            throw OAuthException(QStringLiteral("invalid_registration"),
                                 QStringLiteral("No client_id returned"));
        co_return id.toString();
    }
    throw _error(response, json);
}

QCoro::Task<QUrl> OAuthClient::authorizeUrl(QString clientId, QString codeChallenge,
                                            QString redirectUri, QString state) {
    const auto alive = _lifetime.token();
    const auto meta = co_await metadata();
    Lifetime::ensure(alive);
    QUrl url = meta.authorizationEndpoint;
    Fields fields;
    const QByteArray ownQuery = url.query(QUrl::FullyEncoded).toLatin1();
    for (const auto& pair : ownQuery.split('&')) {
        if (pair.isEmpty()) continue;
        const auto eq = pair.indexOf('=');
        fields.append({formDecode(eq < 0 ? pair : pair.left(eq)),
                       eq < 0 ? QString() : formDecode(pair.mid(eq + 1))});
    }
    const Fields oauth = {
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("client_id"), clientId},
        {QStringLiteral("redirect_uri"), redirectUri},
        {QStringLiteral("scope"), QStringLiteral("openid email inbox:read")},
        {QStringLiteral("state"), state},
        {QStringLiteral("code_challenge"), codeChallenge},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
    };
    for (const auto& [name, value] : oauth) {
        bool replaced = false;
        for (qsizetype i = 0; i < fields.size();) {
            if (fields[i].first != name) {
                ++i;
            } else if (!replaced) {
                fields[i].second = value;
                replaced = true;
                ++i;
            } else {
                // A repeated OAuth parameter would leave the server to pick one.
                fields.removeAt(i);
            }
        }
        if (!replaced) fields.append({name, value});
    }
    QByteArray query;
    for (const auto& [name, value] : fields) {
        if (!query.isEmpty()) query += '&';
        query += formEncode(name) + '=' + formEncode(value);
    }
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    co_return url;
}

QCoro::Task<TokenResponse> OAuthClient::exchangeCode(QString clientId, QString code,
                                                     QString codeVerifier, QString redirectUri) {
    co_return co_await _token({
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), code},
        {QStringLiteral("redirect_uri"), redirectUri},
        {QStringLiteral("code_verifier"), codeVerifier},
        {QStringLiteral("client_id"), clientId},
    });
}

QCoro::Task<TokenResponse> OAuthClient::refresh(QString clientId, QString refreshToken) {
    co_return co_await _token({
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        {QStringLiteral("refresh_token"), refreshToken},
        {QStringLiteral("client_id"), clientId},
    });
}

QCoro::Task<TokenResponse> OAuthClient::_token(Fields fields) {
    const auto alive = _lifetime.token();
    const auto meta = co_await metadata();
    Lifetime::ensure(alive);
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty()) body += '&';
        body += formEncode(name) + '=' + formEncode(value);
    }
    const HttpResponse response = co_await _http.post(
        meta.tokenEndpoint, {{"Content-Type", "application/x-www-form-urlencoded"}}, body,
        _timeout);
    const auto json = _json(response);
    if (response.status != 200) throw _error(response, json);
    const auto access = json.value(QLatin1String("access_token"));
    if (!access.isString() || access.toString().isEmpty())
        throw OAuthException(QStringLiteral("invalid_token_response"),
                             QStringLiteral("No access token returned"));
    TokenResponse token;
    token.accessToken = access.toString();
    const auto refresh = json.value(QLatin1String("refresh_token"));
    if (refresh.isString())
        token.refreshToken = refresh.toString();
    else if (!refresh.isUndefined() && !refresh.isNull())
        throw MalformedDataError(
            QStringLiteral("The sign-in server sent a refresh_token that is not text"));
    const auto expires = json.value(QLatin1String("expires_in"));
    if (expires.isDouble()) {
        const double seconds = std::trunc(expires.toDouble());
        token.expiresIn =
            qint64(std::clamp(seconds, double(-kMaxExpiresIn), double(kMaxExpiresIn)));
    } else if (!expires.isUndefined() && !expires.isNull()) {
        throw MalformedDataError(
            QStringLiteral("The sign-in server sent an expires_in that is not a number"));
    }
    co_return token;
}

QJsonObject OAuthClient::_json(const HttpResponse& response) {
    bool ok = false;
    return parseObject(response.text().toUtf8(), &ok);
}

OAuthException OAuthClient::_error(const HttpResponse& response, const QJsonObject& body) {
    const int status = response.status;
    const auto error = body.value(QLatin1String("error"));
    QString code = QStringLiteral("http_") + statusText(status);
    if (error.isString()) {
        code = error.toString();
    } else if (error.isObject()) {
        const auto inner = error.toObject().value(QLatin1String("code"));
        if (inner.isString())
            code = inner.toString();
        else if (inner.isDouble())
            code = QString::number(inner.toDouble(), 'g', 17);
        else if (inner.isBool())
            code = inner.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else if (inner.isArray() || inner.isObject())
            code =
                QString::fromUtf8(QJsonDocument(inner.isArray() ? QJsonDocument(inner.toArray())
                                                                : QJsonDocument(inner.toObject()))
                                      .toJson(QJsonDocument::Compact));
    }
    QString message = QStringLiteral("Request failed (%1)").arg(statusText(status));
    const auto description = body.value(QLatin1String("error_description"));
    if (!description.isUndefined()) {
        if (!description.isString())
            throw MalformedDataError(
                QStringLiteral("The sign-in server sent an error_description that is not text"));
        message = description.toString();
    } else if (error.isObject() && error.toObject().contains(QLatin1String("message"))) {
        const auto inner = error.toObject().value(QLatin1String("message"));
        if (!inner.isString())
            throw MalformedDataError(
                QStringLiteral("The sign-in server sent an error message that is not text"));
        message = inner.toString();
    }
    return OAuthException(code, message, status);
}

} // namespace quorvel
