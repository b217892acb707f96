// The hand-written HTTP/1.1 transport the application used before libcurl, kept only so that
// bench/transport_bench.cpp can measure both in one run.
#pragma once

#include "api/http_transport.h"

#include <QSslConfiguration>

namespace quorvel::legacy {

// Reads one HTTP/1.1 answer from the bytes of a connection as they arrive: the status line
// and headers (interim 1xx answers are skipped), then a body framed by Content-Length,
// chunked transfer coding or the end of the connection. A body longer than its byte budget
// is refused as soon as that shows: from Content-Length before any of it is read, else
// when the bytes received pass the budget; nothing past the budget is kept.
class HttpResponseReader {
public:
    enum class Status { needMore, done, malformed, tooLarge };

    HttpResponseReader(qint64 maxBodyBytes, bool headRequest = false);

    // Takes the next bytes received.
    Status feed(const QByteArray& bytes);
    // The peer closed the connection: ends a body framed by the connection's end.
    Status finish();

    Status status() const { return _status; }
    // Why the answer is malformed.
    const QString& problem() const { return _problem; }
    // The answer, once done.
    HttpResponse take() { return std::move(_response); }

private:
    enum class Phase { head, lengthBody, closeBody, chunkSize, chunkData, chunkDataEnd, trailer };
    Status _fail(const QString& problem);
    Status _head();
    Status _body();
    bool _line(QByteArray* line);

    qint64 _budget;
    bool _headRequest;
    Phase _phase = Phase::head;
    Status _status = Status::needMore;
    QString _problem;
    QByteArray _buffer;
    qsizetype _headBytes = 0;
    qint64 _remaining = 0; // of the body or of the current chunk
    HttpResponse _response;
};

// The plain HTTP client under a connection: HTTP/1.1 over TCP, or TLS verified against the
// system's certificate authorities. One connection per request ("Connection: close"), so a
// request goes out exactly once: when its connection drops before the whole answer arrived
// it fails with NetworkError and is never sent again (Qt's own client silently repeats such
// requests, POSTs included). No redirects, no cookies, no proxies, no compression.
//
// Errors: TimeoutError when the time limit passes, ResponseTooLarge when the answer's body
// passes the byte budget, NetworkError for every failure of the transfer and once closed.
// Messages name the host only, never the request-target (a link's query may be a signature)
// or a header. Event-loop thread only. Requests still running when it is closed or
// destroyed fail with NetworkError.
class HttpTransport {
public:
    // `tls` is what https connections use; tests add their own certificate authority.
    explicit HttpTransport(QSslConfiguration tls = QSslConfiguration::defaultConfiguration());
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // The whole exchange, connection and body included, must finish within `timeout`.
    QCoro::Task<HttpResponse> send(HttpRequest request, std::chrono::milliseconds timeout,
                                   qint64 maxBodyBytes);

    // Aborts running requests and refuses new ones. Idempotent.
    void close();
    bool isClosed() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace quorvel::legacy
