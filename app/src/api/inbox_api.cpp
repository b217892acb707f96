/*
 * Turns calls on the fax inbox into GET requests to the Quorvel service and reads the JSON answers
 * into the program's own types. The public methods build a URL and hand it, with a share of the
 * connection's state, to free coroutines that don't need the object itself. Calls to the API pass
 * through one function that adds the token, renews it once and maps failing statuses to
 * exceptions. PDF downloads take a separate path without a token. The shared state also keeps the
 * service time that a listing leaves for later readers.
 */
#include "api/inbox_api.h"

#include "api/errors.h"
#include "api/http_date.h"
#include "api/user_agent_client.h"
#include "auth/auth_session.h"

#include <QUrlQuery>

#include <boost/json.hpp>

#include <climits>
#include <cmath>

namespace quorvel {

namespace {

const QString expiredText = QStringLiteral("Your Quorvel sign-in expired. Sign in again.");
const QString endedText = QStringLiteral("Your Quorvel sign-in was ended. Sign in again.");

// The integer part of any JSON number, clamped to int: counts come from outside.
int clampedInteger(const boost::json::value& v) {
    double d = 0;
    if (v.is_int64()) {
        const std::int64_t i = v.get_int64();
        return int(std::clamp<std::int64_t>(i, INT_MIN, INT_MAX));
    }
    if (v.is_uint64())
        return v.get_uint64() > std::uint64_t(INT_MAX) ? INT_MAX : int(v.get_uint64());
    d = v.get_double();
    // NaN would fail both range comparisons below and reach the cast.
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d >= double(INT_MAX)) return INT_MAX;
    if (d <= double(INT_MIN)) return INT_MIN;
    return int(d);
}

// "data" as an array: absent or null gives none; anything else is malformed.
const boost::json::array* dataArray(const boost::json::object& body, const char* what) {
    const auto* data = body.if_contains("data");
    if (!data || data->is_null()) return nullptr;
    if (!data->is_array())
        throw MalformedDataError(
            QStringLiteral("The %1 answer's \"data\" is not a list").arg(QLatin1String(what)));
    return &data->get_array();
}

QString qs(boost::json::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Either sign is enough: the exact code, or the phrase inside a plain string "error". An "error"
// that is an object is not searched.
bool isRevoked(const boost::json::object& body) {
    if (const auto* code = body.if_contains("code");
        code && code->is_string() && code->get_string() == "token_revoked")
        return true;
    const auto* error = body.if_contains("error");
    return error && error->is_string() &&
           qs(error->get_string()).contains(u"access to Quorvel was revoked");
}

// The text parsed as a JSON object; an empty object when it is not JSON or not an object.
boost::json::object decode(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    boost::system::error_code ec;
    // With an error code passed in, a syntax error is reported through `ec` instead of thrown, so
    // an HTML error page simply decodes to an empty object.
    boost::json::value value = boost::json::parse(
        boost::json::string_view(utf8.constData(), std::size_t(utf8.size())), ec);
    if (ec || !value.is_object()) return {};
    return std::move(value.get_object());
}

// A 200 answer's body (absent only for a 404 when allowed) and its Date header.
struct Answer {
    std::optional<boost::json::object> body;
    QByteArray date;
};

} // namespace

// Shared by all calls of one HttpInboxApi, including those that outlive it. Only `lastServiceTime`
// changes after construction.
struct HttpInboxApi::Parts {
    AppEnvironment environment;
    std::shared_ptr<UserAgentClient> http;
    std::shared_ptr<AuthSession> session;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds downloadTimeout;
    std::optional<Instant> lastServiceTime;
};

namespace {

// The parameters are taken by value because a coroutine's reference parameters could dangle once
// it is suspended. Each attempt gets the full timeout, so a call that repeats after a 401 may take
// longer than one timeout.
QCoro::Task<HttpResponse> authed(std::shared_ptr<HttpInboxApi::Parts> parts, QUrl url,
                                 QString token) {
    return parts->http->get(std::move(url),
                            {{QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()}},
                            parts->timeout);
}

// The authenticated GET with its status handling. `parts` is this call's own share of the
// connection: whatever happens to the HttpInboxApi, the client and session stay valid.
QCoro::Task<Answer> authedGet(std::shared_ptr<HttpInboxApi::Parts> parts, QUrl url,
                              bool allow404 = false) {
    const QString token = co_await parts->session->accessToken();
    // `url` is copied here, not moved, because the repeat after a 401 needs it again.
    HttpResponse response = co_await authed(parts, url, token);
    if (response.status == 401) {
        const QString fresh = co_await parts->session->forceRefresh();
        response = co_await authed(parts, url, fresh);
        if (response.status == 401) throw SignInRequired(expiredText);
    }
    if (allow404 && response.status == 404) co_return Answer{};
    // Decoded before the status is judged, since a 403 and the error message below both depend on
    // the body.
    boost::json::object body = decode(response.text());
    // Must come before the general error handling, or a revoked sign-in would surface as an
    // ordinary ApiException.
    if (response.status == 403 && isRevoked(body)) throw SignInRequired(endedText);
    if (response.status == 200) co_return Answer{std::move(body), response.header("Date")};

    const QString fallback = QStringLiteral("Quorvel API error %1").arg(response.status);
    QString message;
    // {"error":"Busy"} and {"error":{"message":"Busy"}} both give "Busy"; a message of 42 gives
    // "42". With no usable message, a 500 reads "Quorvel API error 500".
    if (const auto* error = body.if_contains("error")) {
        if (error->is_string()) {
            message = qs(error->get_string());
        } else if (error->is_object()) {
            // A missing or null "message" would read "null"; the fallback says more.
            if (const auto* m = error->get_object().if_contains("message"); m && !m->is_null())
                message = m->is_string() ? qs(m->get_string())
                                         : QString::fromStdString(boost::json::serialize(*m));
        }
    }
    throw ApiException(message.trimmed().isEmpty() ? fallback : message);
}

QCoro::Task<QList<ReceivedFax>> listing(std::shared_ptr<HttpInboxApi::Parts> parts, QUrl url) {
    // A 404 throws here, so the body is always present when this returns.
    const Answer answer = co_await authedGet(parts, std::move(url));
    QList<ReceivedFax> faxes;
    if (const auto* data = dataArray(*answer.body, "inbox")) {
        faxes.reserve(qsizetype(data->size()));
        for (const auto& element : *data)
            if (element.is_object()) faxes.append(ReceivedFax::fromJson(element.get_object()));
    }
    // Set only after the whole list was read, so a malformed answer leaves the previous time in
    // place. A listing whose date can't be read replaces it.
    parts->lastServiceTime = parseHttpDate(answer.date);
    co_return faxes;
}

QCoro::Task<int> unread(std::shared_ptr<HttpInboxApi::Parts> parts, QUrl url) {
    const Answer answer = co_await authedGet(parts, std::move(url));
    const auto* data = answer.body->if_contains("data");
    if (!data || data->is_null()) co_return 0;
    if (!data->is_object())
        throw MalformedDataError(QStringLiteral("The unread answer's \"data\" is not an object"));
    const auto* count = data->get_object().if_contains("unread");
    // A missing or non-numeric count is 0, so the string "7" counts as none.
    co_return count && count->is_number() ? clampedInteger(*count) : 0;
}

QCoro::Task<std::optional<FaxDetail>> detailOf(std::shared_ptr<HttpInboxApi::Parts> parts,
                                               QUrl url) {
    const Answer answer = co_await authedGet(parts, std::move(url), true);
    if (!answer.body) co_return std::nullopt;
    const auto* data = answer.body->if_contains("data");
    // Unlike in the lists, missing or null data is an error here: only a 404 means that the fax is
    // unknown.
    if (!data || !data->is_object()) throw ApiException(QStringLiteral("Malformed fax detail"));
    co_return FaxDetail::fromJson(data->get_object());
}

QCoro::Task<QByteArray> download(std::shared_ptr<HttpInboxApi::Parts> parts, WireUrl url) {
    HttpResponse response;
    try {
        response =
            co_await parts->http->get(std::move(url), {}, parts->downloadTimeout, kPdfBudget);
    } catch (const ResponseTooLarge&) {
        // Thrown again as the same type, so callers can still tell it apart, but with the limit in
        // whole megabytes.
        throw ResponseTooLarge(QStringLiteral("Downloaded file is too large (over %1 MB)")
                                   .arg(kPdfBudget / (1024 * 1024)));
    }
    if (response.status != 200)
        throw ApiException(QStringLiteral("Download failed (%1)").arg(response.status));
    // The marker must be the very first bytes, so a web page sent with status 200 is refused.
    if (!response.body.startsWith("%PDF-"))
        throw ApiException(QStringLiteral("Downloaded file is not a PDF"));
    co_return response.body;
}

QCoro::Task<ReceivingInfo> numbers(std::shared_ptr<HttpInboxApi::Parts> parts, QUrl url) {
    const Answer answer = co_await authedGet(parts, std::move(url));
    const boost::json::object& body = *answer.body;
    // Numbers and account are read independently: entries without a usable number are skipped, and
    // a blank e-mail leaves the field as it was initialised.
    ReceivingInfo info;
    if (const auto* data = dataArray(body, "receiving numbers")) {
        for (const auto& element : *data) {
            if (!element.is_object()) continue;
            const auto* number = element.get_object().if_contains("number");
            if (number && number->is_string() && !number->get_string().empty())
                info.numbers.append(qs(number->get_string()));
        }
    }
    if (const auto* account = body.if_contains("account"); account && account->is_object()) {
        const auto* email = account->get_object().if_contains("email");
        if (email && email->is_string()) {
            const QString trimmed = qs(email->get_string()).trimmed();
            if (!trimmed.isEmpty()) info.accountEmail = trimmed;
        }
    }
    co_return info;
}

} // namespace

HttpInboxApi::HttpInboxApi(AppEnvironment environment, std::shared_ptr<UserAgentClient> http,
                           std::shared_ptr<AuthSession> session, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds downloadTimeout)
    : _parts(
          std::make_shared<Parts>(Parts{std::move(environment), std::move(http), std::move(session),
                                        timeout, downloadTimeout, std::nullopt})) {}

// An id can't add path segments or a query: "a/b?c" becomes "a%2Fb%3Fc".
QByteArray HttpInboxApi::encodeComponent(const QString& text) {
    // toPercentEncoding keeps letters, digits and - . _ ~; encodeURIComponent also keeps these.
    return QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()"));
}

QUrl HttpInboxApi::_u(const QByteArray& encodedPath,
                      const QList<std::pair<QString, QString>>& query) const {
    // The path is joined to the base URL as text, so it must start with a slash and already be
    // encoded.
    QUrl url = QUrl::fromEncoded(_parts->environment.apiBaseUrl().toUtf8() + encodedPath,
                                 QUrl::StrictMode);
    if (!query.isEmpty()) {
        QUrlQuery q;
        // Keys and values are escaped beforehand because QUrlQuery would leave separators in them
        // ambiguous: "a&b" goes in as "a%26b" and stays one value.
        for (const auto& [key, value] : query)
            q.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                           QString::fromLatin1(QUrl::toPercentEncoding(value)));
        url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return url;
}

QCoro::Task<QList<ReceivedFax>> HttpInboxApi::list(int limit) {
    return listing(_parts, _u("/v1/inbox", {{QStringLiteral("limit"), QString::number(limit)}}));
}

QCoro::Task<int> HttpInboxApi::unreadCount() {
    return unread(_parts, _u("/v1/inbox/unread"));
}

QCoro::Task<std::optional<FaxDetail>> HttpInboxApi::detail(QString id) {
    return detailOf(_parts, _u("/v1/inbox/" + encodeComponent(id)));
}

QCoro::Task<QByteArray> HttpInboxApi::fetchPdf(QString downloadUrl) {
    // The link comes from the service and goes out byte for byte, as it was signed; it is
    // fetched without the bearer token, and only over https unless it stays on this machine.
    const std::shared_ptr<Parts> parts = _parts; // nothing of `this` after the first wait
    const WireUrl url = WireUrl::parse(downloadUrl);
    if (!url.isTls() && !url.isLoopback())
        throw MalformedDataError(QStringLiteral("The fax's download link is not https"));
    co_return co_await download(parts, url);
}

QCoro::Task<ReceivingInfo> HttpInboxApi::receivingInfo() {
    return numbers(_parts, _u("/v1/inbox/numbers"));
}

std::optional<Instant> HttpInboxApi::lastServiceTime() const {
    return _parts->lastServiceTime;
}

} // namespace quorvel
