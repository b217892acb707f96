/*
 * Drives the HTTP client end to end against servers living in the same process, and checks its URL
 * and date parsing on literal strings. A test builds a request, hands it to the transport's send
 * and lets runTask run the task to its result or exception. RawServer replays exact bytes, sound
 * or broken, while the fake service records what arrived so that the outgoing side can be
 * compared, and TlsServer covers certificates. The servers answer through Qt signals, so their
 * replies depend on an event loop turning while the client waits. Each test sets up its own
 * servers and transport, so counts and recorded requests start from zero.
 */
#include "api/errors.h"
#include "api/http_date.h"
#include "api/http_transport.h"
#include "api/user_agent_client.h"
#include "fake_service/fake_service.h"
#include "support/run_task.h"
#include "support/scoped_env.h"

#include <QFile>
#include <QHash>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeQuorvelService;
using test::runTask;
using test::Scripted;

// ------------------------------------------------------------------ hostile answers

// A server on 127.0.0.1 that reads each request (head and Content-Length body), counts it and
// answers with the given bytes, then ends the connection as told: a clean close, a reset, or
// nothing at all.
class RawServer : public QObject {
public:
    // Hold is for answers whose verdict must come from the bytes already sent: a client that
    // waited for more data or for the end of the connection would get neither.
    enum class End { close, reset, hold };

    // The answer goes out byte for byte, with no header added or corrected, so a test controls the
    // framing completely. An empty answer means that the connection ends without a reply.
    RawServer(QByteArray answer, End end = End::close)
        : _answer(std::move(answer))
        , _end(end) {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, hence the loop. The sockets
            // belong to the QTcpServer and go away with it.
            while (QTcpSocket* socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { _read(socket); });
        });
        // Port 0 lets the system pick a free port, which url() then reads back. A failed listen is
        // not reported here; a test has to ask isListening().
        server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url(const char* path = "/x") const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2")
                        .arg(server.serverPort())
                        .arg(QLatin1String(path)));
    }

    QTcpServer server;
    // Goes up once per complete request, not per connection or per read, so a value of 1 shows
    // that the client did not send its request again.
    int requests = 0;
    QByteArray lastRequest;

private:
    // Runs once per readyRead and may see any fraction of a request. The bytes gather in the
    // socket's buffer, and the method returns early until the head and then the announced body are
    // complete.
    void _read(QTcpSocket* socket) {
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        // Lowercased so that the header name is found in whatever case the client writes it.
        const QByteArray head = buffer.left(headEnd).toLower();
        qsizetype length = 0;
        // The search text starts with the line break, so it matches at the start of a header line
        // and not inside a value. It is 17 bytes long, which is why the value begins at at + 17.
        // Without this header the length stays 0 and the request ends with its head.
        if (const qsizetype at = head.indexOf("\r\ncontent-length:"); at >= 0)
            length = head.mid(at + 17, head.indexOf('\r', at + 2) - at - 17).trimmed().toLongLong();
        // The 4 is the blank line's "\r\n\r\n". With headEnd at 60 and a length of 7, the request
        // is complete at 71 bytes.
        if (buffer.size() < headEnd + 4 + length) return;
        ++requests;
        // Has to come before the buffer is removed, because buffer is a reference into the hash
        // and dangles afterwards.
        lastRequest = buffer;
        _buffers.remove(socket);
        socket->disconnect(this);
        socket->write(_answer);
        socket->flush();
        switch (_end) {
        case End::close:
            // A graceful close: Qt still sends what is waiting to be written before it ends the
            // connection, so the client gets the whole answer and then an orderly end.
            socket->disconnectFromHost();
            break;
        case End::reset:
            // Give the answer so far a moment to be read, then reset instead of closing.
            QTimer::singleShot(100ms, socket, [socket] {
                // Lingering switched on with a time of zero makes closing the descriptor send a
                // reset instead of the normal end of stream. It must be set before abort(), which
                // closes the descriptor.
                const linger abortive{1, 0};
                setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                           sizeof abortive);
                socket->abort();
            });
            break;
        case End::hold:
            break;
        }
    }

    QByteArray _answer;
    End _end;
    // Bytes of requests still incomplete, kept per socket so that parallel connections cannot mix.
    QHash<QTcpSocket*, QByteArray> _buffers;
};

// The three ways a send may end here: a response, a NetworkError or a ResponseTooLarge. Any other
// exception leaves the test body and fails the test.
enum class Outcome { ok, network, tooLarge };

// What a server may send back, from the well-formed to the hostile: a body is returned only
// when it arrived whole, framed one way or another.
TEST(HttpTransportAnswers, FramesAndRefusesAnswers) {
    // Fields left out mean an empty body, status 200, a clean close and GET; status and body
    // matter when a response is returned. The budget is 100 bytes, so the chunks of hex 32 and 33
    // are 50 + 51 = 101, one too many, while the chunks 4 and A in the accepted case give 4 + 10 =
    // 14. The overflowing chunk size is 2 to the power of 64, one more than 64 bits can hold.
    const struct {
        const char* name;
        QByteArray answer;
        Outcome outcome;
        QByteArray body = {};
        int status = 200;
        RawServer::End end = RawServer::End::close;
        QByteArray method = "GET";
    } cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Outcome::ok,
         "hello"},
        {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", Outcome::ok, "", 404},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\nA\r\n0123456789"
         "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         Outcome::ok, "abcd0123456789"},
        {"until the connection ends", "HTTP/1.1 200 OK\r\n\r\nall of it", Outcome::ok, "all of it"},
        {"interim answers skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 201 "
         "Created\r\nContent-Length: 1\r\n\r\nk",
         Outcome::ok, "k", 201},
        {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", Outcome::ok, "ok"},
        {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nab", Outcome::ok,
         "ab"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", Outcome::ok, "", 204},
        {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", Outcome::ok, "", 200,
         RawServer::End::hold, "HEAD"},
        {"exactly the budget",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'x'), Outcome::ok,
         QByteArray(100, 'x')},
        // Over the budget: refused as soon as it shows.
        {"declared length over budget",
         "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
         Outcome::tooLarge,
         {},
         200,
         RawServer::End::hold},
        {"chunks adding up over budget",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" + QByteArray(50, 'x') +
             "\r\n33\r\n" + QByteArray(51, 'x') + "\r\n",
         Outcome::tooLarge,
         {},
         200,
         RawServer::End::hold},
        {"close-delimited over budget", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(101, 'x'),
         Outcome::tooLarge},
        // Cut short: never a shorter body.
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Outcome::network},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         Outcome::network},
        {"reset in a body without length",
         "HTTP/1.1 200 OK\r\n\r\n{\"data\":[{\"id\":",
         Outcome::network,
         {},
         200,
         RawServer::End::reset},
        {"reset in a chunked body",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n%PDF-\r\n",
         Outcome::network,
         {},
         200,
         RawServer::End::reset},
        {"nothing at all", "", Outcome::network},
        // Not an answer this client can read.
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", Outcome::network},
        {"status not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", Outcome::network},
        {"folded header", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n",
         Outcome::network},
        {"header without name", "HTTP/1.1 200 OK\r\n: a\r\nContent-Length: 0\r\n\r\n",
         Outcome::network},
        {"space in header name", "HTTP/1.1 200 OK\r\nContent Length: 1\r\n\r\nx", Outcome::network},
        {"conflicting lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", Outcome::network},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Outcome::network},
        {"length with sign", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", Outcome::network},
        {"compression not asked for",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         Outcome::network},
        {"switching protocols", "HTTP/1.1 101 Switching\r\nUpgrade: h2c\r\n\r\n", Outcome::network},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         Outcome::network},
        {"chunk size overflowing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         Outcome::network},
        {"head too long", "HTTP/1.1 200 OK\r\nX: " + QByteArray(300'000, 'a') + "\r\n\r\n",
         Outcome::network},
    };
    // Shared by the whole table, so a refused or broken answer must leave the transport fit for
    // the next case.
    HttpTransport transport;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.answer, c.end);
        ASSERT_TRUE(server.server.isListening());
        try {
            const auto response =
                runTask(transport.send(HttpRequest{c.method, server.url(), {}, {}}, 5s, 100));
            // Reaching this line means that send returned. A case that should have been refused
            // fails here with "accepted", even if its body happens to look right.
            EXPECT_EQ(int(c.outcome), int(Outcome::ok)) << "accepted";
            EXPECT_EQ(response.status, c.status);
            EXPECT_EQ(response.body, c.body);
        } catch (const ResponseTooLarge&) {
            EXPECT_EQ(int(c.outcome), int(Outcome::tooLarge)) << "refused as too large";
        } catch (const NetworkError& e) {
            EXPECT_EQ(int(c.outcome), int(Outcome::network)) << e.what();
        }
        // Holds for failures too: a bad or missing answer must not make the transport repeat the
        // request.
        EXPECT_EQ(server.requests, 1);
    }
}

TEST(HttpTransportAnswers, KeepsHeadersAndContentType) {
    // The date has two blanks before it and one behind it. These must go, while the blanks inside
    // the value stay.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                     "Date:  Sun, 06 Nov 1994 08:49:37 GMT \r\nContent-Length: 2\r\n\r\n{}");
    HttpTransport transport;
    const auto response =
        runTask(transport.send(HttpRequest{"GET", server.url(), {}, {}}, 5s, 100));
    EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
    // Asked for in lowercase although it was sent as "Date", since header names are matched
    // without regard to case.
    EXPECT_EQ(response.header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(response.body, "{}");
}

// A POST whose connection is reset once the request is in goes out once, and fails.
TEST(HttpTransportAnswers, APostWhoseConnectionDiesIsSentOnce) {
    // In both cases the client gets no byte of an answer and cannot tell whether the server has
    // already acted on the POST. Sending it again could carry out the same action twice.
    for (const auto end : {RawServer::End::close, RawServer::End::reset}) {
        RawServer server("", end);
        HttpTransport transport;
        EXPECT_THROW(runTask(transport.send(
                         HttpRequest{"POST", server.url("/token"), {}, "grant_type=refresh_token"},
                         5s, kAnswerBudget)),
                     NetworkError);
        EXPECT_EQ(server.requests, 1);
    }
}

// ------------------------------------------------------------------ URLs as sent

TEST(WireUrl, KeepsALinkByteForByte) {
    // The target must keep escapes exactly as written, including the case of their hex digits: %7e
    // neither becomes ~ nor %7E, since a signed link may stop matching once it is rewritten. A
    // fragment is dropped and an empty path becomes "/", so "?q=1#frag" turns into "/?q=1". The
    // authority omits port 443 for https and port 80 for http. IPv6 brackets stay in the authority
    // but are absent from the host, which is lowercased and keeps a trailing dot.
    const struct {
        const char* text;
        bool tls;
        const char* host;
        quint16 port;
        QByteArray target;
        QByteArray authority;
    } cases[] = {
        {"https://cdn.example/f/a%7eb%2fc.pdf?X-Sig=a%2Fb%3d&e=1", true, "cdn.example", 443,
         "/f/a%7eb%2fc.pdf?X-Sig=a%2Fb%3d&e=1", "cdn.example"},
        {"https://cdn.example/a~b/c.pdf", true, "cdn.example", 443, "/a~b/c.pdf", "cdn.example"},
        {"HTTP://127.0.0.1:8080", false, "127.0.0.1", 8080, "/", "127.0.0.1:8080"},
        {"http://127.0.0.1:80?q=1#frag", false, "127.0.0.1", 80, "/?q=1", "127.0.0.1"},
        {"https://[::1]:4443/x#y", true, "::1", 4443, "/x", "[::1]:4443"},
        {"https://Cdn.Example.:443/x", true, "cdn.example.", 443, "/x", "cdn.example."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const WireUrl url = WireUrl::parse(QString::fromLatin1(c.text));
        EXPECT_EQ(url.isTls(), c.tls);
        EXPECT_EQ(url.host(), QString::fromLatin1(c.host));
        EXPECT_EQ(url.port(), c.port);
        EXPECT_EQ(url.target(), c.target);
        EXPECT_EQ(url.authority(), c.authority);
    }
}

TEST(WireUrl, RefusesWhatIsNoUsableLink) {
    // The target is kept as written, so a blank or line break in it would alter the request line
    // or start a header of its own. Ports must be plain digits from 1 to 65535, which rules out 0,
    // 65536 and "+1". Brackets may hold nothing but an IPv6 address, and a null string is refused
    // like any other bad link.
    for (const QString& text : {
             QStringLiteral("https://cdn.example/a b.pdf"),
             QStringLiteral("https://cdn.example/a\tb"),
             QStringLiteral("https://cdn.example/a\r\nX-Injected: 1"),
             QStringLiteral("https://cdn.example/caf\u00e9.pdf"),
             QStringLiteral(" https://cdn.example/x"),
             QStringLiteral("https://user:pw@cdn.example/x"),
             QStringLiteral("ftp://cdn.example/x"),
             QStringLiteral("file:///etc/passwd"),
             QStringLiteral("//cdn.example/x"),
             QStringLiteral("https:///x"),
             QStringLiteral("https://cdn.example:0/x"),
             QStringLiteral("https://cdn.example:65536/x"),
             QStringLiteral("https://cdn.example:+1/x"),
             QStringLiteral("https://[::1/x"),
             QStringLiteral("https://[cdn.example]/x"),
             QStringLiteral("https://cdn%2eexample/x"),
             QString(),
         }) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_THROW(WireUrl::parse(text), MalformedDataError);
    }
    // Building from a QUrl takes another way in than parse(), and must hold to the same rule about
    // schemes.
    EXPECT_THROW(WireUrl(QUrl(QStringLiteral("ftp://a.example/"))), MalformedDataError);
}

TEST(WireUrl, TellsLoopbackHosts) {
    for (const char* text : {"http://127.0.0.1/", "http://127.9.8.7:5/", "http://[::1]/",
                             "http://localhost:1/", "http://LOCALHOST/"})
        EXPECT_TRUE(WireUrl::parse(QString::fromLatin1(text)).isLoopback()) << text;
    // Near misses: the first address past the range, a name that merely begins with "localhost",
    // and the IPv6 address next to ::1.
    for (const char* text : {"http://128.0.0.1/", "http://localhost.example/", "http://[::2]/"})
        EXPECT_FALSE(WireUrl::parse(QString::fromLatin1(text)).isLoopback()) << text;
}

// ------------------------------------------------------------------ dates

TEST(HttpDate, ReadsTheThreeForms) {
    // Midnight UTC of 6 November 1994 plus 8:49:37, built without the parser so that the two can
    // be compared.
    const Instant expected = Instant(std::chrono::sys_days(std::chrono::year(1994) / 11 / 6)) +
                             std::chrono::hours(8) + std::chrono::minutes(49) +
                             std::chrono::seconds(37);
    // The same instant in the three forms that HTTP allows, the last with its day padded by a
    // blank instead of a zero. Blanks around the text are ignored.
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "})
        EXPECT_EQ(parseHttpDate(text), expected) << text;
    EXPECT_EQ(parseHttpDate("Thu, 01 Jan 2026 00:00:00 GMT"),
              Instant(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)));
    // A two-digit year needs a century: 94 above must give 1994 and 26 here 2026, so adding a
    // fixed 1900 would not do.
    EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-26 00:00:00 GMT"),
              Instant(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)));
    // Parsing is strict and gives an empty result instead of throwing. The zone must read GMT,
    // even though UTC and +0000 name the same instant. Days that do not exist, hour 24, a day
    // without its leading zero, a long month name, an unknown weekday and a missing seconds field
    // are refused as well.
    for (const char* text :
         {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 +0000",
          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 November 1994 08:49:37 GMT",
          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT", "1994-11-06T08:49:37Z",
          "Sun Nov 6 08:49 1994"})
        EXPECT_FALSE(parseHttpDate(text).has_value()) << text;
}

// ------------------------------------------------------------------ the transport

class HttpTransportTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a service
    // that did not start.
    void SetUp() override { ASSERT_TRUE(service.start()); }

    FakeQuorvelService service;
    // Declared after the service and therefore destroyed before it.
    std::shared_ptr<HttpTransport> transport = std::make_shared<HttpTransport>();
};

TEST_F(HttpTransportTest, SendsOneRequestPerConnectionWithItsFraming) {
    // The caller's Connection, Content-Length and Host contradict the real request on purpose. If
    // 999 went out with a body of 7 bytes, the server would wait for 992 more.
    const auto response = runTask(transport->send(HttpRequest{"POST",
                                                              service.url(QStringLiteral("/echo")),
                                                              {{"Content-Type", "text/plain"},
                                                               {"Connection", "keep-alive"},
                                                               {"Content-Length", "999"},
                                                               {"Host", "elsewhere.example"}},
                                                              "payload"},
                                                  5s, kAnswerBudget));
    // An error status comes back as an ordinary response; it does not throw.
    EXPECT_EQ(response.status, 404);
    // Has to be an ASSERT, since first() on an empty list is undefined.
    ASSERT_EQ(service.requests().size(), 1);
    const auto& sent = service.requests().first();
    EXPECT_EQ(sent.body, "payload");
    EXPECT_EQ(sent.header("Connection"), "close");
    EXPECT_EQ(sent.header("Content-Length"), "7");
    // The Host header carries the port because the service does not listen on the default one for
    // http.
    EXPECT_EQ(sent.header("Host"),
              QStringLiteral("127.0.0.1:%1").arg(service.url({}).port()).toLatin1());
}

// Only what the caller gave and the framing: libcurl's own Accept, its "Expect: 100-continue"
// for larger bodies and its form Content-Type stay out.
TEST_F(HttpTransportTest, AddsNoHeadersOfItsOwn) {
    const QByteArray body(4096, 'b');
    runTask(transport->send(
        HttpRequest{"POST", service.url(QStringLiteral("/echo")), {{"X-Empty", ""}}, body}, 5s,
        kAnswerBudget));
    ASSERT_EQ(service.requests().size(), 1);
    const auto& sent = service.requests().first();
    EXPECT_EQ(sent.body, body);
    // An empty value needs care with libcurl: a header given as "X-Empty:" with nothing after the
    // colon is left out, and the form with a semicolon sends it empty.
    EXPECT_TRUE(sent.hasHeader("X-Empty"));
    for (const char* name : {"Accept", "Expect", "Content-Type", "Accept-Encoding", "Cookie",
                             "Proxy-Connection", "Authorization"})
        EXPECT_FALSE(sent.hasHeader(name)) << name;
}

TEST_F(HttpTransportTest, RefusesHeadersThatWouldSplitTheRequest) {
    // Each header is sent on its own, so one bad header cannot hide that another was let through:
    // a full line break in a value, a blank in a name and a lone line feed.
    for (const auto& header : HttpHeaders{{"X-A", "1\r\nX-B: 2"}, {"X A", "1"}, {"X-A", "a\nb"}}) {
        EXPECT_THROW(runTask(transport->send(
                         HttpRequest{"GET", service.url(QStringLiteral("/v1/inbox")), {header}, {}},
                         5s, kAnswerBudget)),
                     MalformedDataError);
    }
    // The method stands first in the request line, where a blank separates the fields, so "GE T"
    // would shift the target.
    EXPECT_THROW(runTask(transport->send(
                     HttpRequest{"GE T", service.url(QStringLiteral("/v1/inbox")), {}, {}}, 5s,
                     kAnswerBudget)),
                 MalformedDataError);
    // The refusals come before any request reaches the service, not after part of it has been
    // sent.
    EXPECT_TRUE(service.requests().isEmpty());
}

// A 1 GiB answer, made up as it is sent so that nothing here holds it, is cut off at the
// budget whatever its framing; the transfer stops instead of being read whole.
TEST_F(HttpTransportTest, AGigabyteAnswerIsRefusedAtTheBudget) {
    const qint64 gigabyte = 1024LL * 1024 * 1024;
    const struct {
        const char* name;
        bool announceLength;
        bool chunked;
    } framings[] = {{"declared length", true, false},
                    {"chunked", false, true},
                    {"until the connection ends", false, false}};
    // With a declared length the excess is known from the head; in the other two framings it shows
    // only while the body is being counted.
    for (const auto& f : framings) {
        SCOPED_TRACE(f.name);
        Scripted huge;
        huge.status = 200;
        huge.contentType = "application/pdf";
        huge.generatedBody = gigabyte;
        huge.announceLength = f.announceLength;
        huge.chunked = f.chunked;
        service.script("/files/huge.pdf", huge);
        try {
            runTask(transport->send(
                        HttpRequest{"GET", service.url(QStringLiteral("/files/huge.pdf")), {}, {}},
                        60s, kPdfBudget),
                    60s);
            // Reached only if send returned a response. A NetworkError is not caught here and
            // fails the test too, so a plain connection failure cannot pass for a refusal by size.
            ADD_FAILURE() << "accepted";
        } catch (const ResponseTooLarge& e) {
            // The message has to tell which host sent too much and what the limit was.
            EXPECT_TRUE(e.message().contains(u"127.0.0.1")) << e.what();
            EXPECT_TRUE(e.message().contains(u"64 MB")) << e.what();
        }
        // What the fake managed to send before the connection went: about the budget at
        // most (plus what the sockets buffer), nowhere near the whole gigabyte.
        EXPECT_LT(service.generatedBytesSent(), kPdfBudget + 16 * 1024 * 1024);
        // The next framing is held to the same byte limit, so this one's count must not carry
        // over.
        service.clearRecords();
    }
}

// A body of a few megabytes arrives whole whatever its framing (past the first megabyte a body
// without a length is collected differently).
TEST_F(HttpTransportTest, AFewMegabytesArriveWholeInEveryFraming) {
    // 3,145,745 bytes: well past the first megabyte, with 17 odd bytes at the end so that a lost
    // tail shows in the size.
    const qint64 size = 3 * 1024 * 1024 + 17;
    // The same three framings as above: a declared length, chunks, and neither, where the end of
    // the connection ends the body.
    for (const auto& [announceLength, chunked] :
         {std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
        SCOPED_TRACE(announceLength ? "declared length" : chunked ? "chunked" : "until the end");
        Scripted pdf;
        pdf.status = 200;
        pdf.contentType = "application/pdf";
        pdf.generatedBody = size;
        pdf.announceLength = announceLength;
        pdf.chunked = chunked;
        service.script("/files/f.pdf", pdf);
        const auto response = runTask(
            transport->send(HttpRequest{"GET", service.url(QStringLiteral("/files/f.pdf")), {}, {}},
                            30s, kPdfBudget));
        // The size catches lost or doubled bytes, the prefix a body whose beginning went missing
        // when its pieces were joined.
        EXPECT_EQ(response.body.size(), size);
        EXPECT_TRUE(response.body.startsWith("%PDF-"));
    }
}

TEST_F(HttpTransportTest, ClosingStopsRunningRequestsAndRefusesNewOnes) {
    Scripted slow;
    // The times are staggered so that close() must be the cause of the error: it comes at 100 ms,
    // ahead of runTask's 3 s, the service's answer at 5 s and the 10 s given to send.
    slow.delay = 5s;
    service.script("/v1/inbox", slow);
    auto running = transport->send(
        HttpRequest{"GET", service.url(QStringLiteral("/v1/inbox")), {}, {}}, 10s, kAnswerBudget);
    // Scheduled before runTask because that call blocks; the timer fires while it waits.
    QTimer::singleShot(100ms, [this] { transport->close(); });
    EXPECT_THROW(runTask(std::move(running), 3s), NetworkError);
    EXPECT_THROW(runTask(transport->send(
                     HttpRequest{"GET", service.url(QStringLiteral("/v1/inbox")), {}, {}}, 10s,
                     kAnswerBudget)),
                 NetworkError);
    // The first request did reach the service, while the one made after close() was refused
    // without being sent.
    EXPECT_EQ(service.count("/v1/inbox"), 1);
}

// ------------------------------------------------------------------ TLS

QByteArray fixture(const char* name) {
    QFile file(QStringLiteral(QUORVEL_TLS_FIXTURES "/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An HTTPS server on 127.0.0.1 with a certificate of the tests' own authority; answers
// every request 200 "secure".
class TlsServer : public QObject {
public:
    TlsServer() {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(fixture("server.pem")));
        config.setPrivateKey(QSslKey(fixture("server.key"), QSsl::Ec));
        // Set before listening, so that the first connection already finds the certificate and
        // key.
        server.setSslConfiguration(config);
        server.setHandshakeTimeout(5000);
        // This signal comes once the handshake is done, so the sockets taken here are already
        // encrypted. A client that rejects the certificate gets no HTTP answer.
        connect(&server, &QSslServer::pendingConnectionAvailable, this, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection())) {
                connect(socket, &QSslSocket::readyRead, socket, [socket] {
                    if (!socket->readAll().contains("\r\n\r\n")) return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
                    socket->disconnectFromHost();
                });
                connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const {
        return QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(server.serverPort()));
    }
    QSslServer server;
};

TEST(HttpTransportTls, VerifiesTheServerAgainstTheTrustedAuthorities) {
    // Without a working TLS backend the refusals below would succeed for the wrong reason, so the
    // test stops here.
    ASSERT_TRUE(QSslSocket::supportsSsl());
    TlsServer tls;
    ASSERT_TRUE(tls.server.isListening());

    // The system's authorities do not know the tests' one: refused.
    HttpTransport trusted;
    {
        // Both variables are unset for this block, so that a setting from the surrounding
        // environment cannot bring in other authorities. The block ends before the next override
        // begins.
        test::ScopedEnv system{{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
        EXPECT_THROW(
            runTask(trusted.send(HttpRequest{"GET", tls.url(), {}, {}}, 5s, kAnswerBudget)),
            NetworkError);
    }

    // The transport that has just refused must now accept, so the authorities have to be looked up
    // for each request and not once at construction. This setting lasts to the end of the test,
    // which leaves the address as the reason for the last refusal.
    const test::ScopedEnv trusting{{"SSL_CERT_FILE", QUORVEL_TLS_FIXTURES "/ca.pem"}};
    const auto response =
        runTask(trusted.send(HttpRequest{"GET", tls.url(), {}, {}}, 5s, kAnswerBudget));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "secure");

    // The certificate names 127.0.0.1 and localhost, not another address of this machine.
    QUrl other = tls.url();
    other.setHost(QStringLiteral("127.0.0.2"));
    // The server keeps its certificate and moves to the other address, where it gets a new port
    // that is copied into the URL.
    tls.server.close();
    tls.server.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0);
    if (tls.server.isListening()) {
        other.setPort(tls.server.serverPort());
        EXPECT_THROW(runTask(trusted.send(HttpRequest{"GET", other, {}, {}}, 5s, kAnswerBudget)),
                     NetworkError);
    }
}

} // namespace
} // namespace quorvel
