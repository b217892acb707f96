/*
 * Runs the OAuth client against a fake service on this machine and checks both the requests it
 * sends and how it reads the answers. Registration, the authorize URL and token requests first
 * need the server's metadata, which is fetched once and kept after a success. Answers that carry
 * an error or lack a required value become an OAuthException, and values of the wrong form become
 * a MalformedDataError. Timeouts and lost connections keep their own types. Tests script an answer
 * for a path, call the client, then compare the result or the recorded requests.
 */
#include "api/errors.h"
#include "api/user_agent_client.h"
#include "auth/oauth_client.h"
#include "config/environment.h"
#include "fake_service.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quorvel;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using quorvel::test::FakeQuorvelService;
using quorvel::test::runTask;
using quorvel::test::Scripted;

namespace {

const QByteArray kMetadataPath = "/.well-known/oauth-authorization-server";

// Each test gets its own fake service and, at the first client() call, one OAuth client that it
// keeps. Metadata remembered by one call is therefore seen by later calls in the same test, but
// not by other tests.
class OAuthClientTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running without a service.
    void SetUp() override { ASSERT_TRUE(service.start()); }

    void scriptMetadata(const QByteArray& json, int status = 200) {
        service.script(kMetadataPath, {status, json, "application/json", {}});
    }
    // Leaves out registration_endpoint, which only registration needs. Both values are put in by
    // one arg() call, so percent signs in the authorize address are not mistaken for place
    // markers.
    QByteArray metadataWith(const QString& authorize) {
        return QStringLiteral(R"({"authorization_endpoint":"%1","token_endpoint":"%2/token"})")
            .arg(authorize, service.baseUrl())
            .toUtf8();
    }

    // Runs `task` expecting an OAuthException and returns it.
    template <typename T> OAuthException oauthError(QCoro::Task<T> task) {
        // Only OAuthException is caught. A timeout or malformed data error passes through and
        // fails the test under its own type.
        try {
            runTask(std::move(task));
        } catch (const OAuthException& e) {
            return e;
        }
        // ADD_FAILURE records the failure without leaving the function, so a placeholder is
        // returned and the caller's comparisons still run.
        ADD_FAILURE() << "no OAuthException";
        return OAuthException(u"none"_s, u"none"_s);
    }

    // Members are destroyed in reverse order, so the client goes before the transport, the
    // environment and the service.
    FakeQuorvelService service;
    std::unique_ptr<AppEnvironment> environment;
    std::shared_ptr<UserAgentClient> http =
        std::make_shared<UserAgentClient>(std::make_shared<HttpTransport>(), u"QuorvelTest/1"_s);
    std::shared_ptr<OAuthClient> oauth;

    OAuthClient& client() {
        // Built on first use, because the service has its address only after SetUp has started it.
        if (!oauth) {
            environment = std::make_unique<AppEnvironment>(
                AppEnvironment::withUrls(service.baseUrl(), service.baseUrl()));
            oauth = std::make_shared<OAuthClient>(*environment, http, 2s, u"com.quorvel.connect"_s);
        }
        return *oauth;
    }
};

} // namespace

TEST_F(OAuthClientTest, RegistersAPublicClientWithTheFixedBody) {
    const auto id = runTask(client().registerClient());
    // The id must be one the service handed out, not one made up by the client.
    EXPECT_TRUE(service.clientIds().contains(id));
    const auto requests = service.requestsTo("/register");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The body is compared as text, so the order of the keys counts too. The registered redirect
    // address has no port, while the authorize requests below name one.
    EXPECT_EQ(
        requests[0].body,
        R"({"client_name":"Quorvel Connect","redirect_uris":["http://127.0.0.1/callback"],)"
        R"("token_endpoint_auth_method":"none","grant_types":["authorization_code","refresh_token"],)"
        R"("response_types":["code"],"software_id":"com.quorvel.connect"})");
    EXPECT_EQ(requests[0].header("User-Agent"), "QuorvelTest/1");
}

TEST_F(OAuthClientTest, RegistrationAnswers) {
    const struct {
        int status;
        QByteArray body;
        QString error; // empty: succeeds with client id "c-1"
        QString message;
        // Stays empty when the HTTP status was a success and only the body was unusable.
        std::optional<int> errorStatus;
    } cases[] = {
        {200, R"({"client_id":"c-1"})", {}, {}, {}},
        {201, R"({"client_id":"c-1","client_secret":"x"})", {}, {}, {}},
        {201, R"({"client_id":""})", u"invalid_registration"_s, u"No client_id returned"_s, {}},
        {200, R"({"client_id":7})", u"invalid_registration"_s, u"No client_id returned"_s, {}},
        {201, "not json", u"invalid_registration"_s, u"No client_id returned"_s, {}},
        {400, R"({"error":"invalid_redirect_uri","error_description":"Bad URI"})",
         u"invalid_redirect_uri"_s, u"Bad URI"_s, 400},
        {503, "<html>down</html>", u"http_503"_s, u"Request failed (503)"_s, 503},
    };
    // An id that is empty, not a string or in an unreadable body is reported the same way. For
    // failed requests the server's own code and text are used if present. Otherwise both are made
    // from the status, so 503 with an HTML page gives http_503.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.constData());
        service.script("/register", {c.status, c.body, "application/json", {}});
        if (c.error.isEmpty()) {
            EXPECT_EQ(runTask(client().registerClient()), u"c-1"_s);
            continue;
        }
        const auto e = oauthError(client().registerClient());
        EXPECT_EQ(e.error(), c.error);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.status(), c.errorStatus);
    }
}

TEST_F(OAuthClientTest, MetadataFailures) {
    const auto base = service.baseUrl();
    // A missing, empty or non-string endpoint is named in an OAuthException. A body that is not a
    // JSON object, or an endpoint address that cannot be used, is a MalformedDataError instead. A
    // redirect is not followed: 302 is a discovery failure like 404.
    const struct {
        int status;
        QByteArray body;
        QString error; // empty: MalformedDataError
        QString message;
    } cases[] = {
        {404, "{}", u"discovery_failed"_s, u"Could not reach the sign-in server (404)"_s},
        {302, "", u"discovery_failed"_s, u"Could not reach the sign-in server (302)"_s},
        {200, R"({"token_endpoint":"https://a.example/t"})", u"invalid_metadata"_s,
         u"Sign-in server is missing authorization_endpoint"_s},
        {200, R"({"authorization_endpoint":"","token_endpoint":"https://a.example/t"})",
         u"invalid_metadata"_s, u"Sign-in server is missing authorization_endpoint"_s},
        {200, R"({"authorization_endpoint":"https://a.example/a","token_endpoint":5})",
         u"invalid_metadata"_s, u"Sign-in server is missing token_endpoint"_s},
        {200, "[1,2]", {}, {}},
        {200, "<html>", {}, {}},
        {200,
         R"({"authorization_endpoint":"::nope","token_endpoint":"https://a.example/t"})",
         {},
         {}},
        // Codes and tokens never go to a plain-http server off this machine.
        {200,
         R"({"authorization_endpoint":"https://a.example/a","token_endpoint":"http://a.example/t"})",
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.constData());
        scriptMetadata(c.body, c.status);
        if (c.error.isEmpty()) {
            EXPECT_THROW(runTask(client().metadata()), MalformedDataError);
            continue;
        }
        const auto e = oauthError(client().metadata());
        EXPECT_EQ(e.error(), c.error);
        EXPECT_EQ(e.message(), c.message);
        // Only a failed request carries a status. When the metadata arrived but lacks an endpoint,
        // there is none to report.
        EXPECT_EQ(e.status(),
                  c.error == u"discovery_failed" ? std::optional(c.status) : std::nullopt);
    }
    // Failures are not remembered: the next call asks again, and a success is kept.
    const int before = service.count(kMetadataPath);
    runTask(client().metadata());
    runTask(client().metadata());
    EXPECT_EQ(service.count(kMetadataPath), before + 1);
}

TEST_F(OAuthClientTest, RegisterNeedsARegistrationEndpoint) {
    // Metadata without this endpoint is valid in itself: the authorize URL test uses the same
    // document. Only registering fails.
    scriptMetadata(metadataWith(service.baseUrl() + u"/authorize"_s));
    const auto e = oauthError(client().registerClient());
    EXPECT_EQ(e.error(), u"invalid_metadata"_s);
    EXPECT_EQ(e.message(), u"Sign-in server is missing registration_endpoint"_s);
    EXPECT_FALSE(e.status().has_value());
}

TEST_F(OAuthClientTest, AuthorizeUrlKeepsTheEndpointsQueryAndFormEncodes) {
    // The endpoint's query already has a scope and values in two escaping styles, to show what is
    // replaced and what is left alone.
    scriptMetadata(metadataWith(service.baseUrl() + u"/authorize?tenant=a+b&scope=old&x=%3D"_s));
    const auto url = runTask(client().authorizeUrl(
        u"c 1"_s, u"chal-_"_s, u"http://127.0.0.1:5555/callback"_s, u"s~t.8"_s));
    EXPECT_EQ(url.path(), u"/authorize"_s);
    // The old scope is replaced where it stood, and the other new fields are appended. The tenant
    // and x values keep their original spelling, a+b and %3D. FullyEncoded is needed because a
    // decoded form would hide escaping differences.
    EXPECT_EQ(url.query(QUrl::FullyEncoded),
              u"tenant=a+b&scope=openid+email+inbox%3Aread&x=%3D&response_type=code&client_id=c+1"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&state=s~t.8"
              "&code_challenge=chal-_&code_challenge_method=S256"_s);
}

TEST_F(OAuthClientTest, OneMetadataRequestServesRegistrationUrlAndTokenRequests) {
    // The three steps each need a different endpoint from the same document, so without the memory
    // this flow would ask for it three times.
    const auto id = runTask(client().registerClient());
    runTask(client().authorizeUrl(id, u"c"_s, u"http://127.0.0.1:1/callback"_s, u"s"_s));
    // The tokens are issued straight by the service for the registered id, so the refresh works
    // without a browser step.
    const auto issued = service.issueTokens(u"user-9"_s, 3600, id);
    runTask(client().refresh(id, issued.refreshToken));
    EXPECT_EQ(service.count(kMetadataPath), 1);
}

TEST_F(OAuthClientTest, RefreshSendsTheFormFieldsInOrder) {
    const auto issued = service.issueTokens(u"user-9"_s);
    const auto token = runTask(client().refresh(issued.clientId, issued.refreshToken));
    EXPECT_FALSE(token.accessToken.isEmpty());
    const auto requests = service.requestsTo("/token");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The expected values go through formEncode too, so the check holds for tokens with reserved
    // characters. The fields must keep this order.
    EXPECT_EQ(requests[0].body,
              "grant_type=refresh_token&refresh_token=" + formEncode(issued.refreshToken) +
                  "&client_id=" + formEncode(issued.clientId));
}

TEST_F(OAuthClientTest, TokenAnswers) {
    // A missing or null lifetime becomes 300 seconds, and a fraction is cut off, so 3600.9 gives
    // 3600. Huge values are held to 100 years of 366 days in either direction, 3162240000 seconds,
    // because converting a double like 1e300 straight to an integer is undefined. That bound does
    // not fit in 32 signed bits, hence the LL.
    const struct {
        int status;
        QByteArray body;
        std::function<void(const TokenResponse&)> check;
    } good[] = {
        {200, R"({"access_token":"a"})",
         [](const TokenResponse& t) {
             EXPECT_EQ(t.expiresIn, 300);
             EXPECT_FALSE(t.refreshToken.has_value());
         }},
        {200, R"({"access_token":"a","expires_in":3600.9,"refresh_token":"r"})",
         [](const TokenResponse& t) {
             EXPECT_EQ(t.expiresIn, 3600);
             EXPECT_EQ(t.refreshToken, u"r"_s);
         }},
        {200, R"({"access_token":"a","expires_in":null,"refresh_token":null})",
         [](const TokenResponse& t) { EXPECT_EQ(t.expiresIn, 300); }},
        {200, R"({"access_token":"a","expires_in":1e300})",
         [](const TokenResponse& t) { EXPECT_EQ(t.expiresIn, 100LL * 366 * 24 * 3600); }},
        {200, R"({"access_token":"a","expires_in":-1e300})",
         [](const TokenResponse& t) { EXPECT_EQ(t.expiresIn, -100LL * 366 * 24 * 3600); }},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.body.constData());
        service.script("/token", {c.status, c.body, "application/json", {}});
        c.check(runTask(client().refresh(u"c"_s, u"r"_s)));
    }
    const struct {
        int status;
        QByteArray body;
        QString error;
        QString message;
        std::optional<int> errorStatus;
        // True for invalid_grant, invalid_client and any 401 in this table. The other failures,
        // such as a 502, leave the sign-in as it is.
        bool needsSignIn;
    } bad[] = {
        {200,
         R"({"access_token":""})",
         u"invalid_token_response"_s,
         u"No access token returned"_s,
         {},
         false},
        {200, "garbage", u"invalid_token_response"_s, u"No access token returned"_s, {}, false},
        {400, R"({"error":"invalid_grant","error_description":"Refresh token expired"})",
         u"invalid_grant"_s, u"Refresh token expired"_s, 400, true},
        {400, R"({"error":"invalid_client"})", u"invalid_client"_s, u"Request failed (400)"_s, 400,
         true},
        {502, "<html>Bad gateway</html>", u"http_502"_s, u"Request failed (502)"_s, 502, false},
        {401, "<html>no</html>", u"http_401"_s, u"Request failed (401)"_s, 401, true},
        {400, R"({"error":{"code":"rate_limited","message":"Slow down"}})", u"rate_limited"_s,
         u"Slow down"_s, 400, false},
        {400, R"({"error":{"code":429}})", u"429"_s, u"Request failed (400)"_s, 400, false},
        {400, R"({"error":{"message":"Nope"}})", u"http_400"_s, u"Nope"_s, 400, false},
        {500, R"({"error":"server_error","error_description":"Down","message":"x"})",
         u"server_error"_s, u"Down"_s, 500, false},
    };
    // The error may be a plain string or an object with code and message, and a numeric code
    // becomes text, so 429 gives "429". Without a code, the name comes from the status, as in
    // http_400. error_description is preferred to a top-level message, so the last case reports
    // "Down" and not "x".
    for (const auto& c : bad) {
        SCOPED_TRACE(c.body.constData());
        service.script("/token", {c.status, c.body, "application/json", {}});
        const auto e = oauthError(client().refresh(u"c"_s, u"r"_s));
        EXPECT_EQ(e.error(), c.error);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.status(), c.errorStatus);
        EXPECT_EQ(e.needsSignIn(), c.needsSignIn);
        // For the expired token this reads: OAuthException(invalid_grant): Refresh token expired.
        EXPECT_EQ(e.toString(), u"OAuthException("_s + c.error + u"): "_s + c.message);
        EXPECT_EQ(QString::fromUtf8(e.what()), e.toString());
    }
    // Unlike null, a value of the wrong type is not treated as missing: the string "3600" is
    // refused, not replaced by 300. This holds for error bodies too.
    for (const QByteArray body :
         {R"({"access_token":"a","refresh_token":5})",
          R"({"access_token":"a","expires_in":"3600"})", R"({"error":"x","error_description":7})",
          R"({"error":{"code":"x","message":false}})"}) {
        // Bodies with an error go out with status 400 and the others with 200, so both reading
        // paths are tried.
        service.script("/token",
                       {body.contains("error") ? 400 : 200, body, "application/json", {}});
        EXPECT_THROW(runTask(client().refresh(u"c"_s, u"r"_s)), MalformedDataError)
            << body.constData();
    }
}

TEST_F(OAuthClientTest, TimeLimitAndNetworkFailuresPassUnwrapped) {
    // The delay is far beyond the 200 ms limit of the client below, so the limit always comes
    // first.
    Scripted slow;
    slow.delay = 5s;
    service.script("/token", slow);
    // A separate client, because the fixture's own has a limit of 2 s and would make the test
    // slower.
    auto quick = std::make_shared<OAuthClient>(
        AppEnvironment::withUrls(service.baseUrl(), service.baseUrl()), http, 200ms,
        u"com.quorvel.connect"_s);
    EXPECT_THROW(runTask(quick->refresh(u"c"_s, u"r"_s)), TimeoutError);
    // A refresh whose connection drops before any answer is not sent again: a second use of
    // a rotated refresh token would end the grant.
    Scripted drop;
    drop.dropConnection = true;
    service.script("/token", drop);
    // Read after the timed-out call, so that request is not counted in the check below.
    const int before = service.count("/token");
    EXPECT_THROW(runTask(client().refresh(u"c"_s, u"r"_s)), NetworkError);
    // The dropped request itself is counted. A silent retry would make it two.
    EXPECT_EQ(service.count("/token"), before + 1);
}
