/*
 * Checks the HTTP client underneath the API and sign-in code: it puts its own User-Agent on
 * requests, hands back HTTP statuses without judging them, and turns timeouts, drops and closing
 * into typed errors. The fixture's tests send to the fake service and read what it recorded. The
 * charset table works on a response filled in by hand, and the last test uses a small server that
 * hangs up instead of answering.
 */
#include "api/errors.h"
#include "api/user_agent_client.h"
#include "fake_service/fake_service.h"
#include "support/run_task.h"

#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeQuorvelService;
using test::runTask;
using test::Scripted;

const QString agent = QStringLiteral("Quorvel-Desktop/1.0.2 (Linux 6.1.0)");

class UserAgentClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }

    FakeQuorvelService service;
    // Built before SetUp starts the service, which is fine because the client knows no base URL;
    // the address comes with each request.
    UserAgentClient client{std::make_shared<HttpTransport>(), agent};
};

TEST_F(UserAgentClientTest, ReplacesAnyUserAgentTheCallerSet) {
    const auto response = runTask(client.get(service.url(QStringLiteral("/v1/inbox/unread")),
                                             {{"User-Agent", "curl/8"}, {"X-Other", "kept"}}, 5s));
    // The request carries no token, so 401 is the expected answer; only the headers matter here.
    EXPECT_EQ(response.status, 401);
    ASSERT_EQ(service.requests().size(), 1);
    const auto& headers = service.requests().first().headers;
    // Counts in the raw header list, because a lookup by name could hide a second User-Agent.
    // Header names ignore case, so the comparison does too.
    const auto agents = std::count_if(headers.begin(), headers.end(), [](const auto& h) {
        return h.first.compare("User-Agent", Qt::CaseInsensitive) == 0;
    });
    EXPECT_EQ(agents, 1);
    EXPECT_EQ(service.requests().first().header("user-agent"), agent.toUtf8());
    EXPECT_EQ(service.requests().first().header("X-Other"), "kept");
}

TEST_F(UserAgentClientTest, SendAlsoStampsTheUserAgent) {
    // The caller's header is in lower case here, and it must be replaced all the same.
    runTask(client.send(
        HttpRequest{"PUT",
                    service.url(QStringLiteral("/echo")),
                    {{"user-agent", "lower-case-other"}, {"Content-Type", "text/plain"}},
                    "payload"},
        5s));
    ASSERT_EQ(service.requests().size(), 1);
    const auto& recorded = service.requests().first();
    EXPECT_EQ(recorded.method, "PUT");
    EXPECT_EQ(recorded.body, "payload");
    EXPECT_EQ(recorded.header("User-Agent"), agent.toUtf8());
}

TEST_F(UserAgentClientTest, ReturnsEveryStatusAndFollowsNoRedirect) {
    // Error statuses come back as ordinary responses and do not throw; what counts as a failure is
    // decided by the caller, as HttpInboxApi does. Empty bodies are included because they must
    // arrive as empty and not as an error.
    const struct {
        int status;
        QByteArray body;
    } cases[] = {
        {200, "{\"ok\":true}"}, {201, "created"}, {204, ""},          {301, ""},   {302, "moved"},
        {400, "bad"},           {405, ""},        {429, "slow down"}, {401, "{}"}, {403, "no"},
        {404, "gone"},          {500, "<html>"},  {503, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Scripted plan;
        plan.status = c.status;
        plan.body = c.body;
        // Sent with all the statuses, so following it for any of them would be seen at /elsewhere.
        plan.headers = {{"Location", service.url(QStringLiteral("/elsewhere")).toEncoded()}};
        service.script("/route", plan);
        const auto response = runTask(
            client.get(service.url(QStringLiteral("/route")), {{"Authorization", "Bearer t"}}, 5s));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.header("location"),
                  service.url(QStringLiteral("/elsewhere")).toEncoded());
    }
    EXPECT_EQ(service.count("/elsewhere"), 0);
}

TEST_F(UserAgentClientTest, PostSendsBodyAndHeaders) {
    const auto response = runTask(client.post(service.url(QStringLiteral("/register")),
                                              {{"Content-Type", "application/json"}},
                                              R"({"redirect_uris":["http://127.0.0.1/callback"],)"
                                              R"("token_endpoint_auth_method":"none"})",
                                              5s));
    EXPECT_EQ(response.status, 201);
    EXPECT_TRUE(response.text().contains(u"client_id"));
    EXPECT_EQ(service.requests().first().method, "POST");
}

TEST_F(UserAgentClientTest, TimeLimitCoversASlowBody) {
    Scripted plan;
    plan.status = 200;
    plan.body = QByteArray(1000, 'x');
    plan.bodyChunkDelay = 150ms; // headers at once, then a piece every 150 ms: 1.5 s in all
    service.script("/slow", plan);
    // The headers arrive well within 400 ms and no pause is longer than 150 ms. The error can only
    // come from a limit that keeps running while the body is read.
    EXPECT_THROW(runTask(client.get(service.url(QStringLiteral("/slow")), {}, 400ms)),
                 TimeoutError);
}

TEST_F(UserAgentClientTest, TimeLimitCoversALateAnswer) {
    Scripted plan;
    plan.delay = 2s;
    service.script("/v1/inbox", plan);
    try {
        runTask(client.get(service.url(QStringLiteral("/v1/inbox?secret=s3cr3t")),
                           {{"Authorization", "Bearer tok3n"}}, 200ms));
        FAIL() << "no time-limit error";
    } catch (const TimeoutError& e) {
        // The message may name the host, but neither the query nor a header value, since both can
        // carry credentials.
        EXPECT_FALSE(e.message().contains(u"s3cr3t"));
        EXPECT_FALSE(e.message().contains(u"tok3n"));
        EXPECT_TRUE(e.message().contains(u"127.0.0.1"));
    }
}

TEST_F(UserAgentClientTest, CloseAbortsRunningRequestsAndRefusesNewOnes) {
    Scripted plan;
    plan.delay = 5s;
    service.script("/v1/inbox", plan);
    // Closes while the answer is still seconds away. The runner waits 3 s, less than the 5 s delay
    // and the 10 s limit, so only the closing can end the request in time.
    QTimer::singleShot(100ms, [this] { client.close(); });
    EXPECT_THROW(runTask(client.get(service.url(QStringLiteral("/v1/inbox")), {}, 10s), 3s),
                 NetworkError);
    EXPECT_TRUE(client.isClosed());
    EXPECT_THROW(runTask(client.get(service.url(QStringLiteral("/v1/inbox")), {}, 10s)),
                 NetworkError);
    // The second request was refused before it reached the network, so the service has still seen
    // just one.
    EXPECT_EQ(service.count("/v1/inbox"), 1);
}

TEST_F(UserAgentClientTest, DestroyingTheClientFailsItsRunningRequests) {
    auto owned = std::make_unique<UserAgentClient>(std::make_shared<HttpTransport>(), agent);
    Scripted plan;
    plan.delay = 5s;
    service.script("/v1/inbox", plan);
    auto task = owned->get(service.url(QStringLiteral("/v1/inbox")), {}, 10s);
    // The same timing as for close(), but here the client object itself goes away under the
    // running request, whose task must still finish with an error.
    QTimer::singleShot(100ms, [&owned] { owned.reset(); });
    EXPECT_THROW(runTask(std::move(task), 3s), NetworkError);
}

TEST_F(UserAgentClientTest, ARequestAwaitedOnlyAfterItsClientWasDestroyedFails) {
    auto owned = std::make_unique<UserAgentClient>(std::make_shared<HttpTransport>(), agent);
    auto task = owned->get(service.url(QStringLiteral("/v1/inbox")), {}, 10s);
    // The event loop does not run between get() and this reset, so no answer can have come in. The
    // failure has to be kept for whoever awaits the task later.
    owned.reset();
    EXPECT_THROW(runTask(std::move(task), 3s), NetworkError);
}

TEST_F(UserAgentClientTest, TransportFailuresAreNetworkErrors) {
    Scripted drop;
    drop.dropConnection = true;
    service.script("/drop", drop);
    EXPECT_THROW(runTask(client.get(service.url(QStringLiteral("/drop")), {}, 5s)), NetworkError);
    EXPECT_EQ(service.count("/drop"), 1);

    // Listening on port 0 lets the system choose a free port. Closing the server again leaves a
    // port number where nobody listens, so the connection is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    try {
        runTask(
            client.get(QUrl(QStringLiteral("http://127.0.0.1:%1/x?code=c0de").arg(port)), {}, 5s));
        FAIL() << "no network error";
    } catch (const NetworkError& e) {
        // The same rule as for timeouts: the query, which holds a code here, must not show up in
        // the error.
        EXPECT_FALSE(e.message().contains(u"c0de")) << e.what();
    }
}

TEST(HttpResponseText, DecodesByDeclaredCharset) {
    const QByteArray utf8 = "caf\xc3\xa9";
    const QByteArray latin1 = "caf\xe9";
    const QString cafe = QStringLiteral("caf\u00e9");
    const QString mojibake = QStringLiteral("caf\u00c3\u00a9");
    // A declared charset that is known decides. Otherwise JSON types, including those ending in
    // +json, are read as UTF-8 and other types as Latin-1. Read that way, the two UTF-8 bytes c3
    // a9 become two characters, the mojibake rows. An unknown charset falls back to the same
    // defaults, and upper case, blanks and quotes in the header make no difference.
    const struct {
        QByteArray contentType;
        QByteArray body;
        QString expected;
    } cases[] = {
        {"application/json", utf8, cafe},
        {"application/problem+json", utf8, cafe},
        {"Application/JSON ; foo=bar", utf8, cafe},
        {"application/json; charset=iso-8859-1", latin1, cafe},
        {"text/html; charset=utf-8", utf8, cafe},
        {"text/plain; charset=\"UTF-8\"", utf8, cafe},
        {"text/plain; CHARSET=utf-8", utf8, cafe},
        {"text/plain", latin1, cafe},
        {"text/plain", utf8, mojibake},
        {"", utf8, mojibake},
        {"text/plain; charset=no-such-charset", utf8, mojibake},
        {"application/json; charset=no-such-charset", utf8, cafe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType.toStdString());
        HttpResponse response;
        response.contentType = c.contentType;
        response.body = c.body;
        EXPECT_EQ(response.text(), c.expected);
    }
}

} // namespace
} // namespace quorvel

namespace quorvel {
namespace {

// Reads each request's head and closes the connection without answering, as a server does
// whose keep-alive timer ran out just as a request came in; counts the requests.
class SilentServer : public QObject {
public:
    SilentServer() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A request head may arrive in several pieces, so the bytes are gathered per
                    // socket until the blank line that ends the head has come. Counting at each
                    // readyRead could count one request twice.
                    buffered[socket] += socket->readAll();
                    if (!buffered[socket].contains("\r\n\r\n")) return;
                    ++requests;
                    socket->close();
                    // The code runs inside a signal of this very socket, so it is deleted later
                    // from the event loop and not on the spot.
                    socket->deleteLater();
                });
            }
        });
    }
    QUrl url(const char* path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2")
                        .arg(server.serverPort())
                        .arg(QLatin1String(path)));
    }
    QTcpServer server;
    QHash<QTcpSocket*, QByteArray> buffered;
    int requests = 0;
};

// Nothing is retried, POSTs least of all: a refresh sent twice would use its refresh token
// twice, and the server would end the grant.
TEST(UserAgentClientOnce, ARequestWhoseConnectionDropsIsSentOnce) {
    for (const QByteArray& method : {QByteArray("GET"), QByteArray("POST")}) {
        SCOPED_TRACE(method.toStdString());
        // A new server for each method, so the count starts at 0 and belongs to that method alone.
        SilentServer silent;
        UserAgentClient client(std::make_shared<HttpTransport>(), agent);
        auto task = method == "GET" ? client.get(silent.url("/v1/inbox"), {}, 5s)
                                    : client.post(silent.url("/token"), {}, "grant_type=x", 5s);
        EXPECT_THROW(runTask(std::move(task)), NetworkError);
        // A silent resend would reach the same server and raise the count to 2, even though the
        // caller would still see just one error.
        EXPECT_EQ(silent.requests, 1);
    }
}

} // namespace
} // namespace quorvel
