/*
 * Runs a loopback HTTP server that plays an OAuth authorization server, a fax inbox and a PDF
 * host, along with a small browser that follows redirects by hand. _onReadable gathers bytes until
 * one request is complete; _dispatch records it and applies a queued script or calls a route
 * handler; _send or _sendGenerated writes the answer and closes the connection. The handlers share
 * state in memory: _authorize stores the codes that _token redeems, and _mint stores the tokens
 * that _checkBearer looks up. Control routes change the same state over HTTP.
 */
#include "fake_service.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace quorvel::test {

namespace {

constexpr qsizetype maxHeaderBytes = 64 * 1024;
constexpr qsizetype maxBodyBytes = 32 * 1024 * 1024;
// In seconds. A code stored at second 1000 gets expiresAt 1600; _token still takes it at 1600 and
// refuses it from 1601.
constexpr qint64 codeLifetime = 600;

qint64 nowSecs() {
    return QDateTime::currentSecsSinceEpoch();
}

// Drops the padding, so a SHA-256 digest of 32 bytes comes out as 43 characters, the length
// _authorize demands of a code_challenge.
QByteArray b64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// bytes counts the random input, not the output: the default 24 gives 32 characters, the 9 used
// for client ids gives 12.
QString randomToken(int bytes = 24) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& c : raw)
        c = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(b64url(raw));
}

std::string s(const QString& text) {
    return text.toStdString();
}

QString q(boost::json::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A missing member and one that is not a string both come back as an empty string; callers that
// must tell them apart have to look at the object themselves.
QString stringMember(const boost::json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? q(v->get_string()) : QString();
}

QByteArray toJson(const boost::json::value& v) {
    return QByteArray::fromStdString(boost::json::serialize(v));
}

std::optional<boost::json::object> parseObject(const QByteArray& body) {
    boost::system::error_code ec;
    auto value = boost::json::parse(boost::json::string_view(body.constData(), body.size()), ec);
    if (ec || !value.is_object()) return std::nullopt;
    return value.as_object();
}

// application/x-www-form-urlencoded, as both the query and the token form use it.
QHash<QString, QString> parseForm(const QByteArray& text) {
    QHash<QString, QString> out;
    for (const QByteArray& pair : text.split('&')) {
        if (pair.isEmpty()) continue;
        const qsizetype eq = pair.indexOf('=');
        QByteArray key = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Must come before percent-decoding: a+b%2Bc becomes "a b+c" this way, while the other
        // order would turn the escaped plus into a space too.
        key.replace('+', ' ');
        value.replace('+', ' ');
        const QString k = QUrl::fromPercentEncoding(key);
        // The first of several equal keys wins: limit=5&limit=9 yields 5.
        if (!out.contains(k)) out.insert(k, QUrl::fromPercentEncoding(value));
    }
    return out;
}

QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Scheme, host, path and query must all be equal: /cb registered with port 5000 matches /cb at
// port 6000, but not /cb?x=1 or /callback.
bool sameLoopbackCallback(const QUrl& registered, const QUrl& given) {
    // A native app's loopback redirect may use any port (RFC 8252, 7.3).
    return registered.scheme() == given.scheme() && registered.host() == given.host() &&
           registered.path() == given.path() && registered.query() == given.query();
}

} // namespace

// Per-socket state, allocated in _onNewConnection and deleted when the socket is destroyed. Code
// holding a pointer to it must not run after that, which is why the timers take the socket as
// their context object.
struct FakeQuorvelService::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    // Set once a request is handed on or refused. Bytes that arrive later are ignored, so a
    // connection serves one request, in line with the Connection: close that _head sends.
    bool dispatched = false;
};

// Returns the first match when a header is repeated. An absent header and one with an empty value
// look the same here; hasHeader tells them apart.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
        return h.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

FakeQuorvelService::FakeQuorvelService(QObject* parent)
    : QObject(parent) {
    connect(&_server, &QTcpServer::newConnection, this, &FakeQuorvelService::_onNewConnection);
    _numbers = boost::json::object{
        {"data", boost::json::array{boost::json::object{{"number", "+15551230000"}}}},
        {"account", boost::json::object{{"email", "owner@example.com"}}}};
}

FakeQuorvelService::~FakeQuorvelService() = default;

// Port 0 lets the system pick a free port, which baseUrl then reads back from the server. baseUrl
// is therefore useful after a successful start, not before.
bool FakeQuorvelService::start(quint16 port) {
    return _server.listen(QHostAddress::LocalHost, port);
}

QString FakeQuorvelService::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

QUrl FakeQuorvelService::url(const QString& pathAndQuery) const {
    return QUrl(baseUrl() + pathAndQuery);
}

// ---------------------------------------------------------------- scripting and records

void FakeQuorvelService::script(const QByteArray& path, Scripted response) {
    _scripts[path].push_back(std::move(response));
}

QList<RecordedRequest> FakeQuorvelService::requestsTo(const QByteArray& path) const {
    QList<RecordedRequest> out;
    for (const auto& r : _requests)
        if (r.path == path) out.append(r);
    return out;
}

int FakeQuorvelService::count(const QByteArray& path) const {
    return int(std::count_if(_requests.begin(), _requests.end(),
                             [&](const RecordedRequest& r) { return r.path == path; }));
}

// Scripts, faxes, clients, tokens and queued sign-in outcomes stay as they are; what goes is the
// request log, the faults and the count of generated bytes.
void FakeQuorvelService::clearRecords() {
    _requests.clear();
    _faults.clear();
    _generatedSent = 0;
}

// ---------------------------------------------------------------- HTTP

void FakeQuorvelService::_onNewConnection() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto* connection = new Connection{socket, {}, false};
        connect(socket, &QTcpSocket::readyRead, this,
                [this, connection] { _onReadable(connection); });
        // Starts the release of both objects: the disconnect schedules the socket's deletion, and
        // its destroyed signal then frees the Connection. deleteLater is needed because the signal
        // can come from inside the socket's own code.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [connection] { delete connection; });
        // Data may already be waiting.
        QTimer::singleShot(0, socket, [this, connection] { _onReadable(connection); });
    }
}

// Runs for each arrival of data and parses from the start of the buffer again, returning without
// an answer until the headers and then the body are complete. A call with nothing new to read
// changes nothing.
void FakeQuorvelService::_onReadable(Connection* connection) {
    QTcpSocket* socket = connection->socket;
    if (!socket || connection->dispatched) return;
    connection->buffer += socket->readAll();
    const QByteArray& buf = connection->buffer;
    const qsizetype headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (buf.size() > maxHeaderBytes) {
            connection->dispatched = true;
            _send(connection, {431, "{\"error\":\"Header too large\"}"}, {});
        }
        return;
    }
    const QList<QByteArray> lines = buf.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    RecordedRequest request;
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
        connection->dispatched = true;
        _send(connection, {400, "{\"error\":\"Bad request line\"}"}, {});
        return;
    }
    request.method = requestLine[0];
    const QByteArray target = requestLine[1];
    const qsizetype qmark = target.indexOf('?');
    // For /v1/inbox?limit=5 the path is /v1/inbox and rawQuery is limit=5. The raw text is kept
    // beside the parsed query because parseForm reads '+' as a space, which QUrlQuery does not.
    request.path = qmark < 0 ? target : target.left(qmark);
    if (qmark >= 0) {
        request.rawQuery = target.mid(qmark + 1);
        request.query = QUrlQuery(QString::fromLatin1(request.rawQuery));
    }
    qint64 length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
        // The body's length is taken from Content-Length alone, so a request with this header,
        // whatever its value, is turned down with 501 without looking at the body.
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            connection->dispatched = true;
            _send(connection, {501, "{\"error\":\"Chunked bodies are not supported\"}"}, {});
            return;
        }
    }
    if (length < 0 || length > maxBodyBytes) {
        connection->dispatched = true;
        _send(connection, {413, "{\"error\":\"Body too large\"}"}, {});
        return;
    }
    // The 4 is the \r\n\r\n that ends the headers. With headEnd at 100 and a length of 20, the
    // buffer must hold 124 bytes; until then the next readyRead tries again.
    if (buf.size() < headEnd + 4 + length) return;
    request.body = buf.mid(headEnd + 4, length);
    connection->dispatched = true;
    _dispatch(connection, std::move(request));
}

// The request is logged and announced before a script is looked up, so a slot connected directly
// to requestReceived can still script the answer to it. Control requests are neither logged nor
// scriptable.
void FakeQuorvelService::_dispatch(Connection* connection, RecordedRequest request) {
    const bool control = _control && request.path.startsWith("/_control/");
    if (!control) {
        _requests.append(request);
        Q_EMIT requestReceived(request.method, request.path);
    }
    Scripted plan;
    auto found = _scripts.find(request.path);
    if (!control && found != _scripts.end() && !found->empty()) {
        plan = found->front();
        // A sticky script stays at the front and keeps answering, so entries queued behind it for
        // the same path are not reached. plan is a copy, so it outlives the pop.
        if (!plan.sticky) found->pop_front();
    }
    QTcpSocket* socket = connection->socket;
    // Comes before routing, so a dropped request has no effect on codes, tokens or faxes.
    if (plan.dropConnection) {
        QTimer::singleShot(plan.delay, socket, [socket] { socket->abort(); });
        return;
    }
    Response response;
    // A script without a status leaves the answer to the real handler and adds its delay, headers
    // or generated body. The handler runs now even if the answer is delayed, so its side effects
    // come first.
    if (plan.status) {
        response.status = *plan.status;
        response.body = plan.body;
        response.contentType = plan.contentType;
    } else {
        response = control ? _controlRoute(request) : _handle(request);
    }
    response.headers += plan.headers;
    if (plan.generatedBody) {
        // With the socket as context the timer is dropped when the socket is destroyed, so
        // connection is still alive whenever the lambda runs. response and plan are captured by
        // value because this function has returned by then.
        QTimer::singleShot(plan.delay, socket, [this, connection, response, plan] {
            _sendGenerated(connection, response, plan);
        });
        return;
    }
    const auto chunkDelay = plan.bodyChunkDelay;
    if (plan.delay.count() <= 0)
        _send(connection, response, chunkDelay);
    else
        QTimer::singleShot(plan.delay, socket, [this, connection, response, chunkDelay] {
            _send(connection, response, chunkDelay);
        });
}

QByteArray FakeQuorvelService::_head(const Response& response, std::optional<qint64> length,
                                     bool chunked) const {
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    if (!response.contentType.isEmpty()) head += "Content-Type: " + response.contentType + "\r\n";
    if (length) head += "Content-Length: " + QByteArray::number(*length) + "\r\n";
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    if (_sendsDate) {
        // The skew moves the Date header alone. Token and code expiry go by nowSecs, so a client
        // that sets its time by this header can disagree with the server about when a token ends.
        const QDateTime now = QDateTime::currentDateTimeUtc().addSecs(_clockSkew.count());
        // An IMF-fixdate, in English whatever the locale.
        static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        head += "Date: " + QByteArray(days[now.date().dayOfWeek() - 1]) + ", " +
                now.toString(QStringLiteral("dd")).toLatin1() + ' ' +
                months[now.date().month() - 1] + ' ' +
                now.toString(QStringLiteral("yyyy HH:mm:ss")).toLatin1() + " GMT\r\n";
    }
    head += "Connection: close\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}

// Streams a body of *plan.generatedBody bytes made of filler, so a very large download costs
// little memory. The response's status, content type and headers are used, while its own body is
// not sent.
void FakeQuorvelService::_sendGenerated(Connection* connection, const Response& response,
                                        const Scripted& plan) {
    QTcpSocket* socket = connection->socket;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
    const qint64 total = *plan.generatedBody;
    socket->write(_head(response,
                        plan.announceLength && !plan.chunked ? std::optional(total) : std::nullopt,
                        plan.chunked));
    // Writes more whenever the client has taken what was written, so at most a few pieces
    // are ever held here.
    auto left = std::make_shared<qint64>(total);
    // Shared so that the signal connection below keeps the function alive after this method
    // returns. The function does not capture pump itself, which would form a cycle that is never
    // freed.
    auto pump = std::make_shared<std::function<void()>>();
    const bool chunked = plan.chunked;
    *pump = [this, socket, left, chunked] {
        static const QByteArray filler = [] {
            QByteArray bytes(256 * 1024, 'x');
            bytes.replace(0, 5, "%PDF-");
            return bytes;
        }();
        // The limit is 512 KiB of unsent data, checked before a write of up to 256 KiB. A 600 KiB
        // body goes out as 256, 256 and 88 KiB; if none of the first two has left yet, the third
        // waits for a bytesWritten signal.
        while (*left > 0 && socket->bytesToWrite() < 2 * filler.size()) {
            const qint64 piece = std::min<qint64>(*left, filler.size());
            const QByteArray part = filler.left(qsizetype(piece));
            socket->write(chunked ? QByteArray::number(piece, 16) + "\r\n" + part + "\r\n" : part);
            *left -= piece;
            _generatedSent += piece;
        }
        // The empty chunk ends a chunked body. left then becomes -1 so that later bytesWritten
        // signals neither send it again nor close twice. A body of 0 bytes gets here on the first
        // call.
        if (*left == 0) {
            if (chunked) socket->write("0\r\n\r\n");
            *left = -1;
            socket->disconnectFromHost();
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, [pump] { (*pump)(); });
    (*pump)();
}

// Without a chunkDelay the whole response goes out at once. Otherwise the head is written now and
// the body follows in at most ten slices, one per chunkDelay.
void FakeQuorvelService::_send(Connection* connection, const Response& response,
                               std::chrono::milliseconds chunkDelay) {
    QTcpSocket* socket = connection->socket;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
    const QByteArray head = _head(response, response.body.size(), false);
    if (chunkDelay.count() <= 0) {
        socket->write(head + response.body);
        socket->disconnectFromHost();
        return;
    }
    socket->write(head);
    // Rounds up, so 25 bytes give slices of 3 and nine timers, the last with 1 byte. An empty body
    // gives a slice size of 1 and one timer, which writes nothing and closes the connection.
    const qsizetype piece = std::max<qsizetype>(1, (response.body.size() + 9) / 10);
    for (int i = 0; i * piece < response.body.size() || i == 0; ++i) {
        const QByteArray part = response.body.mid(i * piece, piece);
        const bool last = (i + 1) * piece >= response.body.size();
        QTimer::singleShot(chunkDelay * (i + 1), socket, [socket, part, last] {
            socket->write(part);
            if (last) socket->disconnectFromHost();
        });
        if (last) break;
    }
}

FakeQuorvelService::Response FakeQuorvelService::_handle(const RecordedRequest& request) {
    const QByteArray& path = request.path;
    if (path == "/.well-known/oauth-authorization-server") return _metadata();
    if (path == "/register") return _register(request);
    if (path == "/authorize") return _authorize(request);
    if (path == "/token") return _token(request);
    if (path.startsWith("/files/")) return _download(request);
    if (path == "/v1/inbox" || path.startsWith("/v1/inbox/")) return _inbox(request);
    return {404, "{\"error\":\"Not found\"}"};
}

// ---------------------------------------------------------------- authorization server

namespace {
QByteArray oauthError(const char* error, const QString& description) {
    return toJson(boost::json::object{{"error", error}, {"error_description", s(description)}});
}
} // namespace

// The authorization endpoint keeps the server's real address even when another base is advertised,
// whereas the issuer and the token and registration endpoints follow the advertised one.
FakeQuorvelService::Response FakeQuorvelService::_metadata() {
    const std::string base = s(_advertised.isEmpty() ? baseUrl() : _advertised);
    boost::json::object doc{
        {"issuer", base},
        {"authorization_endpoint", s(baseUrl()) + "/authorize"},
        {"token_endpoint", base + "/token"},
        {"registration_endpoint", base + "/register"},
        {"response_types_supported", boost::json::array{"code"}},
        {"grant_types_supported", boost::json::array{"authorization_code", "refresh_token"}},
        {"code_challenge_methods_supported", boost::json::array{"S256"}},
        {"token_endpoint_auth_methods_supported", boost::json::array{"none"}},
        {"scopes_supported", boost::json::array{"openid", "email", "inbox:read"}}};
    return {200, toJson(doc)};
}

QString FakeQuorvelService::registerClient(const QString& redirectUri) {
    Client client{QStringLiteral("client-") + randomToken(9), {redirectUri}};
    _clients.insert(client.id, client);
    return client.id;
}

// Tokens already issued are kept. Access tokens still pass _checkBearer, which doesn't look at
// clients, but a refresh gets invalid_client from _token.
void FakeQuorvelService::forgetClient(const QString& clientId) {
    _clients.remove(clientId);
}

// Checks the whole request before storing a client, so a refused registration leaves nothing
// behind. One unacceptable redirect URI refuses the whole list, and a missing
// token_endpoint_auth_method is refused like a wrong one.
FakeQuorvelService::Response FakeQuorvelService::_register(const RecordedRequest& request) {
    if (request.method != "POST") return {405, "{\"error\":\"Method not allowed\"}"};
    const auto body = parseObject(request.body);
    if (!body)
        return {400,
                oauthError("invalid_client_metadata", QStringLiteral("Body is not a JSON object"))};
    const auto* uris = body->if_contains("redirect_uris");
    if (!uris || !uris->is_array() || uris->as_array().empty())
        return {400,
                oauthError("invalid_redirect_uri", QStringLiteral("redirect_uris is required"))};
    QStringList redirectUris;
    for (const auto& u : uris->as_array()) {
        if (!u.is_string())
            return {400, oauthError("invalid_redirect_uri",
                                    QStringLiteral("redirect_uris must be strings"))};
        const QUrl parsed(q(u.get_string()));
        if (parsed.scheme() != u"http" || parsed.host() != u"127.0.0.1")
            return {400, oauthError("invalid_redirect_uri",
                                    QStringLiteral("Only loopback redirect URIs are accepted"))};
        redirectUris << q(u.get_string());
    }
    if (stringMember(*body, "token_endpoint_auth_method") != u"none")
        return {400,
                oauthError("invalid_client_metadata",
                           QStringLiteral("A public client uses token_endpoint_auth_method none"))};
    Client client{QStringLiteral("client-") + randomToken(9), redirectUris};
    _clients.insert(client.id, client);
    boost::json::object answer = *body;
    answer["client_id"] = s(client.id);
    answer["client_id_issued_at"] = nowSecs();
    return {201, toJson(answer)};
}

// Until the client and its redirect URI are known to match, errors are shown as a page;
// redirecting first would send the answer to an unregistered address. After that, errors travel
// back in the redirect's query.
FakeQuorvelService::Response FakeQuorvelService::_authorize(const RecordedRequest& request) {
    const auto p = parseForm(request.rawQuery);
    const auto page = [](int status, const QByteArray& text) {
        return Response{
            status, "<html><body>" + text + "</body></html>", "text/html; charset=utf-8", {}};
    };
    const auto client = _clients.constFind(p.value(QStringLiteral("client_id")));
    if (client == _clients.constEnd()) return page(400, "Unknown client");
    const QUrl redirect(p.value(QStringLiteral("redirect_uri")), QUrl::StrictMode);
    const bool registered =
        redirect.isValid() &&
        std::any_of(client->redirectUris.begin(), client->redirectUris.end(),
                    [&](const QString& r) { return sameLoopbackCallback(QUrl(r), redirect); });
    if (!registered) return page(400, "The redirect URI is not registered for this client");

    const QString state = p.value(QStringLiteral("state"));
    QList<QPair<QString, QString>> answer;
    AuthorizeOutcome outcome;
    // Takes one queued outcome per request that gets this far, even if the checks below then
    // refuse it. With nothing queued the default-constructed outcome applies.
    if (!_outcomes.empty()) {
        outcome = _outcomes.front();
        _outcomes.pop_front();
    }
    const QString challenge = p.value(QStringLiteral("code_challenge"));
    if (p.value(QStringLiteral("response_type")) != u"code") {
        answer = {{QStringLiteral("error"), QStringLiteral("unsupported_response_type")}};
    } else if (p.value(QStringLiteral("code_challenge_method")) != u"S256" ||
               challenge.size() != 43) {
        answer = {
            {QStringLiteral("error"), QStringLiteral("invalid_request")},
            {QStringLiteral("error_description"), QStringLiteral("PKCE with S256 is required")}};
    } else if (outcome.kind == AuthorizeOutcome::Kind::noRedirect) {
        return page(200, "Waiting for you to sign in");
    } else if (outcome.kind == AuthorizeOutcome::Kind::error) {
        answer = {{QStringLiteral("error"), outcome.error}};
        if (!outcome.errorDescription.isEmpty())
            answer.append({QStringLiteral("error_description"), outcome.errorDescription});
    } else {
        const QString code = randomToken();
        // redirect_uri is stored as sent, since _token compares the text exactly, port included.
        // The subject is fixed here, so changing _subject later doesn't affect codes already given
        // out.
        _codes.insert(code, Code{client->id, p.value(QStringLiteral("redirect_uri")), challenge,
                                 _subject, nowSecs() + codeLifetime});
        answer = {{QStringLiteral("code"), code}};
    }
    // A wrongState outcome still gets a working code from the branch above when the request is
    // well formed; just the state is spoilt, abc becoming not-abc.
    if (outcome.kind == AuthorizeOutcome::Kind::wrongState)
        answer.append({QStringLiteral("state"), QStringLiteral("not-") + state});
    else if (p.contains(QStringLiteral("state")))
        answer.append({QStringLiteral("state"), state});

    // A query the callback already has is kept: x=1 becomes x=1&code=...&state=.... Keys and
    // values are percent-encoded one by one, so an '&' inside a value can't split it.
    QByteArray query = redirect.query(QUrl::FullyEncoded).toLatin1();
    for (const auto& [key, value] : answer) {
        if (!query.isEmpty()) query += '&';
        query += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    QUrl location = redirect;
    location.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return {302, {}, {}, {{"Location", location.toEncoded()}}};
}

// Creates both tokens of a session and records them. The access token has three JWT parts, but
// _checkBearer looks the whole string up in _access and does not read the claims, so changing the
// stored entry is what ends a token early.
IssuedTokens FakeQuorvelService::_mint(const QString& sub, const QString& clientId,
                                       qint64 expiresIn) {
    const qint64 now = nowSecs();
    const boost::json::object header{{"alg", "none"}, {"typ", "JWT"}};
    const boost::json::object claims{{"sub", s(sub)},
                                     {"iat", now},
                                     {"exp", now + expiresIn},
                                     {"jti", ++_serial},
                                     {"client_id", s(clientId)}};
    const QString access = QString::fromLatin1(b64url(toJson(header)) + '.' +
                                               b64url(toJson(claims)) + '.' + b64url("fake"));
    _access.insert(access, Access{sub, now + expiresIn, false});
    const QString refresh = QStringLiteral("rt-") + randomToken();
    _refresh.insert(refresh, Refresh{sub, clientId, true});
    return {access, refresh, clientId, expiresIn};
}

// Registers a new client when none is named, because _token refuses a refresh from an unknown one.
// A client id passed in is used without checking that it is registered.
IssuedTokens FakeQuorvelService::issueTokens(const QString& sub, qint64 expiresIn,
                                             QString clientId) {
    if (clientId.isEmpty()) clientId = registerClient();
    return _mint(sub, clientId, expiresIn);
}

// Marks entries and doesn't remove them: _checkBearer can then answer 403 token_revoked, where a
// removed token would get the 401 for an unknown one.
void FakeQuorvelService::revokeSession(const QString& sub) {
    for (auto& a : _access)
        if (a.sub == sub) a.revoked = true;
    for (auto& r : _refresh)
        if (r.sub == sub) r.valid = false;
}

void FakeQuorvelService::revokeRefreshToken(const QString& refreshToken) {
    if (_refresh.contains(refreshToken)) _refresh[refreshToken].valid = false;
}

void FakeQuorvelService::expireAccessToken(const QString& accessToken) {
    if (_access.contains(accessToken)) _access[accessToken].expiresAt = 0;
}

// Grant type and client are settled before the grant is touched, so a request refused for either
// leaves the code or refresh token usable. Failures from there on are 400 invalid_grant.
FakeQuorvelService::Response FakeQuorvelService::_token(const RecordedRequest& request) {
    if (request.method != "POST") return {405, "{\"error\":\"Method not allowed\"}"};
    if (!request.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        return {400, oauthError("invalid_request", QStringLiteral("Send the form url-encoded"))};
    const auto f = parseForm(request.body);
    const QString grant = f.value(QStringLiteral("grant_type"));
    const QString clientId = f.value(QStringLiteral("client_id"));
    if (grant != u"authorization_code" && grant != u"refresh_token")
        return {400,
                oauthError("unsupported_grant_type", QStringLiteral("Unsupported grant type"))};
    if (!_clients.contains(clientId))
        return {401, oauthError("invalid_client", QStringLiteral("Unknown client"))};

    const auto invalidGrant = [](const char* why) {
        return Response{400, oauthError("invalid_grant", QString::fromLatin1(why))};
    };
    IssuedTokens tokens;
    if (grant == u"authorization_code") {
        // take removes the code before it is checked, so a failed exchange uses it up too. An
        // unknown code yields a default Code, whose empty clientId the next line catches.
        const Code code = _codes.take(f.value(QStringLiteral("code"))); // one use only
        if (code.clientId.isEmpty() || code.expiresAt < nowSecs())
            return invalidGrant("The authorization code is invalid or expired");
        if (code.clientId != clientId)
            return invalidGrant("The authorization code belongs to another client");
        if (code.redirectUri != f.value(QStringLiteral("redirect_uri")))
            return invalidGrant("redirect_uri does not match the authorization request");
        const QByteArray verifier = f.value(QStringLiteral("code_verifier")).toLatin1();
        const QByteArray challenge =
            b64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
        // The verifier's SHA-256 in base64url must equal the challenge kept by _authorize. Lengths
        // from 43 to 128 are accepted, both ends included.
        if (verifier.size() < 43 || verifier.size() > 128 || challenge != code.challenge.toLatin1())
            return invalidGrant("PKCE verification failed");
        tokens = _mint(code.sub, clientId, _accessLifetime);
    } else {
        const QString old = f.value(QStringLiteral("refresh_token"));
        const auto found = _refresh.find(old);
        if (found == _refresh.end() || !found->valid)
            return invalidGrant("The refresh token is invalid or was revoked");
        if (found->clientId != clientId)
            return invalidGrant("The refresh token belongs to another client");
        // Copied first because _mint inserts into _refresh, after which found must not be used.
        const QString sub = found->sub;
        tokens = _mint(sub, clientId, _accessLifetime);
        // In this mode the reply has no refresh_token and the old one stays valid; the new one
        // from _mint is removed, as the client never learns of it. Otherwise the old token is
        // marked invalid and the client must switch to the new one.
        if (_refreshOmitsToken) {
            _refresh.remove(tokens.refreshToken);
            tokens.refreshToken.clear();
        } else {
            _refresh[old].valid = false; // rotation
        }
    }
    boost::json::object answer{{"access_token", s(tokens.accessToken)},
                               {"token_type", "Bearer"},
                               {"expires_in", tokens.expiresIn},
                               {"scope", "openid email inbox:read"}};
    if (!tokens.refreshToken.isEmpty()) answer["refresh_token"] = s(tokens.refreshToken);
    return {200, toJson(answer)};
}

// ---------------------------------------------------------------- inbox

std::optional<FakeQuorvelService::Response>
FakeQuorvelService::_checkBearer(const RecordedRequest& request) {
    const QByteArray authorization = request.header("Authorization");
    if (!authorization.startsWith("Bearer "))
        return Response{401, "{\"error\":\"Missing bearer token\"}"};
    const auto found = _access.constFind(QString::fromLatin1(authorization.mid(7)));
    if (found == _access.constEnd()) return Response{401, "{\"error\":\"Invalid token\"}"};
    // Tested before expiry, so a token that is both revoked and expired gets the 403.
    if (found->revoked)
        return Response{403, "{\"code\":\"token_revoked\",\"error\":\"Your access to Quorvel was "
                             "revoked. Sign in again.\"}"};
    // A token minted at second 1000 for 60 seconds works through 1059 and is refused from 1060.
    if (found->expiresAt <= nowSecs()) return Response{401, "{\"error\":\"Token expired\"}"};
    return std::nullopt;
}

boost::json::object FakeQuorvelService::fax(const QString& id, const QString& receivedAt,
                                            const QString& status) {
    return {{"id", s(id)},
            {"status", s(status)},
            {"receivedAt", s(receivedAt)},
            {"pageCount", 1},
            {"s3Key", "faxes/" + s(id) + ".pdf"},
            {"userId", "user-1"},
            {"fromNumber", "+15550001111"}};
}

// One empty page of 612 by 792 points. There is no cross-reference table, so a reader has to
// locate the objects by scanning the file.
QByteArray FakeQuorvelService::minimalPdf() {
    return QByteArrayLiteral("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                             "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                             "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
                             "trailer<</Root 1 0 R>>\n%%EOF\n");
}

// The random fileId names the download, so its URL can't be worked out from the fax id. Equal ids
// are not rejected: lookups by id take the first added, while setFaxStatus and removeFax act on
// every match.
void FakeQuorvelService::addFax(boost::json::object record, QByteArray pdf) {
    Fax f{std::move(record), std::move(pdf), QStringLiteral("f-") + randomToken(12), ++_serial};
    _faxes.append(std::move(f));
}

void FakeQuorvelService::setFaxStatus(const QString& id, const QString& status) {
    for (auto& f : _faxes)
        if (stringMember(f.record, "id") == id) f.record["status"] = s(status);
}

QByteArray FakeQuorvelService::downloadPath(const QString& id) const {
    for (const auto& f : _faxes)
        if (stringMember(f.record, "id") == id) return "/files/" + f.fileId.toLatin1() + ".pdf";
    return {};
}

void FakeQuorvelService::removeFax(const QString& id) {
    _faxes.removeIf([&](const Fax& f) { return stringMember(f.record, "id") == id; });
}

// The pointers refer into _faxes and hold until that list changes. receivedAt is compared as text,
// so the order follows time when the stamps share one fixed-width format; of two equal stamps, seq
// 7 comes before seq 4.
QList<const FakeQuorvelService::Fax*> FakeQuorvelService::_newestFirst() const {
    QList<const Fax*> out;
    for (const auto& f : _faxes)
        out.append(&f);
    std::stable_sort(out.begin(), out.end(), [](const Fax* a, const Fax* b) {
        const QString ra = stringMember(a->record, "receivedAt");
        const QString rb = stringMember(b->record, "receivedAt");
        return ra != rb ? ra > rb : a->seq > b->seq;
    });
    return out;
}

FakeQuorvelService::Response FakeQuorvelService::_inbox(const RecordedRequest& request) {
    if (request.method != "GET") return {405, "{\"error\":\"Method not allowed\"}"};
    if (auto refused = _checkBearer(request)) return *refused;
    const QByteArray& path = request.path;
    if (path == "/v1/inbox") {
        const auto p = parseForm(request.rawQuery);
        bool ok = true;
        // Without a limit 50 applies. 0, -1 and abc are refused, and 1000 passes but is cut to 500
        // in the loop.
        const int limit =
            p.contains(QStringLiteral("limit")) ? p.value(QStringLiteral("limit")).toInt(&ok) : 50;
        if (!ok || limit < 1) return {400, "{\"error\":\"limit must be a positive integer\"}"};
        boost::json::array data;
        for (const Fax* f : _newestFirst()) {
            if (qsizetype(data.size()) >= std::min(limit, 500)) break;
            data.push_back(f->record);
        }
        // data is complete by now, so a slot that adds or changes a fax affects the next listing,
        // not this one.
        Q_EMIT inboxListed();
        return {200, toJson(boost::json::object{{"data", std::move(data)}})};
    }
    if (path == "/v1/inbox/unread") {
        const auto unread = std::count_if(_faxes.begin(), _faxes.end(), [](const Fax& f) {
            return stringMember(f.record, "status") == u"received";
        });
        return {200,
                toJson(boost::json::object{{"data", boost::json::object{{"unread", unread}}}})};
    }
    if (path == "/v1/inbox/numbers") return {200, toJson(_numbers)};
    // unread and numbers were matched above, so a fax with one of those ids can't be fetched here.
    // An id that contains a slash has to be sent with %2F, which is decoded after the check.
    const QByteArray encoded = path.mid(int(qstrlen("/v1/inbox/")));
    if (encoded.isEmpty() || encoded.contains('/')) return {404, "{\"error\":\"Not found\"}"};
    const QString id = QUrl::fromPercentEncoding(encoded);
    for (const auto& f : _faxes) {
        if (stringMember(f.record, "id") != id) continue;
        boost::json::object data = f.record;
        // Added to a copy, so the stored record and the listings don't gain the URL. It follows
        // the advertised base when one is set.
        data["downloadUrl"] = s((_advertised.isEmpty() ? baseUrl() : _advertised) +
                                QStringLiteral("/files/") + f.fileId + QStringLiteral(".pdf"));
        return {200, toJson(boost::json::object{{"data", std::move(data)}})};
    }
    return {404, "{\"error\":\"Fax not found\"}"};
}

FakeQuorvelService::Response FakeQuorvelService::_download(const RecordedRequest& request) {
    // Noted even when the header's value is empty. The request is then handled as usual, so the
    // fault shows up in the records and not in the answer.
    if (request.hasHeader("Authorization"))
        _faults << QStringLiteral("A PDF download carried an Authorization header");
    if (request.method != "GET") return {405, "{\"error\":\"Method not allowed\"}"};
    for (const auto& f : _faxes)
        if (request.path == "/files/" + f.fileId.toLatin1() + ".pdf")
            return {200, f.pdf, "application/pdf", {}};
    return {404, "<html>No such file</html>", "text/html", {}};
}

// ---------------------------------------------------------------- control routes

FakeQuorvelService::Response FakeQuorvelService::_controlRoute(const RecordedRequest& request) {
    // A missing or malformed body counts as an empty object, so a route sees absent members and
    // not a parse error.
    const auto body = parseObject(request.body).value_or(boost::json::object{});
    const QByteArray route = request.path.mid(int(qstrlen("/_control/")));
    const Response ok{200, "{}"};
    if (route == "fax") {
        const auto* record = body.if_contains("record");
        if (!record || !record->is_object() || !record->as_object().contains("id"))
            return {400, "{\"error\":\"record with an id required\"}"};
        const QString pdf = stringMember(body, "pdfBase64");
        addFax(record->as_object(),
               pdf.isEmpty() ? minimalPdf() : QByteArray::fromBase64(pdf.toLatin1()));
        const QString id = stringMember(record->as_object(), "id");
        return {200, toJson(boost::json::object{{"downloadPath", downloadPath(id).toStdString()}})};
    }
    if (route == "status") {
        setFaxStatus(stringMember(body, "id"), stringMember(body, "status"));
        return ok;
    }
    if (route == "script") {
        Scripted plan;
        // A missing status, or one that is not an integer, such as 200.0, leaves plan.status
        // unset, and the real handler then answers.
        if (const auto* st = body.if_contains("status"); st && st->is_int64())
            plan.status = int(st->as_int64());
        plan.body = stringMember(body, "body").toUtf8();
        if (body.contains("contentType"))
            plan.contentType = stringMember(body, "contentType").toUtf8();
        if (const auto* d = body.if_contains("delayMs"); d && d->is_int64())
            plan.delay = std::chrono::milliseconds(d->as_int64());
        if (const auto* st = body.if_contains("sticky"); st && st->is_bool())
            plan.sticky = st->as_bool();
        if (const auto* dc = body.if_contains("dropConnection"); dc && dc->is_bool())
            plan.dropConnection = dc->as_bool();
        script(stringMember(body, "path").toUtf8(), plan);
        return ok;
    }
    if (route == "clock") {
        const auto* skew = body.if_contains("skewSeconds");
        setClockSkew(std::chrono::seconds(skew && skew->is_int64() ? skew->as_int64() : 0));
        return ok;
    }
    if (route == "tokens") {
        const auto* e = body.if_contains("expiresIn");
        const auto t =
            issueTokens(stringMember(body, "sub"), e && e->is_int64() ? e->as_int64() : 3600);
        return {200, toJson(boost::json::object{{"access_token", s(t.accessToken)},
                                                {"refresh_token", s(t.refreshToken)},
                                                {"client_id", s(t.clientId)},
                                                {"expires_in", t.expiresIn}})};
    }
    if (route == "revoke") {
        revokeSession(stringMember(body, "sub"));
        return ok;
    }
    if (route == "outcome") {
        const QString kind = stringMember(body, "kind");
        AuthorizeOutcome o =
            kind == u"error"        ? AuthorizeOutcome::failWith(stringMember(body, "error"),
                                                                 stringMember(body, "error_description"))
            : kind == u"noRedirect" ? AuthorizeOutcome::noRedirect()
            : kind == u"wrongState" ? AuthorizeOutcome::wrongState()
                                    : AuthorizeOutcome::approve();
        queueAuthorizeOutcome(o);
        return ok;
    }
    if (route == "requests") {
        boost::json::array list;
        for (const auto& r : _requests) {
            // An object holds one value per name, so of headers repeated with the same spelling
            // the last is listed.
            boost::json::object headers;
            for (const auto& [name, value] : r.headers)
                headers[name.toStdString()] = value.toStdString();
            list.push_back(boost::json::object{{"method", r.method.toStdString()},
                                               {"path", r.path.toStdString()},
                                               {"query", s(r.query.toString())},
                                               {"headers", std::move(headers)},
                                               {"body", r.body.toStdString()}});
        }
        boost::json::array faults;
        for (const auto& f : _faults)
            faults.push_back(boost::json::string(s(f)));
        return {200, toJson(boost::json::object{{"requests", std::move(list)},
                                                {"faults", std::move(faults)}})};
    }
    return {404, "{\"error\":\"Unknown control route\"}"};
}

// ---------------------------------------------------------------- browser

FakeBrowser::FakeBrowser(QObject* parent)
    : QObject(parent) {}

// Returns true at once, before the request has finished; the result arrives through visitFinished.
// Up to 5 redirects are followed, which makes at most 6 requests.
bool FakeBrowser::open(const QUrl& url) {
    _visit(url, 5);
    return true;
}

void FakeBrowser::_visit(const QUrl& url, int hopsLeft) {
    _visited.append(url);
    QNetworkRequest request(url);
    // Keeps Qt from following redirects itself, so _visit sees each hop and can record its URL.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = _network.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, url, hopsLeft] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray location = reply->rawHeader("Location");
        // When the hops run out, a redirect is reported as the final answer with its 3xx status. A
        // relative Location is resolved against the URL just visited.
        if (status >= 300 && status < 400 && !location.isEmpty() && hopsLeft > 0) {
            _visit(url.resolved(QUrl::fromEncoded(location)), hopsLeft - 1);
            return;
        }
        // Counted once per chain, not per hop. status is 0 when no HTTP answer came, since the
        // attribute is then unset.
        ++_finished;
        Q_EMIT visitFinished(url, status);
    });
}

} // namespace quorvel::test
