// The helper executable for end-to-end runs: prints its base URL, serves, takes scripts on
// its control routes.
#include "api/http_date.h"
#include "api/user_agent_client.h"
#include "support/run_task.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::runTask;

TEST(FakeServiceProcess, PrintsItsUrlAndIsScriptedOverControlRoutes) {
    QProcess process;
    process.start(QStringLiteral(FAKE_SERVICE_EXECUTABLE), {});
    ASSERT_TRUE(process.waitForStarted(5000));
    ASSERT_TRUE(process.waitForReadyRead(5000));
    const QString base = QString::fromUtf8(process.readLine()).trimmed();
    ASSERT_TRUE(base.startsWith(u"http://127.0.0.1:")) << base.toStdString();

    UserAgentClient http(std::make_shared<HttpTransport>(), QStringLiteral("t"));
    const auto post = [&](const char* path, const QByteArray& body) {
        return runTask(http.post(QUrl(base + QLatin1String(path)),
                                 {{"Content-Type", "application/json"}}, body, 5s));
    };
    EXPECT_EQ(
        post("/_control/script", R"({"path":"/v1/inbox/unread","status":503,"body":"x"})").status,
        200);
    EXPECT_EQ(runTask(http.get(QUrl(base + QStringLiteral("/v1/inbox/unread")), {}, 5s)).status,
              503);
    EXPECT_EQ(runTask(http.get(QUrl(base + QStringLiteral("/v1/inbox/unread")), {}, 5s)).status,
              401);
    // A fax added over the control routes names its download, so a test can script it.
    const auto added = post("/_control/fax", R"({"record":{"id":"f1","status":"received"}})");
    EXPECT_EQ(added.status, 200);
    EXPECT_TRUE(added.body.contains(R"("downloadPath":"/files/)")) << added.body.toStdString();
    const auto tokens = post("/_control/tokens", R"({"sub":"u1"})");
    EXPECT_TRUE(tokens.body.contains("access_token"));
    const auto record =
        runTask(http.get(QUrl(base + QStringLiteral("/_control/requests")), {}, 5s));
    EXPECT_TRUE(record.body.contains("/v1/inbox/unread"));
    EXPECT_FALSE(record.body.contains("/_control/"));

    // Its clock, as the Date header tells it, can be put ahead of this machine's.
    EXPECT_EQ(post("/_control/clock", R"({"skewSeconds":7200})").status, 200);
    const auto dated = runTask(http.get(QUrl(base + QStringLiteral("/v1/inbox/unread")), {}, 5s));
    const auto serviceTime = parseHttpDate(dated.header("Date"));
    ASSERT_TRUE(serviceTime.has_value()) << dated.header("Date").toStdString();
    const auto ahead = *serviceTime - SystemClock().now();
    EXPECT_GT(ahead, 2h - 10s);
    EXPECT_LT(ahead, 2h + 10s);

    process.kill();
    process.waitForFinished(5000);
}

} // namespace
} // namespace quorvel
