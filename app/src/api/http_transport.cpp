/*
 * Sends each HTTP request as a coroutine that returns the complete answer from memory or throws.
 * send() checks the request, settles the proxy, then starts a Transfer, which sets up a libcurl
 * handle, collects head and body through callbacks and emits finished() once. The coroutine wakes
 * on that signal and takes the response or rethrows the error. The transport, its coroutines and
 * its transfers share one State, which therefore outlives the transport while a request is
 * pending. Web addresses are kept as raw bytes, so a target goes out as it was written.
 */
#include "api/http_transport.h"

#include "api/curl_multi.h"
#include "api/errors.h"
#include "api/proxy_lookup.h"
#include "api/tls_authorities.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QStringDecoder>
#include <qcoro/qcorosignal.h>

#include <curl/curl.h>

#include <algorithm>

namespace quorvel {

namespace detail {
class Transfer;
}

namespace {

// Starts at index 1 because part 0 is the media type itself. `name` must be given in lower case,
// since only the header's side is lowered. The first match wins and loses its quotes: `text/plain;
// charset="utf-8"` gives utf-8.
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

// The suffix test also accepts types such as application/problem+json. Splitting an empty value
// still yields one part, so first() has something to return.
bool isJson(const QByteArray& contentType) {
    const QByteArray mediaType = contentType.split(';').first().trimmed().toLower();
    return mediaType == "application/json" || mediaType.endsWith("+json");
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// RFC 9110 token characters: methods and header names.
bool isToken(const QByteArray& text) {
    if (text.isEmpty()) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok) return false;
    }
    return true;
}

// A line break would end the header and begin another, and a NUL would cut short the C string
// handed to libcurl.
bool isFieldValue(const QByteArray& value) {
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// Printable ASCII without space: what a request-target may hold.
bool isTargetText(QByteArrayView text) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // compare wrongly.
    for (const char c : text)
        if (uchar(c) <= 0x20 || uchar(c) >= 0x7f) return false;
    return true;
}

// Below this an answer's body grows as any other buffer does.
constexpr qsizetype kSmallBody = 1024 * 1024;

// Four significant digits: 1572864 bytes reads as 1.5.
QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'g', 4);
}

} // namespace

// ------------------------------------------------------------------------------ HttpResponse

QByteArray HttpResponse::header(const QByteArray& name) const {
    // The first of several equal names wins. An absent header and an empty one look alike to the
    // caller.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

QString HttpResponse::text() const {
    // A charset named by the answer comes first. If it is missing or unknown to the decoder, JSON
    // is read as UTF-8 and everything else as Latin-1, which has a character for every byte and so
    // cannot fail.
    const QByteArray charset = mediaParameter(contentType, "charset");
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) return decoder.decode(body);
    }
    if (isJson(contentType)) return QString::fromUtf8(body);
    return QString::fromLatin1(body);
}

// ------------------------------------------------------------------------------ WireUrl

WireUrl::WireUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"https" && scheme != u"http"))
        throw MalformedDataError(QStringLiteral("Not a web address"));
    _tls = scheme == u"https";
    _host = url.host();
    _port = quint16(url.port(_tls ? 443 : 80));
    // The fully encoded form is plain ASCII, so toLatin1() loses nothing. The fragment is left
    // out, as it is not part of a request.
    _target = url.path(QUrl::FullyEncoded).toLatin1();
    if (_target.isEmpty()) _target = "/";
    if (url.hasQuery()) _target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
}

WireUrl WireUrl::parse(const QString& text) {
    const auto refuse = [] {
        return MalformedDataError(QStringLiteral("The link is not a usable web address"));
    };
    const QByteArray bytes = text.toUtf8();
    if (!isTargetText(bytes)) throw refuse();
    const qsizetype schemeEnd = bytes.indexOf("://");
    // Covers both a missing separator (-1) and an empty scheme (0).
    if (schemeEnd <= 0) throw refuse();
    const QByteArray scheme = bytes.left(schemeEnd).toLower();
    if (scheme != "http" && scheme != "https") throw refuse();

    WireUrl url;
    url._tls = scheme == "https";
    const qsizetype authorityStart = schemeEnd + 3;
    qsizetype authorityEnd = bytes.size();
    for (const char stop : {'/', '?', '#'}) {
        const qsizetype at = bytes.indexOf(stop, authorityStart);
        if (at >= 0) authorityEnd = std::min(authorityEnd, at);
    }
    const QByteArray authority = bytes.mid(authorityStart, authorityEnd - authorityStart);
    // Credentials in a link would go nowhere we want them to.
    if (authority.isEmpty() || authority.contains('@')) throw refuse();
    QByteArray host = authority;
    QByteArray port;
    // An IPv6 literal holds colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "::1", rest ":8080" and port "8080".
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf(']');
        if (close < 0) throw refuse();
        host = authority.mid(1, close - 1);
        const QByteArray rest = authority.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(':')) throw refuse();
        port = rest.mid(1);
        if (QHostAddress(QString::fromLatin1(host)).protocol() != QAbstractSocket::IPv6Protocol)
            throw refuse();
    } else if (const qsizetype colon = authority.lastIndexOf(':'); colon >= 0) {
        host = authority.left(colon);
        port = authority.mid(colon + 1);
    }
    url._port = url._tls ? 443 : 80;
    // "host:" with nothing after the colon keeps the scheme's default port.
    if (!port.isEmpty()) {
        bool ok = false;
        const uint number = port.toUInt(&ok);
        // toUInt() would accept a leading plus sign, hence the separate test. The upper bound
        // keeps the cast to quint16 from wrapping, as 65536 would turn into 0.
        if (!ok || number == 0 || number > 65535 || port.startsWith('+')) throw refuse();
        url._port = quint16(number);
    }
    // The host must be one QUrl understands the same way; it is not percent-encoded.
    const QUrl check(QStringLiteral("http://") + QString::fromLatin1(authority), QUrl::StrictMode);
    if (host.isEmpty() || host.contains('%') || !check.isValid() || check.host().isEmpty())
        throw refuse();
    // Takes the spelling QUrl settled on, so "Example.COM" becomes "example.com".
    url._host = check.host();

    QByteArray target = bytes.mid(authorityEnd);
    if (const qsizetype hash = target.indexOf('#'); hash >= 0) target.truncate(hash);
    // A request target has to begin with a slash: "?a=1" becomes "/?a=1".
    if (target.isEmpty() || target.startsWith('?')) target.prepend('/');
    url._target = target;
    return url;
}

QByteArray WireUrl::authority() const {
    // The host is stored without brackets, so an IPv6 address gets them back here. The port is
    // written only when it differs from the scheme's default.
    QByteArray out = _host.contains(u':') ? '[' + _host.toLatin1() + ']' : _host.toUtf8();
    if (_port != (_tls ? 443 : 80)) out += ':' + QByteArray::number(_port);
    return out;
}

bool WireUrl::isLoopback() const {
    return isLoopbackHost(_host);
}

// ------------------------------------------------------------------------ HttpHeaderLines

bool HttpHeaderLines::add(QByteArrayView line) {
    // Takes the head one line at a time and keeps what it has learned between calls. False means
    // the answer must be given up. A status of 0 stands for "no status line yet", and until one
    // arrives every other line is refused.
    if (line.endsWith('\n')) line.chop(1);
    if (line.endsWith('\r')) line.chop(1);
    if (line.startsWith("HTTP/")) {
        // "HTTP/1.1 200 OK", "HTTP/2 200"; the reason phrase may be empty or missing.
        _response = HttpResponse();
        // Each status line starts a new head, as when an interim 100 comes before the 200, so
        // lengths are compared only within one answer.
        _length.clear();
        const qsizetype space = line.indexOf(' ');
        // Exactly three characters must follow the space, then the end or another space. In
        // "HTTP/2 200" the space is at 6 and the size is 10, which fits; "HTTP/2 2000" has a digit
        // at index 10 and is refused.
        if (space < 0 || line.size() < space + 4 ||
            (line.size() > space + 4 && line[space + 4] != ' '))
            return false;
        int status = 0;
        for (const char c : line.sliced(space + 1, 3)) {
            if (c < '0' || c > '9') return false;
            status = status * 10 + (c - '0');
        }
        if (status < 100) return false;
        _response.status = status;
        return true;
    }
    if (line.isEmpty()) return _response.status != 0;
    // Folded lines are obsolete and a known way to smuggle headers.
    const qsizetype colon = line.indexOf(':');
    if (_response.status == 0 || line.startsWith(' ') || line.startsWith('\t') || colon <= 0 ||
        !isToken(line.first(colon).toByteArray()))
        return false;
    const QByteArray name = line.first(colon).toByteArray();
    const QByteArray value = line.sliced(colon + 1).toByteArray().trimmed();
    if (_response.contentType.isEmpty() && name.compare("Content-Type", Qt::CaseInsensitive) == 0)
        _response.contentType = value;
    // libcurl takes the last of several lengths and reads "+1" as 1; lengths that disagree
    // or are not plain digits frame no answer.
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        for (const QByteArray& part : value.split(',')) {
            const QByteArray length = part.trimmed();
            if (length.isEmpty() || !std::all_of(length.begin(), length.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            if (_length.isEmpty()) _length = length;
            // Lengths are compared as text: "5, 5" passes, while "5, 6" and "5, 05" do not.
            // `_length` lasts from line to line, so repeated headers are held to the same rule.
            if (length != _length) return false;
        }
    }
    _response.headers.append({name, value});
    return true;
}

// ------------------------------------------------------------------------------ transfer

struct HttpTransport::State {
    // `proxies` reads the member `options`, not the moved-from argument, so `options` must stay
    // declared before it.
    explicit State(Options given)
        : options(std::move(given))
        , proxies(options.desktopProxies) {}
    Options options;
    CurlMulti multi;
    ProxyLookup proxies;
    TlsAuthorities authorities;
    bool closed = false;
    // Pointers that are not owned: a Transfer enters itself when constructed and leaves when
    // destroyed, so each entry points to a live object.
    QSet<detail::Transfer*> running;
    // Handles of finished transfers, reset, for the next ones: making one is a good part of
    // what a small request costs.
    QList<CURL*> spare;
    // Each Transfer holds a reference to this state, so none is left by now and the spare handles
    // are already detached from `multi`.
    ~State() {
        for (CURL* easy : std::as_const(spare))
            curl_easy_cleanup(easy);
    }
};

namespace detail {

// One request on a libcurl handle of its own; `finished` is emitted once, with either a
// response or an error.
class Transfer : public QObject {
    Q_OBJECT
public:
    Transfer(std::shared_ptr<HttpTransport::State> state, QString host, qint64 budget,
             std::chrono::milliseconds timeout)
        : _state(std::move(state))
        , _host(std::move(host))
        , _budget(budget)
        , _timeout(timeout) {
        _state->running.insert(this);
    }

    // The order matters. Removing the handle also drops a result still waiting to be delivered,
    // whose callback holds `this`. The reset then makes the handle forget its pointers into this
    // object, and only after that may the lists be freed, since libcurl does not copy them. Up to
    // four handles are kept for reuse.
    ~Transfer() override {
        _state->running.remove(this);
        if (_easy) {
            _state->multi.remove(_easy);
            curl_easy_reset(_easy);
            if (_state->spare.size() < 4)
                _state->spare.append(_easy);
            else
                curl_easy_cleanup(_easy);
        }
        curl_slist_free_all(_headers);
        curl_slist_free_all(_resolve);
    }

    // `left` is what remains of the time limit; `proxy` as ProxyLookup chose it.
    void start(HttpRequest request, QList<QByteArray> headerLines, std::chrono::milliseconds left,
               const std::optional<QByteArray>& proxy) {
        _easy = _state->spare.isEmpty() ? curl_easy_init() : _state->spare.takeLast();
        if (!_easy) {
            _finish(std::make_exception_ptr(
                NetworkError(QStringLiteral("Could not reach %1: out of resources").arg(_host))));
            return;
        }
        _target = request.url.target();
        // libcurl does not copy the body it is given below, so it has to live in this object until
        // the transfer ends. The URL string is copied and may stay local.
        _body = std::move(request.body);
        const QByteArray url =
            (request.url.isTls() ? "https://" : "http://") + request.url.authority() + _target;
        // curl_easy_setopt() is variadic and converts nothing, so each value must already have the
        // exact type of its option: 1L and not 1, curl_off_t for the large sizes.
        const auto set = [this](CURLoption option, auto value) {
            curl_easy_setopt(_easy, option, value);
        };
        set(CURLOPT_URL, url.constData());
        // The link goes out as it was signed: no dot segments removed, nothing re-encoded.
        set(CURLOPT_PATH_AS_IS, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, _errorText);
        // libcurl repeats a request on a new connection when a reused one turns out dead,
        // a POST included; a connection of its own for each request rules that out.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_TIMEOUT_MS, long(std::max<qint64>(1, left.count())));
        set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(_budget));
        set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 200L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
        // Without a value the option stays unset, and libcurl falls back to its proxy environment
        // variables.
        if (proxy) set(CURLOPT_PROXY, proxy->constData());
        _state->authorities.use(_easy);
        for (const QByteArray& entry : std::as_const(_state->options.resolve))
            _resolve = curl_slist_append(_resolve, entry.constData());
        if (_resolve) set(CURLOPT_RESOLVE, _resolve);

        const QByteArray& method = request.method;
        // An empty POST, PUT or PATCH still takes the body path, so that it goes out with a length
        // of 0. HEAD is tested first, so a body given with it is not sent.
        const bool hasBody =
            !_body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH";
        if (method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (hasBody) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(_body.size()));
            set(CURLOPT_POSTFIELDS, _body.constData());
            // Setting the post fields already makes the request a POST; other methods, a GET with
            // a body included, need their name put back.
            if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.constData());
        } else if (method != "GET") {
            set(CURLOPT_CUSTOMREQUEST, method.constData());
        }
        for (const QByteArray& line : std::as_const(headerLines))
            _headers = curl_slist_append(_headers, line.constData());
        set(CURLOPT_HTTPHEADER, _headers);

        set(CURLOPT_HEADERFUNCTION, &Transfer::_onHeader);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::_onBody);
        set(CURLOPT_WRITEDATA, this);
        // The result comes as a posted event, so _done() never runs inside start(). A refusal does
        // finish at once, before the caller could wait for the signal.
        if (!_state->multi.add(_easy, [this](CURLcode result) { _done(result); }))
            _finish(std::make_exception_ptr(NetworkError(
                QStringLiteral("Could not reach %1: the request could not start").arg(_host))));
    }

    // The handle is removed first, so no result can follow the error given here. After the
    // transfer has finished, this does nothing.
    void stop(std::exception_ptr why) {
        if (_finished) return;
        _state->multi.remove(_easy);
        _finish(std::move(why));
    }
    bool isFinished() const { return _finished; }
    std::exception_ptr error() const { return _error; }
    // Moves the response out, so it can be taken only once.
    HttpResponse takeResponse() { return std::move(_response); }

Q_SIGNALS:
    void finished();

private:
    // libcurl passes the byte count in the third argument; the second is always 1. Returning
    // another number than it passed makes libcurl abort, and `_badHead` tells _done() the reason.
    static size_t _onHeader(char* data, size_t, size_t size, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const QByteArrayView line(data, qsizetype(size));
        if (line.startsWith("HTTP/")) transfer->_received.clear(); // an earlier round's body
        if (!transfer->_lines.add(line)) {
            transfer->_badHead = true;
            return 0;
        }
        return size;
    }

    static size_t _onBody(char* data, size_t, size_t size, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        QByteArray& body = transfer->_received;
        if (body.isEmpty()) {
            // Room for the whole declared body at once: growing step by step copies the body
            // and holds it twice for a moment.
            curl_off_t length = -1;
            // The length stays -1 when none was declared. One above the budget reserves nothing,
            // so a header alone cannot claim more memory than the request allows.
            curl_easy_getinfo(transfer->_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length > 0 && length <= transfer->_budget) body.reserve(qsizetype(length));
        } else if (body.size() + qint64(size) > body.capacity() && body.size() >= kSmallBody) {
            // No length, and more than a small answer: the whole budget as address space, of
            // which only what is written ever becomes memory; trimmed when the body is done.
            body.reserve(qsizetype(transfer->_budget));
        }
        // Checked before the append, so the stored body never exceeds the budget: with a budget of
        // 10 and 8 bytes held, 2 more fit and 3 abort. This counts bytes received, so it also
        // holds for answers that declare no length.
        if (body.size() + qint64(size) > transfer->_budget) {
            transfer->_tooLarge = true;
            return 0;
        }
        body.append(data, qsizetype(size));
        return size;
    }

    // Turns libcurl's result into a response or one error. The flags are needed because an abort
    // from either callback comes back as the same write error; they tell an oversized body from a
    // malformed head.
    void _done(CURLcode result) {
        if (_finished) return;
        if (result == CURLE_OK) {
            _response = _lines.take();
            long status = 0;
            curl_easy_getinfo(_easy, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 100 && status <= 999) {
                _response.status = int(status);
                // Gives back the unused part of a large reservation. Less than 1 MB of slack is
                // left alone, as squeezing can copy the whole body.
                if (_received.capacity() - _received.size() >= kSmallBody) _received.squeeze();
                _response.body = std::move(_received);
                _finish(nullptr);
                return;
            }
            // libcurl was content but the status is out of range; control goes on to the errors
            // below and ends at the malformed answer.
            _badHead = true;
        }
        _received.clear();
        if (_tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            _finish(std::make_exception_ptr(
                ResponseTooLarge(QStringLiteral("The answer from %1 is larger than %2 MB")
                                     .arg(_host, megabytes(_budget)))));
        } else if (result == CURLE_OPERATION_TIMEDOUT) {
            // Names the caller's whole limit, not the part left after the proxy lookup; 1500 ms
            // reads as 1.5 seconds.
            _finish(std::make_exception_ptr(
                TimeoutError(QStringLiteral("The request to %1 did not finish within %2 seconds")
                                 .arg(_host)
                                 .arg(double(_timeout.count()) / 1000.0))));
        } else if (_badHead) {
            _finish(std::make_exception_ptr(NetworkError(
                QStringLiteral("The connection to %1 sent a malformed answer").arg(_host))));
        } else {
            curl_off_t sent = 0;
            curl_easy_getinfo(_easy, CURLINFO_REQUEST_SIZE, &sent);
            _finish(std::make_exception_ptr(
                NetworkError((sent > 0 ? QStringLiteral("The connection to %1 broke: %2")
                                       : QStringLiteral("Could not reach %1: %2"))
                                 .arg(_host, _why(result)))));
        }
    }

    // libcurl's own words when they give no part of the link away, else its short text.
    QString _why(CURLcode result) const {
        // The buffer starts zeroed, so it is empty when libcurl wrote nothing. A target of just
        // "/" is not searched for, because it gives nothing away and a slash may occur in any
        // message.
        const QByteArray detail(_errorText);
        if (detail.isEmpty() || detail.contains('@') ||
            (_target.size() > 1 && detail.contains(_target)))
            return QString::fromUtf8(curl_easy_strerror(result));
        return QString::fromUtf8(detail);
    }

    // The first outcome wins. The flag and the error must be set before the signal, since it may
    // resume the waiting coroutine at once, and that reads both.
    void _finish(std::exception_ptr error) {
        if (_finished) return;
        _finished = true;
        _error = std::move(error);
        Q_EMIT finished();
    }

    std::shared_ptr<HttpTransport::State> _state;
    QString _host;
    qint64 _budget;
    std::chrono::milliseconds _timeout;
    CURL* _easy = nullptr;
    curl_slist* _headers = nullptr;
    curl_slist* _resolve = nullptr;
    QByteArray _target;
    QByteArray _body;
    // libcurl writes here during the transfer, so the buffer must last until the handle is reset.
    char _errorText[CURL_ERROR_SIZE] = {};
    HttpHeaderLines _lines;
    QByteArray _received;
    bool _tooLarge = false;
    bool _badHead = false;
    bool _finished = false;
    std::exception_ptr _error;
    HttpResponse _response;
};

// The request's header lines for libcurl, or MalformedDataError.
QList<QByteArray> headerLines(const HttpRequest& request) {
    if (!isToken(request.method))
        throw MalformedDataError(QStringLiteral("Not a valid request method"));
    QList<QByteArray> lines;
    bool contentType = false;
    for (const auto& [name, value] : request.headers) {
        // Checked before the skip below, so a malformed value throws even in a header that would
        // be left out.
        if (!isToken(name) || !isFieldValue(value))
            throw MalformedDataError(QStringLiteral("Not a valid request header"));
        // Framing and the connection are this client's business.
        if (name.compare("Host", Qt::CaseInsensitive) == 0 ||
            name.compare("Connection", Qt::CaseInsensitive) == 0 ||
            name.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
            name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0 ||
            name.compare("Expect", Qt::CaseInsensitive) == 0)
            continue;
        contentType = contentType || name.compare("Content-Type", Qt::CaseInsensitive) == 0;
        // "Name:" would tell libcurl to leave the header out; "Name;" sends it empty.
        lines.append(value.isEmpty() ? name + ';' : name + ": " + value);
    }
    // libcurl adds these unless told not to; the service never needed them.
    lines.append("Accept:");
    lines.append("Expect:");
    // For a request with a body libcurl would otherwise claim a form-encoded type that the caller
    // never gave.
    if (!contentType) lines.append("Content-Type:");
    lines.append("Connection: close");
    return lines;
}

} // namespace detail

// ------------------------------------------------------------------------------ HttpTransport

HttpTransport::HttpTransport()
    : HttpTransport(Options{}) {}

HttpTransport::HttpTransport(Options options)
    : _state(std::make_shared<State>(std::move(options))) {}

HttpTransport::~HttpTransport() {
    close();
}

// The flag goes up first, so that code resumed by a stopped transfer cannot send anew. stop()
// emits a signal whose receivers may change the set, hence the copy, and the lookup before a
// pointer is used. Requests still waiting for a proxy are not in the set; they see the flag when
// they resume.
void HttpTransport::close() {
    _state->closed = true;
    const QSet<detail::Transfer*> running = _state->running;
    for (detail::Transfer* transfer : running)
        if (_state->running.contains(transfer))
            transfer->stop(std::make_exception_ptr(
                NetworkError(QStringLiteral("The request was stopped: its connection closed"))));
}

bool HttpTransport::isClosed() const {
    return _state->closed;
}

QCoro::Task<HttpResponse>
HttpTransport::send(HttpRequest request, std::chrono::milliseconds timeout, qint64 maxBodyBytes) {
    // Only the shared state is used after the first suspension: the transport itself may be
    // gone by then.
    const std::shared_ptr<State> state = _state;
    const QString host = request.url.host();
    if (state->closed)
        throw NetworkError(QStringLiteral("The connection to %1 is closed").arg(host));
    // Done before the proxy lookup, so a malformed request fails without waiting.
    QList<QByteArray> lines = detail::headerLines(request);

    QElapsedTimer clock;
    // Started before the lookup, so its time counts against the limit: of 30000 ms, a lookup of
    // 400 ms leaves 29600 for the transfer.
    clock.start();
    const auto settled = ProxyLookup::settled(request.url);
    std::optional<QByteArray> proxy;
    if (settled) {
        proxy = settled->proxy;
    } else {
        proxy = co_await state->proxies.desktopProxy(request.url, timeout);
        if (!proxy)
            throw TimeoutError(
                QStringLiteral("The desktop's proxy settings for %1 did not answer within %2 "
                               "seconds")
                    .arg(host)
                    .arg(double(timeout.count()) / 1000.0));
    }
    // close() may have run during the wait, when there was no Transfer yet for it to stop.
    if (state->closed)
        throw NetworkError(QStringLiteral("The request was stopped: its connection closed"));
    const std::chrono::milliseconds left = timeout - std::chrono::milliseconds(clock.elapsed());
    if (left.count() <= 0)
        throw TimeoutError(QStringLiteral("The request to %1 did not finish within %2 seconds")
                               .arg(host)
                               .arg(double(timeout.count()) / 1000.0));

    // The coroutine resumes from inside the transfer's own signal, so deleting it directly would
    // free an object whose _finish() is still running; deleteLater() waits for the event loop.
    std::shared_ptr<detail::Transfer> transfer(
        new detail::Transfer(state, host, maxBodyBytes, timeout),
        [](detail::Transfer* t) { t->deleteLater(); });
    transfer->start(std::move(request), std::move(lines), left, proxy);
    // start() can fail at once, and its signal has then already gone out; waiting for it would
    // never end.
    if (!transfer->isFinished()) co_await qCoro(transfer.get(), &detail::Transfer::finished);
    if (const auto error = transfer->error()) std::rethrow_exception(error);
    co_return transfer->takeResponse();
}

} // namespace quorvel

#include "http_transport.moc"
