#include "api/user_agent_client.h"

#include "api/errors.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QStringDecoder>
#include <QTimer>

namespace quorvel {

// What a running request needs after it resumes. Shared with the request coroutines so
// that they never touch a client that was destroyed while they waited.
struct UserAgentClient::State {
    QNetworkAccessManager* inner = nullptr;
    QByteArray userAgent;
    bool closed = false;
    QSet<QNetworkReply*> running;
};

namespace {

QByteArray mediaParameter(const QByteArray& contentType, const QByteArray& name) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts[i].trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq < 0 || part.left(eq).trimmed().toLower() != name) continue;
        QByteArray value = part.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value.trimmed();
    }
    return {};
}

bool isJson(const QByteArray& contentType) {
    const QByteArray mediaType = contentType.split(';').first().trimmed().toLower();
    return mediaType == "application/json" || mediaType.endsWith("+json");
}

// A transfer ended with a complete HTTP answer (any status), as opposed to a broken one.
// Qt reports statuses as errors too (400 as ProtocolInvalidOperationError, 407 as a proxy
// error), so only the transport failures count here.
bool isHttpAnswer(QNetworkReply::NetworkError error) {
    return error == QNetworkReply::NoError ||
           (error >= QNetworkReply::ProxyConnectionRefusedError &&
            error != QNetworkReply::ProtocolUnknownError &&
            error != QNetworkReply::ProtocolFailure);
}

// Qt's error texts may quote the whole URL, whose query can hold a signed download link.
QString withoutUrl(QString text, const QUrl& url) {
    for (const QString& form :
         {url.toString(), url.toDisplayString(), QString::fromLatin1(url.toEncoded())})
        if (!form.isEmpty()) text.replace(form, url.host());
    return text;
}

// Deletes the reply later unless its manager already deleted it (a request task that is
// destroyed only after its client was).
struct ReplyGuard {
    QPointer<QNetworkReply> reply;
    ~ReplyGuard() {
        if (reply) reply->deleteLater();
    }
};

} // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

QString HttpResponse::text() const {
    const QByteArray charset = mediaParameter(contentType, "charset");
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) return decoder.decode(body);
    }
    if (isJson(contentType)) return QString::fromUtf8(body);
    return QString::fromLatin1(body);
}

UserAgentClient::UserAgentClient(std::unique_ptr<QNetworkAccessManager> inner, QString userAgent)
    : _inner(std::move(inner))
    , _userAgent(std::move(userAgent))
    , _state(std::make_shared<State>()) {
    _state->inner = _inner.get();
    _state->userAgent = _userAgent.toUtf8();
}

UserAgentClient::~UserAgentClient() {
    close();
}

void UserAgentClient::close() {
    _state->closed = true;
    // Aborting resumes the waiting coroutines at once; they remove themselves from the set.
    const QSet<QNetworkReply*> running = _state->running;
    for (QNetworkReply* reply : running)
        if (_state->running.contains(reply)) reply->abort();
}

bool UserAgentClient::isClosed() const {
    return _state->closed;
}

const QString& UserAgentClient::userAgent() const {
    return _userAgent;
}

QCoro::Task<HttpResponse> UserAgentClient::get(QUrl url, HttpHeaders headers,
                                               std::chrono::milliseconds timeout) {
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return _send(_state, std::move(request), QByteArrayLiteral("GET"), {}, timeout);
}

QCoro::Task<HttpResponse> UserAgentClient::post(QUrl url, HttpHeaders headers, QByteArray body,
                                                std::chrono::milliseconds timeout) {
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return _send(_state, std::move(request), QByteArrayLiteral("POST"), std::move(body), timeout);
}

QCoro::Task<HttpResponse> UserAgentClient::send(QNetworkRequest request, QByteArray method,
                                                QByteArray body,
                                                std::chrono::milliseconds timeout) {
    return _send(_state, std::move(request), std::move(method), std::move(body), timeout);
}

QCoro::Task<HttpResponse> UserAgentClient::_send(std::shared_ptr<State> state,
                                                 QNetworkRequest request, QByteArray method,
                                                 QByteArray body,
                                                 std::chrono::milliseconds timeout) {
    const QUrl url = request.url();
    const QString host = url.host();
    if (state->closed)
        throw NetworkError(QStringLiteral("The connection to %1 is closed").arg(host));

    request.setRawHeader(QByteArrayLiteral("User-Agent"), state->userAgent);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    QNetworkReply* raw = nullptr;
    if (method == "GET" && body.isEmpty())
        raw = state->inner->get(request);
    else
        raw = state->inner->sendCustomRequest(request, method, body);
    const ReplyGuard guard{raw};
    state->running.insert(raw);

    // The limit covers the whole transfer; Qt's transfer timeout only bounds idle time.
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, raw, [&timedOut, raw] {
        timedOut = true;
        raw->abort();
    });
    limit.start(timeout);

    co_await raw;

    limit.stop();
    state->running.remove(raw);
    if (timedOut)
        throw TimeoutError(QStringLiteral("The request to %1 did not finish within %2 seconds")
                               .arg(host)
                               .arg(double(timeout.count()) / 1000.0));
    if (state->closed && raw->error() == QNetworkReply::OperationCanceledError)
        throw NetworkError(QStringLiteral("The request to %1 was stopped").arg(host));
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || !isHttpAnswer(raw->error()))
        throw NetworkError(QStringLiteral("Could not reach %1: %2")
                               .arg(host, withoutUrl(raw->errorString(), url)));

    HttpResponse response;
    response.status = status.toInt();
    response.body = raw->readAll();
    response.contentType = raw->rawHeader(QByteArrayLiteral("Content-Type"));
    response.headers = raw->rawHeaderPairs();
    co_return response;
}

} // namespace quorvel
