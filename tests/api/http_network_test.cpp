// The transport in the networks offices have: a corporate certificate authority, names that
// must come from the certificate's alternative names, proxies with and without
// authentication, and a host whose IPv6 address never answers. Everything on loopback.
#include "api/errors.h"
#include "api/http_transport.h"
#include "api/inbox_api.h"
#include "api/proxy_lookup.h"
#include "api/user_agent_client.h"
#include "auth/auth_session.h"
#include "auth/connection.h"
#include "auth/token_store.h"
#include "config/environment.h"
#include "fake_service/fake_service.h"
#include "support/fake_secret_store.h"
#include "support/run_task.h"
#include "support/scoped_env.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeQuorvelService;
using test::runTask;
using test::ScopedEnv;

// The directory comes from the build. It holds a .pem and .key pair for each server certificate,
// the authority in corp-ca.pem and a ca-dir directory.
const QByteArray certs = QUORVEL_OFFICE_CERTS;

// A file that cannot be opened reads as empty, so a missing certificate shows up later, in the TLS
// setup, and not here.
QByteArray readFile(const QByteArray& path) {
    QFile file(QString::fromUtf8(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// No proxy from the machine running the tests, no certificate settings.
ScopedEnv cleanNetworkEnv() {
    // The caller must keep the returned object for the whole test. HTTP_PROXY in capitals is not
    // listed because libcurl does not read it.
    return ScopedEnv{{"http_proxy", std::nullopt},  {"https_proxy", std::nullopt},
                     {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                     {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
                     {"NO_PROXY", std::nullopt},    {"SSL_CERT_FILE", std::nullopt},
                     {"SSL_CERT_DIR", std::nullopt}};
}

// Copies what arrives on each socket to the other and ends each when the other ends.
void splice(QAbstractSocket* a, QAbstractSocket* b) {
    // The receiving socket is the context of both connections, so they end when it is destroyed.
    const auto forward = [](QAbstractSocket* from, QAbstractSocket* to) {
        QObject::connect(from, &QIODevice::readyRead, to,
                         [from, to] { to->write(from->readAll()); });
        QObject::connect(from, &QAbstractSocket::disconnected, to,
                         [to] { to->disconnectFromHost(); });
        // Bytes that arrived before the connection was made raise no new readyRead by themselves,
        // so they are passed on at once. The other socket may still be connecting; Qt buffers the
        // write until it is up.
        if (from->bytesAvailable() > 0) to->write(from->readAll());
    };
    forward(a, b);
    forward(b, a);
}

// Nothing is looked up: any name other than "localhost" gives a null address, which is not
// loopback, and is refused.
bool isLoopbackName(const QString& host) {
    return host == u"localhost" || QHostAddress(host).isLoopback();
}

// An HTTPS server on 127.0.0.1 with one of the office certificates. It answers every request
// 200 "secure", or with `upstream` passes the decrypted bytes on to that port on 127.0.0.1
// (a TLS front for the fake service).
class TlsServer : public QObject {
public:
    TlsServer(const char* name, quint16 upstream = 0) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(readFile(certs + '/' + name + ".pem")));
        config.setPrivateKey(QSslKey(readFile(certs + '/' + name + ".key"), QSsl::Ec));
        server.setSslConfiguration(config);
        server.setHandshakeTimeout(5000);
        // QSslServer queues a connection here once its handshake is done. The loop empties the
        // queue, since several connections may be waiting.
        connect(&server, &QSslServer::pendingConnectionAvailable, this, [this, upstream] {
            while (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection())) {
                connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
                if (upstream) {
                    // As a child of the TLS socket, the inner one is deleted with it.
                    auto* inner = new QTcpSocket(socket);
                    inner->connectToHost(QHostAddress::LocalHost, upstream);
                    splice(socket, inner);
                    continue;
                }
                const auto answer = [socket] {
                    if (!socket->readAll().contains("\r\n\r\n")) return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
                    socket->disconnectFromHost();
                };
                connect(socket, &QSslSocket::readyRead, socket, answer);
                // The request may have arrived together with the end of the handshake, before
                // readyRead was connected; without this call it could wait for an answer forever.
                if (socket->bytesAvailable() > 0) answer();
            }
        });
        // Port 0 lets the system choose a free one, which url() reads back.
        server.listen(QHostAddress::LocalHost, 0);
    }
    // The host decides which name the client checks against the certificate; the connection itself
    // must reach 127.0.0.1. An empty path gives a base URL without a trailing slash.
    QString url(const char* host = "localhost", const char* path = "/x") const {
        return QStringLiteral("https://%1:%2%3")
            .arg(QLatin1String(host))
            .arg(server.serverPort())
            .arg(QLatin1String(path));
    }
    // Public so that tests can assert isListening(), as the constructor does not report a failed
    // listen.
    QSslServer server;
};

// A forward proxy on 127.0.0.1: CONNECT tunnels and absolute-form requests, to loopback
// only. With a user it answers 407 until a request carries the user and password as Basic
// or, with `digest`, as Digest authentication (RFC 7616, MD5 with qop "auth").
class OfficeProxy : public QObject {
public:
    // An empty user turns authentication off. The later initializers read _user and _password, not
    // the parameters, which have been moved from by then. In the URL form OFFICE\jane becomes
    // OFFICE%5Cjane and s3cret:+% becomes s3cret%3A%2B%25.
    explicit OfficeProxy(QByteArray user = {}, QByteArray password = {}, bool digest = false)
        : _user(std::move(user))
        , _password(std::move(password))
        , _digest(digest)
        , _credentials(_user.isEmpty() ? QByteArray() : _user + ':' + _password)
        , _inUrl(_user.isEmpty()
                     ? QByteArray()
                     : QUrl::toPercentEncoding(QString::fromUtf8(_user)) + ':' +
                           QUrl::toPercentEncoding(QString::fromUtf8(_password)) + '@') {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server.nextPendingConnection()) {
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                // The proxy is the context here, so _head can later remove exactly this connection
                // and leave those made by splice() alone.
                connect(client, &QTcpSocket::readyRead, this, [this, client] { _head(client); });
            }
        });
        server.listen(QHostAddress::LocalHost, 0);
    }
    // The proxy URL as an office would export it.
    QByteArray url() const {
        return "http://" + _inUrl + "127.0.0.1:" + QByteArray::number(server.serverPort());
    }

    QTcpServer server;
    QByteArrayList passed; // CONNECT targets and absolute-form URLs let through
    // Counts the 407 answers. How many a client needs before it sends credentials is up to the
    // client.
    int challenges = 0;

private:
    // Runs on each arrival until a request head is complete, then answers 407, closes the
    // connection or hands it over to splice().
    void _head(QTcpSocket* client) {
        QByteArray& buffer = _buffers[client];
        buffer += client->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        // Keeps the line end of the last header. Split at "\n", each line still ends in "\r" and
        // the last element is empty.
        const QByteArray head = buffer.left(end + 2);
        // Whatever followed the head: a request body, or tunnel data sent early.
        const QByteArray rest = buffer.mid(end + 4);
        // This ends the life of the buffer reference, so head and rest are taken before it. It
        // also lets a repeated request after a 407 start with an empty buffer.
        _buffers.remove(client);
        QByteArrayList lines = head.split('\n');
        const QByteArrayList request = lines.takeFirst().trimmed().split(' ');
        if (request.size() != 3) return client->abort();
        // The empty Content-Length in either answer tells the client that nothing follows, so it
        // can reuse the connection. readyRead stays connected for that second request.
        if (!_credentials.isEmpty() && !_authorized(request[0], lines)) {
            ++challenges;
            client->write(_digest ? "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                    "Proxy-Authenticate: Digest realm=\"office\", qop=\"auth\", "
                                    "nonce=\"" +
                                        _nonce + "\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n"
                                  : QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                               "Proxy-Authenticate: Basic realm=\"office\"\r\n"
                                               "Content-Length: 0\r\n\r\n"));
            return; // the client may ask again on this connection
        }
        const bool tunnel = request[0] == "CONNECT";
        // A CONNECT target such as localhost:8443 has no scheme; the leading "//" makes QUrl read
        // it as host and port and not as a scheme and path.
        QUrl target = QUrl::fromEncoded(tunnel ? "//" + request[1] : request[1]);
        if (!isLoopbackName(target.host())) return client->abort();
        // Recorded after the credentials and the host have been checked, so refused requests do
        // not appear in the list.
        passed.append(request[1]);
        // From here on the bytes belong to the upstream connection. Left connected, _head would
        // read them as another request head.
        disconnect(client, &QTcpSocket::readyRead, this, nullptr);

        auto* upstream = new QTcpSocket(client);
        upstream->connectToHost(target.host(), quint16(target.port(80)));
        if (tunnel) {
            // The client hears of success only once the upstream is connected. The early bytes are
            // written before splice() starts, so they stay ahead of what it forwards.
            connect(upstream, &QTcpSocket::connected, client, [client, upstream, rest] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                upstream->write(rest);
                splice(client, upstream);
            });
        } else {
            // The request in origin form, without what was meant for the proxy.
            const qsizetype pathStart = request[1].indexOf('/', request[1].indexOf("://") + 3);
            QByteArray forward = request[0] + ' ' +
                                 (pathStart < 0 ? QByteArray("/") : request[1].mid(pathStart)) +
                                 ' ' + request[2] + "\r\n";
            // The lines still carry their "\r", so adding "\n" restores the line ends.
            // Proxy-Authorization and other headers beginning with "proxy-" stay here.
            for (const QByteArray& line : std::as_const(lines))
                if (!line.trimmed().isEmpty() && !line.toLower().startsWith("proxy-"))
                    forward += line + '\n';
            upstream->write(forward + "\r\n" + rest);
            splice(client, upstream);
        }
    }

    // Basic is compared as a whole with the expected header value. For Digest the fields are taken
    // apart and the response is computed again from the known password.
    bool _authorized(const QByteArray& method, const QByteArrayList& lines) const {
        QByteArray given;
        for (const QByteArray& line : lines)
            if (line.toLower().startsWith("proxy-authorization:"))
                given = line.mid(line.indexOf(':') + 1).trimmed();
        if (!_digest) return given == "Basic " + _credentials.toBase64();
        if (!given.startsWith("Digest ")) return false;
        QHash<QByteArray, QByteArray> field;
        // Splitting at commas requires that no quoted value contains one, which the user name,
        // realm and nonce used here respect.
        for (QByteArray part : given.mid(7).split(',')) {
            part = part.trimmed();
            // Only the first "=" separates name and value, so a cnonce ending in base64 padding
            // keeps it.
            const qsizetype equals = part.indexOf('=');
            QByteArray value = part.mid(equals + 1);
            if (value.startsWith('"') && value.endsWith('"')) {
                // A quoted string: a backslash escapes the character after it.
                QByteArray unquoted;
                // Runs from behind the opening quote to before the closing one. A user sent as
                // "OFFICE\\jane", with the backslash doubled, comes out as OFFICE\jane, which is
                // what _user holds.
                for (qsizetype k = 1; k + 1 < value.size(); ++k)
                    unquoted += value[value[k] == '\\' ? ++k : k];
                value = unquoted;
            }
            field.insert(part.left(equals), value);
        }
        // Digest hashes the lower-case hexadecimal text of the inner digests, not their raw bytes.
        const auto md5 = [](const QByteArray& text) {
            return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
        };
        // The outer hash covers the hash of user, realm and password, then nonce, nc, cnonce and
        // qop, then the hash of method and uri. The client chooses nc, cnonce and uri, so they are
        // taken from its header.
        const QByteArray expected =
            md5(md5(_user + ":office:" + _password) + ':' + _nonce + ':' + field.value("nc") + ':' +
                field.value("cnonce") + ":auth:" + md5(method + ':' + field.value("uri")));
        return field.value("username") == _user && field.value("realm") == "office" &&
               field.value("nonce") == _nonce && field.value("qop") == "auth" &&
               field.value("response") == expected;
    }

    // These members are initialized in the order declared, and _credentials and _inUrl are built
    // from _user and _password, so they must stay below them.
    QByteArray _user;
    QByteArray _password;
    bool _digest;
    QByteArray _credentials;
    QByteArray _inUrl;
    // One random nonce for the life of the proxy: repeated requests may use it again, while an
    // answer meant for another proxy does not match.
    const QByteArray _nonce = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    QHash<QTcpSocket*, QByteArray> _buffers;
};

// A SOCKS5 proxy on 127.0.0.1 without authentication that connects to loopback names and
// addresses only, and records where it connected.
class SocksProxy : public QObject {
public:
    SocksProxy() {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server.nextPendingConnection()) {
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                connect(client, &QTcpSocket::readyRead, this, [this, client] { _read(client); });
            }
        });
        server.listen(QHostAddress::LocalHost, 0);
    }
    // With socks5h libcurl sends the host name and does not resolve it first, which is the only
    // form _read accepts.
    QByteArray url() const {
        return "socks5h://127.0.0.1:" + QByteArray::number(server.serverPort());
    }

    QTcpServer server;
    QByteArrayList passed; // "host:port" as asked

private:
    // Handles two messages in turn, the greeting and the connect request. Either may arrive in
    // pieces, or both together, so bytes are collected and the function falls through from the
    // first to the second.
    void _read(QTcpSocket* client) {
        QByteArray& buffer = _buffers[client];
        buffer += client->readAll();
        if (!_greeted.contains(client)) {
            // Version 5, the methods offered; "no authentication" is chosen.
            if (buffer.size() < 2 || buffer.size() < 2 + uchar(buffer[1])) return;
            // Removes the greeting only: two bytes plus one for each method offered. A connect
            // request that came with it stays in the buffer.
            buffer.remove(0, 2 + uchar(buffer[1]));
            _greeted.insert(client);
            // The length is given because the second byte is zero and would otherwise end the
            // string.
            client->write(QByteArray("\x05\x00", 2));
        }
        // CONNECT with a name (type 3), as socks5h sends it.
        if (buffer.size() < 5) return;
        if (buffer[0] != 5 || buffer[1] != 1 || buffer[3] != 3) return client->abort();
        // Five bytes, the name, then two for the port. For "localhost", 9 characters long, the
        // request takes 16 bytes, the port is at offsets 14 and 15, and anything further starts at
        // 16.
        const int nameLength = uchar(buffer[4]);
        if (buffer.size() < 5 + nameLength + 2) return;
        const QString host = QString::fromLatin1(buffer.mid(5, nameLength));
        // The high byte comes first: 0x1F and 0x90 give 31 * 256 + 144 = 8080. Without uchar,
        // bytes from 0x80 up could turn negative.
        const quint16 port =
            quint16(uchar(buffer[5 + nameLength]) << 8 | uchar(buffer[6 + nameLength]));
        const QByteArray rest = buffer.mid(7 + nameLength);
        _buffers.remove(client);
        if (!isLoopbackName(host)) return client->abort();
        passed.append(host.toLatin1() + ':' + QByteArray::number(port));
        disconnect(client, &QTcpSocket::readyRead, this, nullptr);
        auto* upstream = new QTcpSocket(client);
        upstream->connectToHost(QHostAddress::LocalHost, port);
        connect(upstream, &QTcpSocket::connected, client, [client, upstream, rest] {
            client->write(QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
            upstream->write(rest);
            splice(client, upstream);
        });
    }

    QHash<QTcpSocket*, QByteArray> _buffers;
    // Connections whose greeting has been answered, and which are expected to send their connect
    // request next.
    QSet<QTcpSocket*> _greeted;
};

// ------------------------------------------------------------------ certificates

TEST(OfficeTls, TrustsTheNamedAuthoritiesAndTakesNamesFromTheAlternativeNames) {
    // Must outlive the settings made below: they are undone first, in reverse order, and then the
    // variables of the machine come back.
    const auto clean = cleanNetworkEnv();
    const std::optional<QByteArray> corpCa = certs + "/corp-ca.pem";
    // The rows vary the server's certificate, the host in the URL and the trust settings; an empty
    // setting leaves the variable unset. The refusals are wordings of OpenSSL and libcurl, so a
    // change of wording there has to be followed here.
    const struct {
        const char* name;
        const char* certificate;
        const char* host;
        std::optional<QByteArray> caFile;
        std::optional<QByteArray> caDir;
        const char* refusal; // what the error says; nullptr: accepted
    } cases[] = {
        {"an authority the system does not know",
         "corp-server",
         "localhost",
         {},
         {},
         "unable to get local issuer certificate"},
        {"the authority as SSL_CERT_FILE", "corp-server", "localhost", corpCa, {}, nullptr},
        {"an address in the alternative names", "corp-server", "127.0.0.1", corpCa, {}, nullptr},
        {"the authority in SSL_CERT_DIR",
         "corp-server",
         "localhost",
         {},
         certs + "/ca-dir",
         nullptr},
        {"CN matches, alternative names do not",
         "cn-only",
         "localhost",
         corpCa,
         {},
         "no alternative certificate subject name matches"},
        {"a certificate for TLS clients only",
         "client-only",
         "localhost",
         corpCa,
         {},
         "unsuitable certificate purpose"},
        {"an expired certificate", "expired", "localhost", corpCa, {}, "certificate has expired"},
    };
    // One transport serves all rows, so the test also requires that the certificate variables are
    // read again after it has been constructed.
    HttpTransport transport;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv trust{{"SSL_CERT_FILE", c.caFile}, {"SSL_CERT_DIR", c.caDir}};
        TlsServer tls(c.certificate);
        ASSERT_TRUE(tls.server.isListening());
        // Both outcomes are checked: an answer where a refusal was expected fails in the try
        // block, and a refusal where an answer was expected fails in the handler.
        try {
            const auto response = runTask(transport.send(
                HttpRequest{"GET", WireUrl::parse(tls.url(c.host)), {}, {}}, 5s, kAnswerBudget));
            EXPECT_FALSE(c.refusal) << "accepted";
            EXPECT_EQ(response.body, "secure");
        } catch (const NetworkError& e) {
            // ASSERT, because the next line reads the text that refusal points to.
            ASSERT_TRUE(c.refusal) << e.what();
            EXPECT_TRUE(e.message().contains(QLatin1String(c.refusal))) << e.what();
        }
    }
}

// ------------------------------------------------------------------ HTTP/2

// A server that offers HTTP/2 over TLS (nghttpd) is spoken to in HTTP/2, once: its answer's
// status, headers and body arrive as they do over HTTP/1.1.
TEST(Http2, AServerOfferingItIsSpokenToInHttp2) {
    const auto clean = cleanNetworkEnv();
    const ScopedEnv trust{{"SSL_CERT_FILE", certs + "/corp-ca.pem"}};
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    QFile unread(files.filePath(QStringLiteral("unread")));
    ASSERT_TRUE(unread.open(QIODevice::WriteOnly));
    // These 12 bytes are what the Content-Length check below expects.
    unread.write(R"({"unread":3})");
    unread.close();
    QTcpServer probe; // a free port for nghttpd, which cannot pick one itself
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    // Has to be closed before nghttpd starts, since that will listen on the same port.
    probe.close();

    QProcess server;
    // The log is read in one piece below, whichever of the two output channels nghttpd writes it
    // to.
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QStringLiteral("nghttpd"),
                 {QStringLiteral("-v"), QStringLiteral("-a"), QStringLiteral("127.0.0.1"),
                  QStringLiteral("-d"), files.path(), QString::number(port),
                  QString::fromUtf8(certs + "/corp-server.key"),
                  QString::fromUtf8(certs + "/corp-server.pem")});
    ASSERT_TRUE(server.waitForStarted()) << "nghttpd (package nghttp2-server) is missing";
    // Waits until nghttpd accepts connections, for about 12 seconds at most: 100 rounds of up to
    // 100 ms plus a pause of 20 ms. A knock sends no request, so it adds no path to the log.
    for (int i = 0; i < 100; ++i) {
        QTcpSocket knock;
        knock.connectToHost(QHostAddress::LocalHost, port);
        if (knock.waitForConnected(100)) break;
        QThread::msleep(20);
    }

    HttpTransport transport;
    const auto response = runTask(transport.send(
        HttpRequest{"GET",
                    WireUrl::parse(QStringLiteral("https://localhost:%1/unread").arg(port)),
                    {{"User-Agent", "network-test"}},
                    {}},
        5s, kAnswerBudget));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"unread":3})");
    EXPECT_EQ(response.header("Content-Length"), "12");

    // The server is stopped before its log is read, so that the log is complete.
    server.terminate();
    server.waitForFinished(5000);
    const QByteArray log = server.readAll();
    // Stream 1 is the first a client opens in HTTP/2. The next check counts paths on all streams,
    // so a request sent a second time would show.
    EXPECT_EQ(log.count("recv (stream_id=1) :path: /unread"), 1) << log.constData();
    EXPECT_EQ(log.count(":path:"), 1) << log.constData();
    EXPECT_TRUE(log.contains("user-agent: network-test")) << log.constData();
}

// ------------------------------------------------------------------ proxies

// An office that exports only https_proxy: sign-in and listing go through its proxy, and a
// host in no_proxy does not.
TEST(OfficeProxy, HttpsProxyCarriesSignInAndListingAndNoProxyBypassesIt) {
    const auto clean = cleanNetworkEnv();
    FakeQuorvelService service;
    ASSERT_TRUE(service.start());
    TlsServer front("corp-server", quint16(service.url({}).port()));
    OfficeProxy proxy;
    ASSERT_TRUE(front.server.isListening() && proxy.server.isListening());
    // Without a path this is the base URL to which the endpoints are appended.
    const QString base = front.url("localhost", "");
    // Sign-in follows the endpoints the service names. They must point to the TLS front, or those
    // requests would be plain HTTP, to which https_proxy does not apply.
    service.setAdvertisedBaseUrl(base);
    service.addFax(
        FakeQuorvelService::fax(QStringLiteral("f-1"), QStringLiteral("2026-03-01T10:00:00Z")));
    const ScopedEnv office{{"https_proxy", proxy.url()}, {"SSL_CERT_FILE", certs + "/corp-ca.pem"}};

    const auto env = AppEnvironment::withUrls(base, base);
    const auto tokenStore =
        std::make_shared<TokenStore>(std::make_shared<test::FakeSecretStore>(), env.name());
    const Connection connection =
        Connection::open([] { return std::make_shared<HttpTransport>(); }, tokenStore, env,
                         std::make_shared<SystemClock>());
    HttpInboxApi api(env, connection.http, connection.session);
    test::FakeBrowser browser;
    // A lambda that is a coroutine keeps its captures in the lambda object, not in the coroutine.
    // Both openUrl and browser are therefore locals that live until sign-in has finished.
    const OpenUrl openUrl = [&browser](QUrl url) -> QCoro::Task<bool> {
        co_return browser.open(url);
    };
    runTask(connection.session->signIn(openUrl, CancelSignal{}, [](const QUrl&) {}));
    ASSERT_EQ(runTask(api.list(50)).size(), 1);

    // Metadata, registration, token and listing: each through a tunnel of its own.
    const QByteArray authority = "localhost:" + QByteArray::number(front.server.serverPort());
    // Four equal entries. The browser's visit to the authorization page is not among them, as it
    // does not use the transport.
    EXPECT_EQ(proxy.passed, QByteArrayList(4, authority));
    EXPECT_EQ(service.count("/token"), 1);
    EXPECT_EQ(service.count("/v1/inbox"), 1);

    // https_proxy is still set at this point, so the unchanged number of tunnels shows that
    // no_proxy alone made the request go directly.
    const ScopedEnv bypass{{"no_proxy", "localhost"}};
    EXPECT_EQ(runTask(api.unreadCount()), 1);
    EXPECT_EQ(proxy.passed.size(), 4);
    EXPECT_EQ(service.count("/v1/inbox/unread"), 1);
}

// The proxy asks for Basic or Digest authentication: the credentials of the proxy URL answer
// it, and the service still sees the request once.
TEST(OfficeProxy, AuthenticatesWithTheProxyUrlsCredentials) {
    const auto clean = cleanNetworkEnv();
    FakeQuorvelService service;
    ASSERT_TRUE(service.start());
    TlsServer front("corp-server", quint16(service.url({}).port()));
    const ScopedEnv trust{{"SSL_CERT_FILE", certs + "/corp-ca.pem"}};
    // The two variables cover both ways through the proxy: the https address takes a CONNECT
    // tunnel, the http address an absolute-form request.
    const struct {
        bool digest;
        const char* variable;
        QString url;
    } cases[] = {
        {false, "https_proxy", front.url("localhost", "/v1/inbox/unread")},
        {false, "http_proxy", service.baseUrl() + QStringLiteral("/v1/inbox/unread")},
        {true, "https_proxy", front.url("localhost", "/v1/inbox/unread")},
        {true, "http_proxy", service.baseUrl() + QStringLiteral("/v1/inbox/unread")},
    };
    HttpTransport transport;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.digest ? "Digest " : "Basic ") + c.variable);
        // The backslash must be escaped in a Digest header, and ":", "+" and "%" must be decoded
        // correctly from the proxy URL.
        OfficeProxy proxy("OFFICE\\jane", "s3cret:+%", c.digest);
        // Makes the count at the end of the loop that of this row only.
        service.clearRecords();
        const ScopedEnv office{{c.variable, proxy.url()}};
        const auto response = runTask(
            transport.send(HttpRequest{"GET", WireUrl::parse(c.url), {}, {}}, 5s, kAnswerBudget));
        EXPECT_EQ(response.status, 401); // the service's answer, not the proxy's
        // Only a lower bound, because the number of rounds before the credentials are sent is
        // libcurl's choice.
        EXPECT_GE(proxy.challenges, 1);
        EXPECT_EQ(proxy.passed.size(), 1);
        EXPECT_EQ(service.count("/v1/inbox/unread"), 1);
    }
}

// all_proxy names a SOCKS proxy that resolves names itself: the service's name goes to the
// proxy as it is.
TEST(OfficeProxy, SocksProxyFromAllProxy) {
    const auto clean = cleanNetworkEnv();
    FakeQuorvelService service;
    ASSERT_TRUE(service.start());
    SocksProxy socks;
    ASSERT_TRUE(socks.server.isListening());
    const ScopedEnv office{{"all_proxy", socks.url()}};
    const QString port = QString::number(service.url({}).port());
    HttpTransport transport;
    const auto response = runTask(transport.send(
        HttpRequest{"GET",
                    WireUrl::parse(QStringLiteral("http://localhost:%1/v1/inbox/unread").arg(port)),
                    {},
                    {}},
        5s, kAnswerBudget));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(socks.passed, QByteArrayList{"localhost:" + port.toLatin1()});
    EXPECT_EQ(service.count("/v1/inbox/unread"), 1);
}

TEST(ProxyLookup, TakesTheFirstProxyLibcurlCanUse) {
    const struct {
        QByteArrayList answer;
        QByteArray proxy;
    } cases[] = {
        {{"direct://"}, ""},
        {{}, ""},
        {{"http://proxy.office:3128", "direct://"}, "http://proxy.office:3128"},
        {{"socks5://proxy.office:1080"}, "socks5h://proxy.office:1080"},
        {{"socks://proxy.office:1080"}, "socks5h://proxy.office:1080"},
        {{"socks4://proxy.office:1080"}, "socks4a://proxy.office:1080"},
        {{"wpad://", "ftp://proxy.office:21", "https://proxy.office:443"},
         "https://proxy.office:443"},
        {{"http://", "direct://"}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProxyLookup::curlProxyOf(c.answer), c.proxy) << c.answer.join(' ').data();
}

// ------------------------------------------------------------------ dual stack

// A name whose IPv6 address takes the connection attempt and never answers (a listener on
// ::1 whose backlog is full drops it), and whose IPv4 address serves: reached over IPv4
// within a one-second time limit instead of waiting out the first attempt.
TEST(DualStack, ReachesIPv4WhenIPv6NeverAnswers) {
    const auto clean = cleanNetworkEnv();
    FakeQuorvelService service;
    ASSERT_TRUE(service.start());
    // Both addresses of the name share the one port in the URL, so the silent listener must use
    // the port the service already has on IPv4.
    const quint16 port = quint16(service.url({}).port());

    const int silent = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    // A machine without ::1 fails here and the test is skipped. The socket is closed first because
    // GTEST_SKIP leaves the function.
    if (bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(silent, 0) != 0) {
        close(silent);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    std::vector<int> fillers;
    // Linux still queues one connection with a backlog of 0, so three attempts fill it with some
    // to spare. They do not block, their results are ignored, and they stay open until the request
    // is done.
    for (int i = 0; i < 3; ++i) {
        const int filler = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }

    const QByteArray host = "dual-stack.test";
    // An entry in libcurl's form of host:port:addresses, so the made-up name needs no name server.
    // The IPv6 address comes first in it.
    HttpTransport transport(
        HttpTransport::Options{{host + ':' + QByteArray::number(port) + ":[::1],127.0.0.1"}, {}});
    const auto response = runTask(
        transport.send(HttpRequest{"GET",
                                   WireUrl::parse(QStringLiteral("http://%1:%2/v1/inbox/unread")
                                                      .arg(QString::fromLatin1(host))
                                                      .arg(port)),
                                   {},
                                   {}},
                       1s, kAnswerBudget));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(service.count("/v1/inbox/unread"), 1);

    for (const int filler : fillers)
        close(filler);
    close(silent);
}

// ------------------------------------------------------------------ desktop proxy settings

// The desktop is asked which proxy a name that is not loopback takes. A lookup that never
// answers (a PAC file that never arrives) fails each request within its time limit, saying
// why; the requests meanwhile wait for that one lookup instead of starting more, and once it
// answers they go out again.
TEST(DesktopProxy, ALookupThatNeverAnswersFailsTheRequestInTime) {
    const auto clean = cleanNetworkEnv();
    FakeQuorvelService service;
    ASSERT_TRUE(service.start());
    const quint16 port = quint16(service.url({}).port());

    // The lookup uses this and the variables below by reference. They are declared before the
    // transport and so outlive it.
    std::mutex lock;
    std::condition_variable changed;
    bool answer = false;
    std::atomic<int> asked{0};
    const QByteArray host = "desktop-proxy.test";
    HttpTransport transport(HttpTransport::Options{
        {host + ':' + QByteArray::number(port) + ":127.0.0.1"}, [&](const QByteArray& url) {
            // The lookup is given scheme, host and port with a bare "/", not the path of the
            // request.
            EXPECT_EQ(url, "http://" + host + ':' + QByteArray::number(port) + '/');
            ++asked;
            std::unique_lock held(lock);
            // Blocks the lookup until the test releases it. The request still times out meanwhile,
            // so the lookup must not run on the thread that waits for the request.
            changed.wait(held, [&] { return answer; });
            return QByteArrayList{"direct://"};
        }});
    const auto request = [&] {
        return HttpRequest{"GET",
                           WireUrl::parse(QStringLiteral("http://%1:%2/v1/inbox/unread")
                                              .arg(QString::fromLatin1(host))
                                              .arg(port)),
                           {},
                           {}};
    };

    // The first round starts the lookup and the second finds it still pending; both have to fail
    // by their own limit.
    for (int i = 0; i < 2; ++i) {
        QElapsedTimer clock;
        clock.start();
        try {
            runTask(transport.send(request(), 300ms, kAnswerBudget));
            ADD_FAILURE() << "no proxy settings, yet it was sent";
        } catch (const TimeoutError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("The desktop's proxy settings for %1 did not "
                                                  "answer within 0.3 seconds")
                                       .arg(QString::fromLatin1(host)));
        }
        // Far above the limit of 300 ms, to leave room for a slow machine.
        EXPECT_LT(clock.elapsed(), 2000);
    }
    EXPECT_EQ(asked.load(), 1);
    // Nothing may be sent before it is known which proxy to use.
    EXPECT_EQ(service.count("/v1/inbox/unread"), 0);

    {
        // Set under the lock, so the change cannot fall between the lookup's check of answer and
        // its going to sleep, where the notification would be missed.
        const std::lock_guard held(lock);
        answer = true;
    }
    changed.notify_all();
    EXPECT_EQ(runTask(transport.send(request(), 5s, kAnswerBudget)).status, 401);
    // One request in total: the two that timed out are not sent late, now that the lookup has
    // answered.
    EXPECT_EQ(service.count("/v1/inbox/unread"), 1);
}

} // namespace
} // namespace quorvel
