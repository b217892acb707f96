// One whole life of a connection against the fake service: sign-in through the browser,
// list, detail, download, refresh, revocation, sign-in required.
#include "api/errors.h"
#include "api/inbox_api.h"
#include "api/user_agent_client.h"
#include "auth/auth_session.h"
#include "auth/connection.h"
#include "auth/oauth_client.h"
#include "auth/token_store.h"
#include "config/environment.h"
#include "config/user_agent.h"
#include "fake_service/fake_service.h"
#include "support/fake_secret_store.h"
#include "support/run_task.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeQuorvelService;
using test::runTask;

TEST(ServiceSequence, SignInListDetailDownloadRefreshRevoke) {
    FakeQuorvelService service;
    ASSERT_TRUE(service.start());
    service.setSubject(QStringLiteral("user-42"));
    service.addFax(
        FakeQuorvelService::fax(QStringLiteral("f/1"), QStringLiteral("2026-03-01T10:00:00Z")));

    const auto env = AppEnvironment::withUrls(service.baseUrl(), service.baseUrl());
    const auto secrets = std::make_shared<test::FakeSecretStore>();
    const auto tokenStore = std::make_shared<TokenStore>(secrets, env.name());
    TokenStore& store = *tokenStore;
    const Connection connection =
        Connection::open([] { return std::make_shared<HttpTransport>(); }, tokenStore, env,
                         std::make_shared<SystemClock>());
    AuthSession& session = *connection.session;
    HttpInboxApi api(env, connection.http, connection.session);

    // Sign-in: the test's browser follows the authorization URL to the loopback redirect.
    test::FakeBrowser browser;
    QUrl shown;
    const OpenUrl openUrl = [&browser](QUrl url) -> QCoro::Task<bool> {
        co_return browser.open(url);
    };
    runTask(session.signIn(openUrl, CancelSignal{}, [&shown](const QUrl& url) { shown = url; }));

    EXPECT_EQ(service.count("/.well-known/oauth-authorization-server"), 1);
    EXPECT_EQ(service.count("/register"), 1);
    EXPECT_EQ(service.count("/authorize"), 1);
    EXPECT_EQ(service.count("/token"), 1);
    EXPECT_EQ(service.requests().first().header("User-Agent"), desktopUserAgent().toUtf8());
    ASSERT_EQ(browser.visited().size(), 2);
    EXPECT_EQ(browser.visited()[0], shown);
    EXPECT_EQ(browser.visited()[1].host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(browser.visited()[1].path(), QStringLiteral("/callback"));
    EXPECT_EQ(QUrlQuery(shown).queryItemValue(QStringLiteral("code_challenge_method")),
              QStringLiteral("S256"));
    EXPECT_EQ(runTask(session.userId()), std::optional<QString>(QStringLiteral("user-42")));
    const auto first = runTask(store.tokens());
    ASSERT_TRUE(first.has_value());

    // List, detail and download.
    const auto faxes = runTask(api.list(50));
    ASSERT_EQ(faxes.size(), 1);
    EXPECT_EQ(faxes[0].id, QStringLiteral("f/1"));
    const auto detail = runTask(api.detail(faxes[0].id));
    ASSERT_TRUE(detail && detail->downloadUrl);
    EXPECT_TRUE(runTask(api.fetchPdf(*detail->downloadUrl)).startsWith("%PDF-"));
    EXPECT_TRUE(service.clientFaults().isEmpty())
        << service.clientFaults().join(u'\n').toStdString();

    // The service stops accepting the access token: one refresh, one repeat.
    service.expireAccessToken(first->accessToken);
    EXPECT_EQ(runTask(api.unreadCount()), 1);
    EXPECT_EQ(service.count("/token"), 2);
    const auto second = runTask(store.tokens());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->accessToken, first->accessToken);
    EXPECT_NE(second->refreshToken, first->refreshToken); // rotated

    // The account revokes the app: the session is over, and no refresh is tried.
    service.revokeSession(QStringLiteral("user-42"));
    try {
        runTask(api.list(50));
        FAIL() << "no SignInRequired";
    } catch (const SignInRequired& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Your Quorvel sign-in was ended. Sign in again."));
    }
    EXPECT_EQ(service.count("/token"), 2);

    // The controller signs out; from then on every call asks for a sign-in.
    runTask(session.signOut());
    try {
        runTask(api.unreadCount());
        FAIL() << "no SignInRequired";
    } catch (const SignInRequired& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Sign in to Quorvel"));
    }

    // The controller ends the connection: what is still asked of it fails as a network error.
    connection.close();
    EXPECT_THROW(runTask(api.unreadCount()), NetworkError);
    EXPECT_THROW(runTask(session.hasSession()), NetworkError);

    // No token ever travelled in a URL.
    for (const auto& request : service.requests())
        for (const QString& token : {first->accessToken, second->accessToken})
            EXPECT_FALSE(request.rawQuery.contains(token.toLatin1()) ||
                         request.path.contains(token.toLatin1()));
}

} // namespace
} // namespace quorvel
