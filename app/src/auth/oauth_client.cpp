/*
 * Speaks OAuth 2.0 with the sign-in server: finds its endpoints, registers the application, builds
 * the browser's authorization URL and obtains tokens. The requests for registration and tokens,
 * and the URL, all start from the server metadata, which is cached in the object after the first
 * successful fetch. Both token grants go through _token, which checks the answer member by member.
 * Failure answers to registration and token requests are turned into exceptions by _error, which
 * prefers the server's own code and message to generic ones.
 */
#include "auth/oauth_client.h"

#include "api/user_agent_client.h"
#include "config/environment.h"

#include <QHostAddress>

#include <boost/json.hpp>

#include <cmath>

namespace quorvel {

namespace {

// About a century: far beyond any real token lifetime, far inside the range of an Instant.
constexpr qint64 kMaxExpiresIn = 100LL * 366 * 24 * 3600;

std::optional<boost::json::object> parseObject(const QByteArray& utf8) {
    // With an error code passed in, bad JSON is reported there instead of thrown; a top-level
    // array or plain value is refused as well.
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(
        boost::json::string_view(utf8.constData(), std::size_t(utf8.size())), ec);
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.get_object());
}

QString qs(boost::json::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The member when it is a non-empty string.
std::optional<QString> nonEmptyString(const boost::json::object& object, const char* member) {
    const auto* value = object.if_contains(member);
    if (!value || !value->is_string() || value->get_string().empty()) return std::nullopt;
    return qs(value->get_string());
}

// Endpoints receive codes and tokens: https, or plain http only on this machine.
QUrl endpointUrl(const QString& text, const char* member) {
    const QUrl url(text, QUrl::StrictMode);
    const auto where = QString::fromLatin1(member);
    // StrictMode accepts text without a scheme, such as "example.com/token", as a relative path,
    // so that case needs its own check.
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw MalformedDataError(QStringLiteral("Sign-in server sent an unusable %1").arg(where));
    const QString host = url.host();
    const bool loopback = host == u"localhost" || QHostAddress(host).isLoopback();
    if (url.scheme() != u"https" && !(url.scheme() == u"http" && loopback))
        throw MalformedDataError(
            QStringLiteral("Sign-in server sent a %1 that is not https").arg(where));
    return url;
}

QString statusText(int status) {
    return QString::number(status);
}

// The text form of a JSON value used as an error code.
QString codeText(const boost::json::value& value) {
    if (value.is_string()) return qs(value.get_string());
    if (value.is_int64()) return QString::number(value.get_int64());
    // Parsed integers have this kind only when they are too large for a signed 64-bit value.
    if (value.is_uint64()) return QString::number(value.get_uint64());
    // Seventeen significant digits keep any two different doubles apart.
    if (value.is_double()) return QString::number(value.get_double(), 'g', 17);
    if (value.is_bool()) return value.get_bool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString::fromStdString(boost::json::serialize(value));
}

} // namespace

AuthServerMetadata AuthServerMetadata::fromJson(const boost::json::object& object) {
    const auto authorization = nonEmptyString(object, "authorization_endpoint");
    if (!authorization)
        throw OAuthException(QStringLiteral("invalid_metadata"),
                             QStringLiteral("Sign-in server is missing authorization_endpoint"));
    const auto token = nonEmptyString(object, "token_endpoint");
    if (!token)
        throw OAuthException(QStringLiteral("invalid_metadata"),
                             QStringLiteral("Sign-in server is missing token_endpoint"));
    AuthServerMetadata metadata;
    metadata.authorizationEndpoint = endpointUrl(*authorization, "authorization_endpoint");
    metadata.tokenEndpoint = endpointUrl(*token, "token_endpoint");
    // Optional here and demanded only by registerClient, so a client id obtained earlier works
    // without it. A member that is not a string counts as absent, but a string must be a usable
    // URL, and an empty one raises.
    if (const auto* registration = object.if_contains("registration_endpoint");
        registration && registration->is_string())
        metadata.registrationEndpoint =
            endpointUrl(qs(registration->get_string()), "registration_endpoint");
    return metadata;
}

OAuthClient::OAuthClient(const AppEnvironment& environment, std::shared_ptr<UserAgentClient> http,
                         std::chrono::milliseconds timeout, QString softwareId)
    : _authBaseUrl(environment.authBaseUrl())
    , _http(std::move(http))
    , _timeout(timeout)
    , _softwareId(std::move(softwareId)) {}

QCoro::Task<AuthServerMetadata> OAuthClient::metadata() {
    // Kept in the coroutine's frame, so the client outlives the request even if its owner drops it
    // meanwhile. This requires the client to be owned by a std::shared_ptr.
    const auto self = shared_from_this();
    // QCoro 0.8 moves from a co_returned non-const lvalue: return copies of the cache.
    if (_metadata) co_return AuthServerMetadata(*_metadata);
    const QUrl url(_authBaseUrl + QStringLiteral("/.well-known/oauth-authorization-server"));
    const HttpResponse response = co_await _http->get(url, {}, _timeout);
    if (response.status != 200)
        throw OAuthException(QStringLiteral("discovery_failed"),
                             QStringLiteral("Could not reach the sign-in server (%1)")
                                 .arg(statusText(response.status)),
                             response.status);
    const auto object = parseObject(response.text().toUtf8());
    if (!object)
        throw MalformedDataError(
            QStringLiteral("The sign-in server's metadata is not a JSON object"));
    // Stored only after every check has passed, so a failed discovery is tried again by the next
    // call. Calls that overlap before this point each send their own request.
    _metadata = AuthServerMetadata::fromJson(*object);
    co_return AuthServerMetadata(*_metadata);
}

QCoro::Task<QString> OAuthClient::registerClient() {
    const auto self = shared_from_this();
    const auto meta = co_await metadata();
    if (!meta.registrationEndpoint)
        throw OAuthException(QStringLiteral("invalid_metadata"),
                             QStringLiteral("Sign-in server is missing registration_endpoint"));
    // Members in a fixed order (boost::json keeps insertion order).
    boost::json::object body;
    body["client_name"] = "Quorvel Connect";
    // Registered without a port, although the listener gets a new one from the system at each
    // start: RFC 8252 has servers accept any port for a loopback redirect.
    body["redirect_uris"] = boost::json::array{"http://127.0.0.1/callback"};
    // A public client: no secret is issued or sent, and the token requests below identify it by
    // client_id alone.
    body["token_endpoint_auth_method"] = "none";
    body["grant_types"] = boost::json::array{"authorization_code", "refresh_token"};
    body["response_types"] = boost::json::array{"code"};
    body["software_id"] = _softwareId.toStdString();
    const std::string text = boost::json::serialize(body);
    const HttpResponse response =
        co_await _http->post(*meta.registrationEndpoint, {{"Content-Type", "application/json"}},
                             QByteArray::fromStdString(text), _timeout);
    // Parsed before the status is looked at, because both the success path and _error read it.
    const auto json = _json(response);
    // The registration standard prescribes 201; a plain 200 is taken as well.
    if (response.status == 200 || response.status == 201) {
        const auto id = nonEmptyString(json, "client_id");
        if (!id)
            throw OAuthException(QStringLiteral("invalid_registration"),
                                 QStringLiteral("No client_id returned"));
        co_return *id;
    }
    throw _error(response, json);
}

QCoro::Task<QUrl> OAuthClient::authorizeUrl(QString clientId, QString codeChallenge,
                                            QString redirectUri, QString state) {
    const auto self = shared_from_this();
    const auto meta = co_await metadata();
    QUrl url = meta.authorizationEndpoint;
    // Parameters the endpoint already carries are kept. The fully encoded query is pure ASCII, so
    // toLatin1() loses nothing, and each escape is decoded exactly once, by formDecode.
    FormFields fields = formDecode(url.query(QUrl::FullyEncoded).toLatin1());
    const FormFields oauth = {
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("client_id"), clientId},
        {QStringLiteral("redirect_uri"), redirectUri},
        {QStringLiteral("scope"), QStringLiteral("openid email inbox:read")},
        {QStringLiteral("state"), state},
        {QStringLiteral("code_challenge"), codeChallenge},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
    };
    // Overrides in place: for an endpoint query "scope=a&x=1&scope=b" the first scope gets the new
    // value, x stays and the second scope goes; names not found are appended at the end.
    for (const auto& [name, value] : oauth) {
        bool replaced = false;
        // The index advances only in the branches that keep an item, because after removeAt(i) the
        // next one sits at i.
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
    // The text is already encoded; StrictMode takes it as it is, without the repairs the tolerant
    // mode makes.
    url.setQuery(QString::fromLatin1(formEncode(fields)), QUrl::StrictMode);
    co_return url;
}

QCoro::Task<TokenResponse> OAuthClient::exchangeCode(QString clientId, QString code,
                                                     QString codeVerifier, QString redirectUri) {
    // Not a coroutine itself: QCoro starts _token at once, and _token takes its own hold on the
    // client. The redirect URI and the verifier must belong to the authorizeUrl call that led to
    // this code, as the server compares the one and checks the other against the S256 challenge.
    return _token({
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), code},
        {QStringLiteral("redirect_uri"), redirectUri},
        {QStringLiteral("code_verifier"), codeVerifier},
        {QStringLiteral("client_id"), clientId},
    });
}

QCoro::Task<TokenResponse> OAuthClient::refresh(QString clientId, QString refreshToken) {
    return _token({
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        {QStringLiteral("refresh_token"), refreshToken},
        {QStringLiteral("client_id"), clientId},
    });
}

QCoro::Task<TokenResponse> OAuthClient::_token(FormFields fields) {
    const auto self = shared_from_this();
    const auto meta = co_await metadata();
    const HttpResponse response = co_await _http->post(
        meta.tokenEndpoint, {{"Content-Type", "application/x-www-form-urlencoded"}},
        formEncode(fields), _timeout);
    const auto json = _json(response);
    // Unlike registration, only 200 counts as success here.
    if (response.status != 200) throw _error(response, json);
    const auto access = nonEmptyString(json, "access_token");
    if (!access)
        throw OAuthException(QStringLiteral("invalid_token_response"),
                             QStringLiteral("No access token returned"));
    TokenResponse token;
    token.accessToken = *access;
    // Absent or null leaves the field as it was built. That is normal after a refresh, since a
    // server need not issue a new refresh token.
    if (const auto* refresh = json.if_contains("refresh_token"); refresh && !refresh->is_null()) {
        if (!refresh->is_string())
            throw MalformedDataError(
                QStringLiteral("The sign-in server sent a refresh_token that is not text"));
        token.refreshToken = qs(refresh->get_string());
    }
    if (const auto* expires = json.if_contains("expires_in"); expires && !expires->is_null()) {
        if (!expires->is_number())
            throw MalformedDataError(
                QStringLiteral("The sign-in server sent an expires_in that is not a number"));
        // Cut to whole seconds, 3599.9 becoming 3599, and clamped while still a double, because
        // converting an out-of-range double to an integer is undefined. A lifetime of 1e300 ends
        // up as 3162240000; a negative one stays negative.
        const double seconds = std::trunc(expires->to_number<double>());
        token.expiresIn =
            qint64(std::clamp(seconds, double(-kMaxExpiresIn), double(kMaxExpiresIn)));
    }
    co_return token;
}

boost::json::object OAuthClient::_json(const HttpResponse& response) {
    // A body that is not a JSON object, such as a proxy's HTML page, counts as empty, so callers
    // report a missing member or fall back to the status.
    return parseObject(response.text().toUtf8()).value_or(boost::json::object());
}

// Understands two shapes: {"error":"invalid_grant","error_description":"..."} gives the code
// "invalid_grant", and {"error":{"code":42,"message":"..."}} gives "42". With neither, a 502
// yields "http_502" and "Request failed (502)". The exception is returned for the caller to throw,
// but a message of the wrong type raises MalformedDataError from here instead.
OAuthException OAuthClient::_error(const HttpResponse& response, const boost::json::object& body) {
    const int status = response.status;
    const auto* error = body.if_contains("error");
    const boost::json::object* errorObject =
        error && error->is_object() ? &error->get_object() : nullptr;
    QString code = QStringLiteral("http_") + statusText(status);
    if (error && error->is_string()) {
        code = qs(error->get_string());
    } else if (errorObject) {
        if (const auto* inner = errorObject->if_contains("code"); inner && !inner->is_null())
            code = codeText(*inner);
    }
    QString message = QStringLiteral("Request failed (%1)").arg(statusText(status));
    // The top-level description wins over a nested message. Null is not treated as absent for
    // either of them, unlike for the nested code.
    if (const auto* description = body.if_contains("error_description")) {
        if (!description->is_string())
            throw MalformedDataError(
                QStringLiteral("The sign-in server sent an error_description that is not text"));
        message = qs(description->get_string());
    } else if (const auto* inner = errorObject ? errorObject->if_contains("message") : nullptr) {
        if (!inner->is_string())
            throw MalformedDataError(
                QStringLiteral("The sign-in server sent an error message that is not text"));
        message = qs(inner->get_string());
    }
    return OAuthException(code, message, status);
}

} // namespace quorvel
