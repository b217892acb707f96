// The fake service is what every later test trusts, so its protocol checks are tested too.
#include "api/user_agent_client.h"
#include "fake_service/fake_service.h"
#include "support/run_task.h"

#include <QCryptographicHash>
#include <QUrlQuery>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::AuthorizeOutcome;
using test::FakeQuorvelService;
using test::runTask;

// RFC 7636 allows verifiers of 43 to 128 characters, so this one and the 45-character variant
// below both have a legal length and can differ only in whether they match.
const QByteArray verifier = "dBjftJeZ4CVP-mJ92K9CuFRzD9w1uH9WkENgNAmqF8zQ"; // 44 characters
// Nothing has to listen on this port, because the tests read the Location header and do not follow
// it.
const QString redirectUri = QStringLiteral("http://127.0.0.1:5555/callback");

// The S256 method of PKCE: base64url of the SHA-256 digest, without padding. The 32 bytes encode
// to 44 characters ending in one "=", so 43 remain.
QByteArray challengeOf(const QByteArray& v) {
    return QCryptographicHash::hash(v, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A body that is not JSON makes the parse throw, which fails the running test.
boost::json::object json(const HttpResponse& r) {
    const auto v = boost::json::parse(r.body.toStdString());
    return v.as_object();
}

// Returns an empty string both for a missing member and for one that is not a string, so comparing
// with "" checks that no such text was sent. The string is copied out before the parsed object
// goes away.
std::string member(const HttpResponse& r, const char* key) {
    const auto o = json(r);
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// GoogleTest builds a new fixture for each test, so clients, tokens, queued outcomes and recorded
// faults do not carry over from one test to the next.
class FakeServiceTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a service that did not start.
    void SetUp() override { ASSERT_TRUE(service.start()); }

    HttpResponse get(const QString& path, HttpHeaders headers = {}) {
        return runTask(http.get(service.url(path), headers, 5s));
    }
    // The body goes out as given, so callers must have percent-encoded its values already.
    HttpResponse form(const QString& path, const QByteArray& body) {
        return runTask(http.post(
            service.url(path), {{"Content-Type", "application/x-www-form-urlencoded"}}, body, 5s));
    }
    // Runs the authorization endpoint and returns the redirect's query.
    QUrlQuery authorize(const QString& clientId, const QByteArray& challenge,
                        const QString& state) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        query.addQueryItem(QStringLiteral("client_id"), clientId);
        query.addQueryItem(QStringLiteral("redirect_uri"),
                           QString::fromLatin1(QUrl::toPercentEncoding(redirectUri)));
        // QUrlQuery leaves "+" alone, so the spaces of the scope list are written in form encoding
        // here. Decoded, the value is "openid email inbox:read".
        query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid+email+inbox%3Aread"));
        query.addQueryItem(QStringLiteral("state"), state);
        query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
        query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        const auto response =
            get(QStringLiteral("/authorize?") + query.toString(QUrl::FullyEncoded));
        // An empty query stands for "no redirect"; callers test for it with isEmpty().
        if (response.status != 302) return {};
        const QUrl location = QUrl::fromEncoded(response.header("Location"));
        EXPECT_EQ(location.toString(QUrl::RemoveQuery), redirectUri);
        return QUrlQuery(location);
    }
    // Builds the form body for a code exchange. The verifier is not encoded because the values
    // passed here use only letters, digits, "-" and "_". The redirect can be replaced to try one
    // that differs from the authorization request.
    QByteArray exchange(const QString& code, const QString& clientId, const QByteArray& v,
                        const QString& redirect = redirectUri) {
        return "grant_type=authorization_code&code=" + QUrl::toPercentEncoding(code) +
               "&redirect_uri=" + QUrl::toPercentEncoding(redirect) + "&code_verifier=" + v +
               "&client_id=" + QUrl::toPercentEncoding(clientId);
    }

    // Declared before the client, so it is destroyed after it.
    FakeQuorvelService service;
    UserAgentClient http{std::make_shared<HttpTransport>(), QStringLiteral("test")};
};

// Walks the whole flow in order, each step using a value from the one before: registration gives
// the client id, authorization the code, the exchange the refresh token. The steps that later ones
// depend on use ASSERT.
TEST_F(FakeServiceTest, SignInFlowIssuesRotatingTokens) {
    const auto metadata = get(QStringLiteral("/.well-known/oauth-authorization-server"));
    ASSERT_EQ(metadata.status, 200);
    EXPECT_EQ(member(metadata, "token_endpoint"),
              (service.baseUrl() + QStringLiteral("/token")).toStdString());

    // The registered redirect URI has no port, while authorize() asks for port 5555. The flow
    // passes only if the service ignores the port of a loopback redirect at this stage.
    const auto registration = runTask(http.post(
        service.url(QStringLiteral("/register")), {{"Content-Type", "application/json"}},
        R"({"client_name":"Quorvel Connect","redirect_uris":["http://127.0.0.1/callback"],)"
        R"("token_endpoint_auth_method":"none","software_id":"com.quorvel.connect"})",
        5s));
    ASSERT_EQ(registration.status, 201);
    const QString clientId = QString::fromStdString(member(registration, "client_id"));
    ASSERT_FALSE(clientId.isEmpty());

    const QUrlQuery redirect = authorize(clientId, challengeOf(verifier), QStringLiteral("st8"));
    EXPECT_EQ(redirect.queryItemValue(QStringLiteral("state")), QStringLiteral("st8"));
    const QString code = redirect.queryItemValue(QStringLiteral("code"));
    ASSERT_FALSE(code.isEmpty());

    const auto tokens = form(QStringLiteral("/token"), exchange(code, clientId, verifier));
    ASSERT_EQ(tokens.status, 200) << tokens.body.toStdString();
    const QString access = QString::fromStdString(member(tokens, "access_token"));
    const QString refresh = QString::fromStdString(member(tokens, "refresh_token"));
    // Two dots separate the three parts of a token in JWT form.
    EXPECT_EQ(access.count(u'.'), 2);
    EXPECT_EQ(json(tokens).at("expires_in").as_int64(), 3600);

    // The code is good for one exchange only.
    EXPECT_EQ(member(form(QStringLiteral("/token"), exchange(code, clientId, verifier)), "error"),
              "invalid_grant");

    // Kept in a variable so that the second request repeats the first refresh token exactly, after
    // it has been exchanged for a new one.
    const QByteArray refreshForm =
        "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(refresh) +
        "&client_id=" + clientId.toLatin1();
    const auto rotated = form(QStringLiteral("/token"), refreshForm);
    ASSERT_EQ(rotated.status, 200);
    EXPECT_NE(member(rotated, "refresh_token"), refresh.toStdString());
    const auto reused = form(QStringLiteral("/token"), refreshForm);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(member(reused, "error"), "invalid_grant");
}

TEST_F(FakeServiceTest, TokenEndpointChecksVerifierClientAndRedirect) {
    const QString clientId = service.registerClient();
    const QString otherClient = service.registerClient();
    // Each row but the last changes one value of a correct exchange, and the last shows that the
    // unchanged exchange passes. The challenge sent as verifier would be accepted by a service
    // that compared the two without hashing.
    const struct {
        const char* name;
        QString client;
        QByteArray verifier;
        QString redirect;
        int status;
        const char* error;
    } cases[] = {
        {"wrong verifier", clientId, verifier + "x", redirectUri, 400, "invalid_grant"},
        {"plain challenge as verifier", clientId, challengeOf(verifier), redirectUri, 400,
         "invalid_grant"},
        {"other client", otherClient, verifier, redirectUri, 400, "invalid_grant"},
        {"unknown client", QStringLiteral("nobody"), verifier, redirectUri, 401, "invalid_client"},
        {"other port", clientId, verifier, QStringLiteral("http://127.0.0.1:5556/callback"), 400,
         "invalid_grant"},
        {"all correct", clientId, verifier, redirectUri, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets a new code, since a code already used would be refused for that reason
        // alone. It is always issued to clientId with the right challenge, so a row's own values
        // matter only at the token endpoint.
        const QString code = authorize(clientId, challengeOf(verifier), QStringLiteral("s"))
                                 .queryItemValue(QStringLiteral("code"));
        const auto answer =
            form(QStringLiteral("/token"), exchange(code, c.client, c.verifier, c.redirect));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(member(answer, "error"), c.error);
    }
}

TEST_F(FakeServiceTest, AuthorizationEndpointFollowsTheScript) {
    const QString clientId = service.registerClient();
    // The next three authorization requests take these outcomes in the order they were queued, so
    // the calls below must keep the same order.
    service.queueAuthorizeOutcome(AuthorizeOutcome::failWith(QStringLiteral("access_denied")));
    service.queueAuthorizeOutcome(AuthorizeOutcome::wrongState());
    service.queueAuthorizeOutcome(AuthorizeOutcome::noRedirect());

    QUrlQuery denied = authorize(clientId, challengeOf(verifier), QStringLiteral("a"));
    EXPECT_EQ(denied.queryItemValue(QStringLiteral("error")), QStringLiteral("access_denied"));
    EXPECT_EQ(denied.queryItemValue(QStringLiteral("state")), QStringLiteral("a"));
    EXPECT_FALSE(denied.hasQueryItem(QStringLiteral("code")));

    // The code is present although the state is wrong, so only a client that compares the state
    // notices.
    QUrlQuery wrong = authorize(clientId, challengeOf(verifier), QStringLiteral("b"));
    EXPECT_NE(wrong.queryItemValue(QStringLiteral("state")), QStringLiteral("b"));
    EXPECT_TRUE(wrong.hasQueryItem(QStringLiteral("code")));

    EXPECT_TRUE(
        authorize(clientId, challengeOf(verifier), QStringLiteral("c")).isEmpty()); // no redirect

    // Unknown clients are never redirected (their redirect URI is not trusted).
    EXPECT_TRUE(
        authorize(QStringLiteral("nobody"), challengeOf(verifier), QStringLiteral("d")).isEmpty());
    // Without S256 the browser comes back with invalid_request.
    EXPECT_EQ(
        authorize(clientId, "short", QStringLiteral("e")).queryItemValue(QStringLiteral("error")),
        QStringLiteral("invalid_request"));
}

TEST_F(FakeServiceTest, InboxChecksTheBearerToken) {
    const auto tokens = service.issueTokens(QStringLiteral("user-1"));
    // With 0 as the second argument the access token already counts as expired, so the test need
    // not wait.
    const auto expired = service.issueTokens(QStringLiteral("user-1"), 0);
    const auto revoked = service.issueTokens(QStringLiteral("user-2"));
    // Revocation comes after the tokens are issued and names user-2 only, so the valid row for
    // user-1 still gets 200.
    service.revokeSession(QStringLiteral("user-2"));
    const struct {
        const char* name;
        QByteArray authorization;
        int status;
    } cases[] = {
        {"none", {}, 401},
        {"unknown", "Bearer nope", 401},
        {"expired", "Bearer " + expired.accessToken.toLatin1(), 401},
        {"revoked", "Bearer " + revoked.accessToken.toLatin1(), 403},
        {"valid", "Bearer " + tokens.accessToken.toLatin1(), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHeaders headers;
        // The first row sends no Authorization header at all, which differs from sending an empty
        // one.
        if (!c.authorization.isEmpty()) headers.append({"Authorization", c.authorization});
        const auto answer = get(QStringLiteral("/v1/inbox/unread"), headers);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 403) EXPECT_EQ(member(answer, "code"), "token_revoked");
    }
    // Revoking the session ends its refresh token too. The client id is the one issued with it, so
    // a mismatch cannot be the cause of the refusal.
    const QByteArray refresh =
        "grant_type=refresh_token&refresh_token=" + revoked.refreshToken.toLatin1() +
        "&client_id=" + revoked.clientId.toLatin1();
    EXPECT_EQ(member(form(QStringLiteral("/token"), refresh), "error"), "invalid_grant");
}

TEST_F(FakeServiceTest, ListsNewestFirstAndRecordsBearerOnDownloads) {
    // Added as old, new, mid, so neither the order of adding nor its reverse yields the expected
    // "new", "mid".
    service.addFax(
        FakeQuorvelService::fax(QStringLiteral("old"), QStringLiteral("2026-01-01T08:00:00Z")));
    service.addFax(
        FakeQuorvelService::fax(QStringLiteral("new"), QStringLiteral("2026-01-02T08:00:00Z")));
    service.addFax(FakeQuorvelService::fax(
        QStringLiteral("mid"), QStringLiteral("2026-01-01T09:00:00Z"), QStringLiteral("read")));
    const HttpHeaders bearer{
        {"Authorization",
         "Bearer " + service.issueTokens(QStringLiteral("u")).accessToken.toLatin1()}};

    // Of three faxes the limit drops "old", which is an hour older than "mid".
    const auto list = json(get(QStringLiteral("/v1/inbox?limit=2"), bearer));
    const auto& data = list.at("data").as_array();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].at("id").as_string(), "new");
    EXPECT_EQ(data[1].at("id").as_string(), "mid");
    // "old" and "new" count as unread; "mid" was added as read. The limit of the listing plays no
    // part here.
    EXPECT_EQ(
        json(get(QStringLiteral("/v1/inbox/unread"), bearer)).at("data").at("unread").as_int64(),
        2);

    const auto detail = json(get(QStringLiteral("/v1/inbox/old"), bearer));
    const QUrl download(
        QString::fromStdString(std::string(detail.at("data").at("downloadUrl").as_string())));
    // The download works without a bearer token and must leave no fault behind, which is checked
    // before the faulty request below.
    EXPECT_TRUE(runTask(http.get(download, {}, 5s)).body.startsWith("%PDF-"));
    EXPECT_TRUE(service.clientFaults().isEmpty());
    // The answer is ignored: what counts is that the service records one fault when the token is
    // sent along with a download.
    runTask(http.get(download, bearer, 5s));
    EXPECT_EQ(service.clientFaults().size(), 1);
}

} // namespace
} // namespace quorvel
