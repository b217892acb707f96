// The helper executable for end-to-end runs and the sandbox: prints its base URL, serves,
// takes scripts on its control routes, and plays a demo account.
#include "api/http_date.h"
#include "api/user_agent_client.h"
#include "auth/oauth_client.h"
#include "auth/pkce.h"
#include "config/environment.h"
#include "demo_fax.h"
#include "demo_test_support.h"
#include "support/run_task.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Everything goes through the child's stdout and HTTP, as an outside user of the helper would. An
// ASSERT that returns early still ends the child, since QProcess kills a running process in its
// destructor.
TEST(FakeServiceProcess, PrintsItsUrlAndIsScriptedOverControlRoutes) {
    QProcess process;
    process.start(QStringLiteral(FAKE_SERVICE_EXECUTABLE), {});
    ASSERT_TRUE(process.waitForStarted(5000));
    // The helper prints its URL only after it has begun to listen, so once this line is read,
    // requests can be sent without a retry.
    ASSERT_TRUE(process.waitForReadyRead(5000));
    const QString base = QString::fromUtf8(process.readLine()).trimmed();
    ASSERT_TRUE(base.startsWith(u"http://127.0.0.1:")) << base.toStdString();

    UserAgentClient http(std::make_shared<HttpTransport>(), QStringLiteral("t"));
    // Returns the finished response, so a control call has taken effect before the next step
    // relies on it.
    const auto post = [&](const char* path, const QByteArray& body) {
        return runTask(http.post(QUrl(base + QLatin1String(path)),
                                 {{"Content-Type", "application/json"}}, body, 5s));
    };
    // No "sticky" in the script, so it answers one request and is then used up.
    EXPECT_EQ(
        post("/_control/script", R"({"path":"/v1/inbox/unread","status":503,"body":"x"})").status,
        200);
    // This request has no token and would normally get 401; 503 shows that a script goes before
    // the token check.
    EXPECT_EQ(runTask(http.get(QUrl(base + QStringLiteral("/v1/inbox/unread")), {}, 5s)).status,
              503);
    // The script is spent, so the route gives its usual answer to a request without a token.
    EXPECT_EQ(runTask(http.get(QUrl(base + QStringLiteral("/v1/inbox/unread")), {}, 5s)).status,
              401);
    // A fax added over the control routes names its download, so a test can script it.
    const auto added = post("/_control/fax", R"({"record":{"id":"f1","status":"received"}})");
    EXPECT_EQ(added.status, 200);
    // Only the prefix is checked, because the test does not choose the file id.
    EXPECT_TRUE(added.body.contains(R"("downloadPath":"/files/)")) << added.body.toStdString();
    const auto tokens = post("/_control/tokens", R"({"sub":"u1"})");
    EXPECT_TRUE(tokens.body.contains("access_token"));
    const auto record =
        runTask(http.get(QUrl(base + QStringLiteral("/_control/requests")), {}, 5s));
    EXPECT_TRUE(record.body.contains("/v1/inbox/unread"));
    // Three control posts have been made by now, yet the record must list only service traffic, or
    // they would upset tests that count requests.
    EXPECT_FALSE(record.body.contains("/_control/"));

    // Its clock, as the Date header tells it, can be put ahead of this machine's.
    EXPECT_EQ(post("/_control/clock", R"({"skewSeconds":7200})").status, 200);
    // Again without a token: the status does not matter here, as the Date header comes with error
    // answers too.
    const auto dated = runTask(http.get(QUrl(base + QStringLiteral("/v1/inbox/unread")), {}, 5s));
    const auto serviceTime = parseHttpDate(dated.header("Date"));
    ASSERT_TRUE(serviceTime.has_value()) << dated.header("Date").toStdString();
    // The header counts whole seconds and some time passes before now() is read, so the difference
    // falls slightly short: 14:00:00 in the header against 12:00:00.7 here gives 1:59:59.3. Hence
    // a window of 10 s on either side.
    const auto ahead = *serviceTime - SystemClock().now();
    EXPECT_GT(ahead, 2h - 10s);
    EXPECT_LT(ahead, 2h + 10s);

    // The helper serves until killed, so there is no exit code to check; waiting lets the process
    // end before its QProcess is destroyed.
    process.kill();
    process.waitForFinished(5000);
}

// The application's end of a sign-in: a one-shot loopback callback that records the query.
class Callback : public QObject {
public:
    Callback() {
        // With no port given the system picks a free one, which redirectUri() reads back.
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = _server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // The request may arrive in several pieces, so they are gathered until the blank
                // line that ends the headers.
                _request += socket->readAll();
                if (!_request.contains("\r\n\r\n")) return;
                // The second word of the request line: "GET /callback?code=a&state=b HTTP/1.1"
                // gives "/callback?code=a&state=b".
                const QByteArray target = _request.split(' ').value(1);
                query = QUrlQuery(QUrl::fromEncoded("http://127.0.0.1" + target));
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                              "signed in");
                // Closes only after the pending answer has been written.
                socket->disconnectFromHost();
            });
        });
    }
    QString redirectUri() const {
        return QStringLiteral("http://127.0.0.1:%1/callback").arg(_server.serverPort());
    }
    // Empty until a complete request has come in.
    QUrlQuery query;

private:
    QTcpServer _server;
    QByteArray _request;
};

// Runs the sandbox's scripted browser on `url`, serving the event loop meanwhile.
int runBrowser(const QString& url, QByteArray* output = nullptr) {
    QProcess browser;
    browser.setProcessChannelMode(QProcess::MergedChannels);
    // Set up before start() so that a quick exit cannot be missed.
    QSignalSpy finished(&browser, &QProcess::finished);
    browser.start(QStringLiteral(SANDBOX_BROWSER_SCRIPT), {url});
    // Waiting in the event loop matters: Callback lives on this thread and could not answer the
    // browser during a blocking waitForFinished(). A script that fails to start never emits
    // finished, so it too ends as -1, distinct from the 0 and 1 the tests expect.
    if (!finished.wait(20000)) return -1;
    if (output) *output = browser.readAll();
    return browser.exitCode();
}

TEST(FakeServiceProcess, DemoSignsInAtOnceThroughTheSandboxBrowserAndThenReceivesFaxes) {
    QProcess process;
    // The demo's log goes to the test's own stderr, leaving stdout with the URL line to be read.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(FAKE_SERVICE_EXECUTABLE),
                  {QStringLiteral("--demo"), QStringLiteral("--fax-every"), QStringLiteral("1")});
    ASSERT_TRUE(process.waitForStarted(5000));
    ASSERT_TRUE(process.waitForReadyRead(10000));
    const QString base = QString::fromUtf8(process.readLine()).trimmed();
    ASSERT_TRUE(base.startsWith(u"http://127.0.0.1:")) << base.toStdString();

    // The application's own sign-in steps, pointed at the demo as QUORVEL_SERVICE_URL would.
    auto http = std::make_shared<UserAgentClient>(std::make_shared<HttpTransport>(),
                                                  QStringLiteral("demo-test"));
    auto oauth = std::make_shared<OAuthClient>(AppEnvironment::sandbox(base), http, 5s);
    const QString clientId = runTask(oauth->registerClient());
    Callback callback;
    // Kept for the code exchange; the authorization URL carries only its S256 hash.
    const QString verifier = randomUrlSafe();
    const QString state = randomUrlSafe(16);
    const QUrl authorize = runTask(
        oauth->authorizeUrl(clientId, s256Challenge(verifier), callback.redirectUri(), state));

    QByteArray said;
    // A page that answers with an error is a failed visit.
    EXPECT_EQ(runBrowser(base + QStringLiteral("/authorize?client_id=nobody"), &said), 1)
        << said.toStdString();
    EXPECT_EQ(runBrowser(QString::fromLatin1(authorize.toEncoded()), &said), 0)
        << said.toStdString();
    // The callback ran inside runBrowser's event loop, so the query is already filled in.
    ASSERT_TRUE(callback.query.hasQueryItem(QStringLiteral("code"))) << said.toStdString();
    EXPECT_EQ(callback.query.queryItemValue(QStringLiteral("state")), state);
    // Client id and redirect URI must be the ones the code was issued for, and the verifier must
    // hash to the challenge sent earlier.
    const auto tokens =
        runTask(oauth->exchangeCode(clientId, callback.query.queryItemValue(QStringLiteral("code")),
                                    verifier, callback.redirectUri()));
    ASSERT_FALSE(tokens.accessToken.isEmpty());

    const HttpHeaders bearer{{"Authorization", "Bearer " + tokens.accessToken.toLatin1()}};
    const auto list = [&] {
        const auto answer =
            runTask(http->get(QUrl(base + QStringLiteral("/v1/inbox")), bearer, 5s));
        EXPECT_EQ(answer.status, 200);
        return boost::json::parse(answer.body.toStdString()).as_object().at("data").as_array();
    };
    // An exact count is possible because sample faxes start only after the first listing, which is
    // this one.
    ASSERT_EQ(list().size(), 2u);
    // A sample fax follows the first listing within the interval of one second.
    QElapsedTimer waited;
    waited.start();
    boost::json::array faxes;
    while ((faxes = list()).size() < 3 && waited.elapsed() < 10000)
        QTest::qWait(200);
    // At least three, not exactly: with a fax each second, more than one may arrive between two
    // polls.
    ASSERT_GE(faxes.size(), 3u);
    const auto& record = faxes[0].as_object();
    const QString id = QString::fromStdString(std::string(record.at("id").as_string()));
    const auto detail =
        runTask(http->get(QUrl(base + QStringLiteral("/v1/inbox/") + id), bearer, 5s));
    ASSERT_EQ(detail.status, 200);
    const auto link = boost::json::parse(detail.body.toStdString())
                          .as_object()
                          .at("data")
                          .as_object()
                          .at("downloadUrl")
                          .as_string();
    // Sent without the bearer header, since the fake counts a download that carries a token as a
    // client fault.
    const auto pdf =
        runTask(http->get(QUrl(QString::fromStdString(std::string(link))), {}, 5s, kPdfBudget));
    const auto facts = test::readPdf(pdf.body);
    // Must hold before texts[0] is read below.
    ASSERT_TRUE(facts.readable);
    EXPECT_EQ(facts.pages, record.at("pageCount").as_int64());
    EXPECT_TRUE(facts.texts[0].contains(test::displayNumber(
        QString::fromStdString(std::string(record.at("fromNumber").as_string())))))
        << facts.texts[0].toStdString();

    process.kill();
    process.waitForFinished(5000);
}

TEST(SandboxBrowser, VisitsNothingButLoopbackAddresses) {
    // Refused before any connection is made, so these never leave the machine.
    for (const char* url : {"https://auth.example.com/authorize?x=1", "http://10.0.0.1/",
                            "http://127.0.0.1.example.com/", "http://user@127.0.0.1/",
                            "http://localhost.example.com/", "file:///etc/passwd", ""}) {
        // Names the URL in a failure, which the loop would otherwise hide.
        SCOPED_TRACE(url);
        QByteArray said;
        // Exactly 1, as -1 would mean that the script never started or timed out.
        EXPECT_EQ(runBrowser(QString::fromLatin1(url), &said), 1) << said.toStdString();
    }
}

TEST(SandboxBrowser, FailsWhenThePageCannotBeLoaded) {
    QByteArray said;
    // A loopback address, so unlike the URLs above it is not refused for its host; the test relies
    // on nothing listening on port 1.
    EXPECT_EQ(runBrowser(QStringLiteral("http://127.0.0.1:1/authorize"), &said), 1)
        << said.toStdString();
}

} // namespace
} // namespace quorvel
