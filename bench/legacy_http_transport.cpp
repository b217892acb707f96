/*
 * Sends one HTTP/1.1 request over a fresh TCP or TLS connection and parses the answer while it
 * arrives. HttpTransport::send() builds the request bytes, registers an Exchange in the state it
 * shares with close(), and suspends until that Exchange emits finished. The Exchange passes what
 * it reads from the socket to HttpResponseReader, a state machine that keeps partial lines and
 * bodies between calls. Success, the time limit, close() and socket or parse errors all end in
 * Exchange::_finish(), after which send() returns the response or rethrows the stored error.
 */
#include "legacy_http_transport.h"

#include "api/errors.h"

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <qcoro/qcorosignal.h>

namespace quorvel::legacy {

namespace {

// A status line and headers longer than this are not an answer this client needs.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
// What one read takes from a socket, and so the most a socket buffers for us.
constexpr qint64 kReadChunk = 256 * 1024;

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

// A CR or LF inside a value would end its header line early and start another one. An empty value
// passes.
bool isFieldValue(const QByteArray& value) {
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// Four significant digits, with 1 MB taken as 1048576 bytes: 1572864 gives "1.5".
QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'g', 4);
}

} // namespace

// ------------------------------------------------------------------------ HttpResponseReader

HttpResponseReader::HttpResponseReader(qint64 maxBodyBytes, bool headRequest)
    : _budget(maxBodyBytes)
    , _headRequest(headRequest) {}

// The problem is worded to follow "The connection to <host>", as Exchange::_malformed() joins
// them: "The connection to example.org closed without answering".
HttpResponseReader::Status HttpResponseReader::_fail(const QString& problem) {
    _problem = problem;
    _buffer.clear();
    return _status = Status::malformed;
}

// Takes one complete line off the front of the buffer, without its LF or CRLF. Returns false and
// consumes nothing while the LF has not arrived, so the caller can try again after the next
// feed(). The line ending counts towards _headBytes: "A: b\r\n" adds 6.
bool HttpResponseReader::_line(QByteArray* line) {
    const qsizetype end = _buffer.indexOf('\n');
    if (end < 0) return false;
    *line = _buffer.left(end);
    if (line->endsWith('\r')) line->chop(1);
    _buffer.remove(0, end + 1);
    _headBytes += end + 1;
    return true;
}

HttpResponseReader::Status HttpResponseReader::feed(const QByteArray& bytes) {
    // A final status sticks: bytes fed after it are ignored and the same status comes back.
    if (_status != Status::needMore) return _status;
    _buffer += bytes;
    return _phase == Phase::head ? _head() : _body();
}

HttpResponseReader::Status HttpResponseReader::finish() {
    if (_status != Status::needMore) return _status;
    if (_phase == Phase::closeBody) return _status = Status::done;
    // This holds only if not a single byte came. After an interim answer the status is 0 again,
    // but _headBytes is not, so such a close is reported as an incomplete answer.
    if (_phase == Phase::head && _response.status == 0 && _buffer.isEmpty() && _headBytes == 0)
        return _fail(QStringLiteral("closed without answering"));
    return _fail(QStringLiteral("closed before the whole answer arrived"));
}

HttpResponseReader::Status HttpResponseReader::_head() {
    QByteArray line;
    while (_line(&line)) {
        if (_headBytes > kMaxHeadBytes) return _fail(QStringLiteral("sent too long a header"));
        if (_response.status == 0) {
            // "HTTP/1.x 200 OK"; the reason phrase may be empty or missing.
            if (line.size() < 12 || !line.startsWith("HTTP/1.") || line[8] != ' ' ||
                (line.size() > 12 && line[12] != ' '))
                return _fail(QStringLiteral("sent an answer that is not HTTP/1.1"));
            int status = 0;
            for (const char c : line.mid(9, 3)) {
                if (c < '0' || c > '9')
                    return _fail(QStringLiteral("sent an answer without a valid status"));
                // "204" goes through 2 and 20 to 204. A value such as "099" passes the digit test
                // and is refused by the range test below.
                status = status * 10 + (c - '0');
            }
            if (status < 100) return _fail(QStringLiteral("sent an answer without a valid status"));
            _response.status = status;
            continue;
        }
        if (!line.isEmpty()) {
            // Folded lines are obsolete and a known way to smuggle headers.
            const qsizetype colon = line.indexOf(':');
            if (line.startsWith(' ') || line.startsWith('\t') || colon <= 0 ||
                !isToken(line.left(colon)))
                return _fail(QStringLiteral("sent a malformed header"));
            _response.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            continue;
        }
        // End of the head. Interim answers (100 Continue and the like) come before the real one.
        if (_response.status < 200) {
            if (_response.status == 101)
                return _fail(QStringLiteral("switched protocols without being asked"));
            // Back at status 0, the next line is read as a status line again. _headBytes keeps
            // counting, so interim answers and the final head share one limit.
            _response = {};
            continue;
        }
        _response.contentType = _response.header("Content-Type");
        if (_headRequest || _response.status == 204 || _response.status == 304)
            return _status = Status::done;

        // Values are split at commas, so a repeated header and a single header with a list are
        // treated alike: two lines "Content-Length: 5" and one "Content-Length: 5, 5" both give
        // the list 5, 5.
        QList<QByteArray> codings, lengths;
        for (const auto& [name, value] : std::as_const(_response.headers)) {
            if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
                for (const QByteArray& coding : value.split(','))
                    if (!coding.trimmed().isEmpty()) codings.append(coding.trimmed().toLower());
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                for (const QByteArray& length : value.split(','))
                    lengths.append(length.trimmed());
        }
        // When an answer has both headers, the transfer coding decides the framing and the lengths
        // are not looked at.
        if (!codings.isEmpty()) {
            // No compression was asked for, so chunked is the only coding that may come.
            if (codings != QList<QByteArray>{"chunked"})
                return _fail(QStringLiteral("sent a transfer coding that was not asked for"));
            _phase = Phase::chunkSize;
        } else if (!lengths.isEmpty()) {
            // Repeated lengths must match as text, so "5, 5" is accepted but "5, 6" and "5, 05"
            // are not. Eighteen digits stay below the qint64 maximum of about 9.2e18, so the
            // conversion cannot overflow.
            for (const QByteArray& length : lengths) {
                if (length != lengths.first() || length.isEmpty() || length.size() > 18)
                    return _fail(QStringLiteral("sent an invalid Content-Length"));
                for (const char c : length)
                    if (c < '0' || c > '9')
                        return _fail(QStringLiteral("sent an invalid Content-Length"));
            }
            _remaining = lengths.first().toLongLong();
            // A length equal to the budget is still allowed. The test comes before reserve(),
            // which keeps a server from making this client allocate more than the budget.
            if (_remaining > _budget) return _status = Status::tooLarge;
            _response.body.reserve(qsizetype(_remaining));
            _phase = Phase::lengthBody;
        } else {
            _phase = Phase::closeBody;
        }
        // The buffer may already hold the start of the body, or all of it. A Content-Length of 0
        // is also completed here, without waiting for bytes that will never come.
        return _body();
    }
    // The test inside the loop sees complete lines only; this one also counts the unfinished line,
    // which would otherwise grow without limit while no LF arrives.
    if (_buffer.size() + _headBytes > kMaxHeadBytes)
        return _fail(QStringLiteral("sent too long a header"));
    return Status::needMore;
}

// Works through the buffer until it runs dry or the answer ends. A phase that is complete sets the
// next one and breaks out of the switch, so that the loop goes on with the bytes left over;
// several small chunks can thus be handled in one call.
HttpResponseReader::Status HttpResponseReader::_body() {
    for (;;) {
        switch (_phase) {
        case Phase::head:
            return _head();
        case Phase::closeBody:
            // No length was announced, so the size is tested as bytes arrive and before they are
            // appended. This phase never reports done by itself: finish() does that when the peer
            // closes.
            if (_response.body.size() + _buffer.size() > _budget) {
                _buffer.clear();
                return _status = Status::tooLarge;
            }
            _response.body += _buffer;
            _buffer.clear();
            return Status::needMore;
        case Phase::lengthBody:
        case Phase::chunkData: {
            // With 10 bytes remaining and 4 buffered, 4 are moved, 6 remain and more input is
            // needed. With 10 remaining and 15 buffered, the last 5 stay in the buffer for the
            // next phase.
            const qsizetype take = qsizetype(std::min<qint64>(_remaining, _buffer.size()));
            _response.body.append(_buffer.constData(), take);
            _buffer.remove(0, take);
            _remaining -= take;
            if (_remaining > 0) return Status::needMore;
            if (_phase == Phase::lengthBody) {
                _buffer.clear();
                return _status = Status::done;
            }
            _phase = Phase::chunkDataEnd;
            break;
        }
        case Phase::chunkDataEnd: {
            QByteArray line;
            // Chunk data is followed by an empty line. A lone CR may still be waiting for its LF,
            // but more than two bytes without an LF cannot be that line.
            if (!_line(&line))
                return _buffer.size() > 2 ? _fail(QStringLiteral("sent a malformed chunk"))
                                          : Status::needMore;
            if (!line.isEmpty()) return _fail(QStringLiteral("sent a malformed chunk"));
            _phase = Phase::chunkSize;
            break;
        }
        case Phase::chunkSize: {
            QByteArray line;
            if (!_line(&line)) {
                if (_buffer.size() > 4096) return _fail(QStringLiteral("sent a malformed chunk"));
                return Status::needMore;
            }
            if (const qsizetype semicolon = line.indexOf(';'); semicolon >= 0)
                line.truncate(semicolon); // chunk extensions mean nothing to us
            line = line.trimmed();
            // At most 15 hex digits stay below 2^60, so neither the conversion nor the sum with
            // the body size below overflows. "1a" is 26, and so is "1A;name=x" once its extension
            // is cut off.
            bool ok = !line.isEmpty() && line.size() <= 15;
            for (const char c : line)
                ok = ok &&
                     ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
            if (!ok) return _fail(QStringLiteral("sent a malformed chunk"));
            _remaining = line.toLongLong(nullptr, 16);
            if (_remaining == 0) {
                _headBytes = 0; // the trailer has the head's limit of its own
                _phase = Phase::trailer;
                break;
            }
            // The announced chunk size is tested before its data is taken, so a chunk that would
            // pass the budget is refused without storing any of it.
            if (_response.body.size() + _remaining > _budget) {
                _buffer.clear();
                return _status = Status::tooLarge;
            }
            _phase = Phase::chunkData;
            break;
        }
        // Trailer lines are read and dropped, not added to the response headers; the empty line
        // after them ends the answer.
        case Phase::trailer: {
            QByteArray line;
            while (_line(&line)) {
                if (_headBytes > kMaxHeadBytes)
                    return _fail(QStringLiteral("sent too long a trailer"));
                if (line.isEmpty()) {
                    _buffer.clear();
                    return _status = Status::done;
                }
            }
            if (_buffer.size() + _headBytes > kMaxHeadBytes)
                return _fail(QStringLiteral("sent too long a trailer"));
            return Status::needMore;
        }
        }
    }
}

// ------------------------------------------------------------------------------ exchange

namespace detail {

// One request on its own connection, driven by the socket's signals; `finished` is emitted
// once, with either a response or an error.
class Exchange : public QObject {
    Q_OBJECT
public:
    Exchange(QByteArray requestBytes, WireUrl url, qint64 budget, bool headRequest,
             const QSslConfiguration& tls, std::chrono::milliseconds timeout)
        : _bytes(std::move(requestBytes))
        , _url(std::move(url))
        , _reader(budget, headRequest)
        , _budget(budget)
        , _tls(tls)
        , _timeout(timeout) {}

    // The signals are connected before the connection attempt begins, so that an early failure is
    // not missed. Such a failure can finish the exchange before start() returns, which send()
    // checks for.
    void start() {
        _deadline.setSingleShot(true);
        _deadline.setTimerType(Qt::PreciseTimer);
        connect(&_deadline, &QTimer::timeout, this, [this] {
            _finish(std::make_exception_ptr(
                TimeoutError(QStringLiteral("The request to %1 did not finish within %2 seconds")
                                 .arg(_url.host())
                                 .arg(double(_timeout.count()) / 1000.0))));
        });
        _deadline.start(_timeout);
        if (_url.isTls()) {
            auto* socket = new QSslSocket(this);
            socket->setSslConfiguration(_tls);
            // Set after the configuration, so it replaces whatever verify mode _tls carries.
            socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
            connect(socket, &QSslSocket::encrypted, this, &Exchange::_send);
            // The errors are noted but not ignored, so the handshake still fails. _failed() then
            // reports this text in place of the socket's own.
            connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
                if (!errors.isEmpty()) _tlsProblem = errors.first().errorString();
            });
            _socket = socket;
        } else {
            _socket = new QTcpSocket(this);
            connect(_socket, &QTcpSocket::connected, this, &Exchange::_send);
        }
        _socket->setReadBufferSize(kReadChunk);
        connect(_socket, &QTcpSocket::readyRead, this, &Exchange::_read);
        connect(_socket, &QTcpSocket::disconnected, this, &Exchange::_closed);
        connect(_socket, &QTcpSocket::errorOccurred, this, &Exchange::_failed);
        if (auto* ssl = qobject_cast<QSslSocket*>(_socket))
            ssl->connectToHostEncrypted(_url.host(), _url.port());
        else
            _socket->connectToHost(_url.host(), _url.port());
    }

    void stop(std::exception_ptr why) { _finish(std::move(why)); }
    bool isFinished() const { return _finished; }
    std::exception_ptr error() const { return _error; }
    HttpResponse takeResponse() { return _reader.take(); }

Q_SIGNALS:
    void finished();

private:
    // Runs once the connection is ready for data, which for TLS means after the handshake. _sent
    // also tells _failed() whether to say that the host was not reached or that the connection
    // broke.
    void _send() {
        _sent = true;
        _socket->write(_bytes);
        _bytes.clear();
    }

    void _read() {
        while (!_finished && _socket->bytesAvailable() > 0) {
            switch (_reader.feed(_socket->read(kReadChunk))) {
            case HttpResponseReader::Status::needMore:
                break;
            case HttpResponseReader::Status::done:
                _finish(nullptr);
                return;
            case HttpResponseReader::Status::tooLarge:
                _tooLarge();
                return;
            case HttpResponseReader::Status::malformed:
                _malformed();
                return;
            }
        }
    }

    // The end of the answer may still sit in the socket's buffer, so it is read before finish()
    // judges whether the close was a valid end. A close can be signalled both as an error and as a
    // disconnect; the second one finds _finished set.
    void _closed() {
        _read();
        if (_finished) return;
        const auto status = _reader.finish();
        if (status == HttpResponseReader::Status::done)
            _finish(nullptr);
        else
            _malformed();
    }

    void _failed(QAbstractSocket::SocketError error) {
        if (_finished) return;
        // Once the request is out, a close by the peer is the regular end of a body without a
        // length, so it is left to the reader to judge. Before that it is a failure like any
        // other.
        if (error == QAbstractSocket::RemoteHostClosedError && _sent) {
            _closed();
            return;
        }
        const QString why = _tlsProblem.isEmpty() ? _socket->errorString() : _tlsProblem;
        _finish(std::make_exception_ptr(
            NetworkError((_sent ? QStringLiteral("The connection to %1 broke: %2")
                                : QStringLiteral("Could not reach %1: %2"))
                             .arg(_url.host(), why))));
    }

    void _tooLarge() {
        _finish(std::make_exception_ptr(
            ResponseTooLarge(QStringLiteral("The answer from %1 is larger than %2 MB")
                                 .arg(_url.host(), megabytes(_budget)))));
    }

    void _malformed() {
        _finish(std::make_exception_ptr(NetworkError(
            QStringLiteral("The connection to %1 %2").arg(_url.host(), _reader.problem()))));
    }

    // The first outcome wins and later calls do nothing. The socket's signals are disconnected
    // before abort(), which could otherwise call back into _closed(). The signal comes last
    // because the waiting send() may resume inside it and needs the error and the flag in place.
    void _finish(std::exception_ptr error) {
        if (_finished) return;
        _finished = true;
        _error = std::move(error);
        _deadline.stop();
        if (_socket) {
            _socket->disconnect(this);
            _socket->abort();
        }
        Q_EMIT finished();
    }

    QByteArray _bytes;
    WireUrl _url;
    HttpResponseReader _reader;
    // Needed for the error message; the reader enforces its own copy.
    qint64 _budget;
    QSslConfiguration _tls;
    std::chrono::milliseconds _timeout;
    QTimer _deadline;
    // Owned through its QObject parent, this exchange; null until start() creates it.
    QTcpSocket* _socket = nullptr;
    QString _tlsProblem;
    bool _sent = false;
    bool _finished = false;
    std::exception_ptr _error;
};

} // namespace detail

// ------------------------------------------------------------------------------ HttpTransport

struct HttpTransport::State {
    QSslConfiguration tls;
    bool closed = false;
    // Not owning: send() holds the exchange and removes its entry here before letting it go.
    QSet<detail::Exchange*> running;
};

HttpTransport::HttpTransport(QSslConfiguration tls)
    : _state(std::make_shared<State>()) {
    _state->tls = std::move(tls);
}

HttpTransport::~HttpTransport() {
    close();
}

void HttpTransport::close() {
    _state->closed = true;
    // stop() can resume a send(), which removes its entry from the running set, so the loop goes
    // over a copy. The contains() test skips exchanges that have left the set since the copy was
    // made. The closed flag is already up by then, so a new send() made from resumed code is
    // refused.
    const QSet<detail::Exchange*> running = _state->running;
    for (detail::Exchange* exchange : running)
        if (_state->running.contains(exchange))
            exchange->stop(std::make_exception_ptr(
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

    if (!isToken(request.method))
        throw MalformedDataError(QStringLiteral("Not a valid request method"));
    QByteArray bytes = request.method + ' ' + request.url.target() + " HTTP/1.1\r\n";
    bytes += "Host: " + request.url.authority() + "\r\n";
    for (const auto& [name, value] : std::as_const(request.headers)) {
        if (!isToken(name) || !isFieldValue(value))
            throw MalformedDataError(QStringLiteral("Not a valid request header"));
        // Framing and the connection are this client's business.
        if (name.compare("Host", Qt::CaseInsensitive) == 0 ||
            name.compare("Connection", Qt::CaseInsensitive) == 0 ||
            name.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
            name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            continue;
        bytes += name + ": " + value + "\r\n";
    }
    bytes += "Connection: close\r\n";
    // These methods announce a length even for an empty body, so a POST without one sends
    // "Content-Length: 0"; a GET without a body sends no length.
    if (!request.body.isEmpty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH")
        bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    bytes += "\r\n" + request.body;

    // The answer to HEAD may carry a Content-Length although no body follows; without this flag
    // the reader would wait for one.
    const bool head = request.method == "HEAD";
    // This coroutine may resume inside the exchange's own finished signal, so deletion is put off
    // to the event loop instead of destroying an object that is still emitting.
    std::shared_ptr<detail::Exchange> exchange(
        new detail::Exchange(std::move(bytes), std::move(request.url), maxBodyBytes, head,
                             state->tls, timeout),
        [](detail::Exchange* e) { e->deleteLater(); });
    state->running.insert(exchange.get());
    exchange->start();
    // If start() has already failed, the signal is past and waiting for it would never end.
    if (!exchange->isFinished()) co_await qCoro(exchange.get(), &detail::Exchange::finished);
    state->running.remove(exchange.get());
    if (const auto error = exchange->error()) std::rethrow_exception(error);
    co_return exchange->takeResponse();
}

} // namespace quorvel::legacy

#include "legacy_http_transport.moc"
