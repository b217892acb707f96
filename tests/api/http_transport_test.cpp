#include "api/errors.h"
#include "api/http_date.h"
#include "api/http_transport.h"
#include "api/user_agent_client.h"
#include "fake_service/fake_service.h"
#include "support/run_task.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeQuorvelService;
using test::runTask;
using test::Scripted;
using Status = HttpResponseReader::Status;

// ------------------------------------------------------------------ reading answers

struct ReadCase {
    const char* name;
    QByteArray bytes;
    Status status; // after the bytes, and the end of the connection when `closeAfter`
    QByteArray body = {};
    int code = 200;
    bool closeAfter = false;
    qint64 budget = 100;
    bool head = false;
};

Status readAll(HttpResponseReader& reader, const QByteArray& bytes, bool oneByOne,
               bool closeAfter) {
    Status status = Status::needMore;
    if (oneByOne)
        for (const char c : bytes)
            status = reader.feed(QByteArray(1, c));
    else
        status = reader.feed(bytes);
    if (closeAfter) status = reader.finish();
    return status;
}

TEST(HttpResponseReader, FramesAndRefusesAnswers) {
    const ReadCase cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello+extra", Status::done,
         "hello"},
        {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", Status::done, "", 404},
        {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", Status::done, "ok"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4;x=y\r\nabcd\r\nA\r\n0123456789"
         "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         Status::done, "abcd0123456789"},
        {"chunked wins over content-length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0"
         "\r\n\r\n",
         Status::done, "hi"},
        {"until the connection ends", "HTTP/1.1 200 OK\r\n\r\nall of it", Status::done, "all of it",
         200, true},
        {"interim answers skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 201 "
         "Created\r\nContent-Length: 1\r\n\r\nk",
         Status::done, "k", 201},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", Status::done, "", 204},
        {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", Status::done, "", 200,
         false, 100, true},
        {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nab",
         Status::done, "ab"},
        {"exactly the budget",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'x'), Status::done,
         QByteArray(100, 'x')},
        // Over the budget: refused as soon as it shows.
        {"declared length over budget", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
         Status::tooLarge},
        {"chunk over budget", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n",
         Status::tooLarge},
        {"chunks adding up over budget",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" + QByteArray(50, 'x') +
             "\r\n33\r\n",
         Status::tooLarge},
        {"close-delimited over budget", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(101, 'x'),
         Status::tooLarge},
        // Broken answers.
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Status::malformed, "",
         200, true},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         Status::malformed, "", 200, true},
        {"nothing at all", "", Status::malformed, "", 200, true},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", Status::malformed},
        {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", Status::malformed},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", Status::malformed},
        {"folded header", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", Status::malformed},
        {"header without name", "HTTP/1.1 200 OK\r\n: a\r\n\r\n", Status::malformed},
        {"space in header name", "HTTP/1.1 200 OK\r\nContent Length: 1\r\n\r\n", Status::malformed},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         Status::malformed},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Status::malformed},
        {"length with sign", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", Status::malformed},
        {"compression not asked for", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         Status::malformed},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         Status::malformed},
        {"chunk size overflowing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         Status::malformed},
        {"chunk without its end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", Status::malformed},
        {"switching protocols", "HTTP/1.1 101 Switching\r\n\r\n", Status::malformed},
        {"head too long", "HTTP/1.1 200 OK\r\nX: " + QByteArray(70'000, 'a'), Status::malformed},
    };
    for (const auto& c : cases) {
        for (const bool oneByOne : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (oneByOne ? ", byte by byte" : ", at once"));
            HttpResponseReader reader(c.budget, c.head);
            const Status status = readAll(reader, c.bytes, oneByOne, c.closeAfter);
            EXPECT_EQ(int(status), int(c.status)) << reader.problem().toStdString();
            if (status != Status::done) continue;
            const HttpResponse response = reader.take();
            EXPECT_EQ(response.status, c.code);
            EXPECT_EQ(response.body, c.body);
        }
    }
}

TEST(HttpResponseReader, KeepsHeadersAndContentType) {
    HttpResponseReader reader(100);
    ASSERT_EQ(int(reader.feed("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8"
                              "\r\nDate:  Sun, 06 Nov 1994 08:49:37 GMT \r\nContent-Length: 2"
                              "\r\n\r\n{}")),
              int(Status::done));
    const HttpResponse response = reader.take();
    EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(response.header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// ------------------------------------------------------------------ URLs as sent

TEST(WireUrl, KeepsALinkByteForByte) {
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
    EXPECT_THROW(WireUrl(QUrl(QStringLiteral("ftp://a.example/"))), MalformedDataError);
}

TEST(WireUrl, TellsLoopbackHosts) {
    for (const char* text : {"http://127.0.0.1/", "http://127.9.8.7:5/", "http://[::1]/",
                             "http://localhost:1/", "http://LOCALHOST/"})
        EXPECT_TRUE(WireUrl::parse(QString::fromLatin1(text)).isLoopback()) << text;
    for (const char* text : {"http://128.0.0.1/", "http://localhost.example/", "http://[::2]/"})
        EXPECT_FALSE(WireUrl::parse(QString::fromLatin1(text)).isLoopback()) << text;
}

// ------------------------------------------------------------------ dates

TEST(HttpDate, ReadsTheThreeForms) {
    const Instant expected = Instant(std::chrono::sys_days(std::chrono::year(1994) / 11 / 6)) +
                             std::chrono::hours(8) + std::chrono::minutes(49) +
                             std::chrono::seconds(37);
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "})
        EXPECT_EQ(parseHttpDate(text), expected) << text;
    EXPECT_EQ(parseHttpDate("Thu, 01 Jan 2026 00:00:00 GMT"),
              Instant(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)));
    EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-26 00:00:00 GMT"),
              Instant(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)));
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
    void SetUp() override { ASSERT_TRUE(service.start()); }

    FakeQuorvelService service;
    std::shared_ptr<HttpTransport> transport = std::make_shared<HttpTransport>();
};

TEST_F(HttpTransportTest, SendsOneRequestPerConnectionWithItsFraming) {
    const auto response = runTask(transport->send(HttpRequest{"POST",
                                                              service.url(QStringLiteral("/echo")),
                                                              {{"Content-Type", "text/plain"},
                                                               {"Connection", "keep-alive"},
                                                               {"Content-Length", "999"},
                                                               {"Host", "elsewhere.example"}},
                                                              "payload"},
                                                  5s, kAnswerBudget));
    EXPECT_EQ(response.status, 404);
    ASSERT_EQ(service.requests().size(), 1);
    const auto& sent = service.requests().first();
    EXPECT_EQ(sent.body, "payload");
    EXPECT_EQ(sent.header("Connection"), "close");
    EXPECT_EQ(sent.header("Content-Length"), "7");
    EXPECT_EQ(sent.header("Host"),
              QStringLiteral("127.0.0.1:%1").arg(service.url({}).port()).toLatin1());
}

TEST_F(HttpTransportTest, RefusesHeadersThatWouldSplitTheRequest) {
    for (const auto& header : HttpHeaders{{"X-A", "1\r\nX-B: 2"}, {"X A", "1"}, {"X-A", "a\nb"}}) {
        EXPECT_THROW(runTask(transport->send(
                         HttpRequest{"GET", service.url(QStringLiteral("/v1/inbox")), {header}, {}},
                         5s, kAnswerBudget)),
                     MalformedDataError);
    }
    EXPECT_THROW(runTask(transport->send(
                     HttpRequest{"GE T", service.url(QStringLiteral("/v1/inbox")), {}, {}}, 5s,
                     kAnswerBudget)),
                 MalformedDataError);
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
            ADD_FAILURE() << "accepted";
        } catch (const ResponseTooLarge& e) {
            EXPECT_TRUE(e.message().contains(u"127.0.0.1")) << e.what();
            EXPECT_TRUE(e.message().contains(u"64 MB")) << e.what();
        }
        // What the fake managed to send before the connection went: about the budget at
        // most (plus what the sockets buffer), nowhere near the whole gigabyte.
        EXPECT_LT(service.generatedBytesSent(), kPdfBudget + 16 * 1024 * 1024);
        service.clearRecords();
    }
}

TEST_F(HttpTransportTest, ClosingStopsRunningRequestsAndRefusesNewOnes) {
    Scripted slow;
    slow.delay = 5s;
    service.script("/v1/inbox", slow);
    auto running = transport->send(
        HttpRequest{"GET", service.url(QStringLiteral("/v1/inbox")), {}, {}}, 10s, kAnswerBudget);
    QTimer::singleShot(100ms, [this] { transport->close(); });
    EXPECT_THROW(runTask(std::move(running), 3s), NetworkError);
    EXPECT_THROW(runTask(transport->send(
                     HttpRequest{"GET", service.url(QStringLiteral("/v1/inbox")), {}, {}}, 10s,
                     kAnswerBudget)),
                 NetworkError);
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
        server.setSslConfiguration(config);
        server.setHandshakeTimeout(5000);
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
    ASSERT_TRUE(QSslSocket::supportsSsl());
    TlsServer tls;
    ASSERT_TRUE(tls.server.isListening());

    // The system's authorities do not know the tests' one: refused.
    HttpTransport system;
    EXPECT_THROW(runTask(system.send(HttpRequest{"GET", tls.url(), {}, {}}, 5s, kAnswerBudget)),
                 NetworkError);

    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates({QSslCertificate(fixture("ca.pem"))});
    HttpTransport trusted(trusting);
    const auto response =
        runTask(trusted.send(HttpRequest{"GET", tls.url(), {}, {}}, 5s, kAnswerBudget));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "secure");

    // The certificate names 127.0.0.1 and localhost, not another address of this machine.
    QUrl other = tls.url();
    other.setHost(QStringLiteral("127.0.0.2"));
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
