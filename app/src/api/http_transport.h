#pragma once

#include "api/proxy_lookup.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

namespace quorvel {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One complete HTTP answer, whatever its status.
struct HttpResponse {
    int status = 0;
    QByteArray body;
    QByteArray contentType; // Content-Type as sent, may be empty
    // The first header of that name (compared without case); empty when absent.
    QByteArray header(const QByteArray& name) const;
    HttpHeaders headers;
    // The body decoded by its declared charset; JSON without one as UTF-8, other content
    // without a known charset as Latin-1.
    QString text() const;
};

// Where a request goes: http or https, host, port, and the request-target (path and query)
// exactly as it is written on the request line. A signed link can be refused when a single
// escape of it changes, so a link from outside is kept byte for byte (`parse`), never
// normalised the way QUrl does.
class WireUrl {
public:
    // A URL this program built. Throws MalformedDataError unless it is absolute http(s).
    WireUrl(const QUrl& url); // NOLINT: implicit on purpose, every QUrl of ours is one
    // A URL as text from outside, kept byte for byte (the fragment is never sent). Throws
    // MalformedDataError for anything but an absolute http(s) URL of printable ASCII
    // without user information.
    static WireUrl parse(const QString& text);

    bool isTls() const { return _tls; }
    // Without brackets for an IPv6 literal.
    const QString& host() const { return _host; }
    quint16 port() const { return _port; }
    const QByteArray& target() const { return _target; }
    // The Host header: the host, bracketed when IPv6, with the port unless it is the default.
    QByteArray authority() const;
    // 127.0.0.0/8, ::1 or localhost.
    bool isLoopback() const;

private:
    WireUrl() = default;
    bool _tls = false;
    QString _host;
    quint16 _port = 0;
    QByteArray _target;
};

struct HttpRequest {
    QByteArray method = "GET";
    WireUrl url;
    HttpHeaders headers;
    QByteArray body;
};

// Collects an answer's status line and header lines as libcurl hands them over, one line
// at a time. A new status line starts the answer afresh: interim answers (100 Continue) and
// answers to an authentication round come before the final one.
class HttpHeaderLines {
public:
    // One line, with or without its line end. False when it is neither a status line, a
    // header line nor the empty line that ends the head.
    bool add(QByteArrayView line);
    // The status and headers so far; the body is left empty.
    HttpResponse take() { return std::move(_response); }

private:
    HttpResponse _response;
    QByteArray _length; // the Content-Length so far
};

// The plain HTTP client under a connection, on libcurl: HTTP/1.1, or HTTP/2 where an https
// server offers it, over TLS verified against the system's certificate authorities plus
// those named by SSL_CERT_FILE and SSL_CERT_DIR, host names checked against the
// certificate's subject alternative names. Proxies as ProxyLookup chooses them, with the
// authentication the proxy asks for and the credentials of the proxy URL; IPv6 and IPv4 are
// tried side by side.
//
// A request goes out exactly once: each uses a connection of its own that is never reused,
// so libcurl never repeats it on another connection, and when its connection drops before the
// whole answer arrived (a reset in the middle of a body included) it fails with
// NetworkError. No redirects, no cookies, no compression.
//
// Errors: TimeoutError when the time limit passes, ResponseTooLarge when the answer's body
// passes the byte budget, NetworkError for every failure of the transfer and once closed,
// MalformedDataError for a method or header that could not be sent as it is. Messages name
// the host only, never the request-target (a link's query may be a signature) or a header.
// Event-loop thread only. Requests still running when it is closed or destroyed fail with
// NetworkError.
class HttpTransport {
public:
    struct Options {
        // Fixed addresses for host names, in libcurl's resolve form
        // "host:port:address[,address...]"; the system's resolver answers the rest.
        QByteArrayList resolve;
        // Where the desktop's proxy settings come from; empty: libproxy.
        ProxyLookup::DesktopProxies desktopProxies;
    };

    HttpTransport();
    explicit HttpTransport(Options options);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // The whole exchange, proxy lookup, connection and body included, must finish within
    // `timeout`.
    QCoro::Task<HttpResponse> send(HttpRequest request, std::chrono::milliseconds timeout,
                                   qint64 maxBodyBytes);

    // Aborts running requests and refuses new ones. Idempotent.
    void close();
    bool isClosed() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace quorvel
