/*
 * Runs HttpInboxApi against a fake service on the loopback and checks three things: the requests
 * that go out, the values that come back, and the error a bad answer turns into. The fixture signs
 * a user in by storing issued tokens directly, without a browser. A test then scripts answers for
 * a path or changes the service's state, drives the coroutine to its end with runTask, and reads
 * the requests the service recorded. The last test builds its own connection instead, because it
 * has to close and drop it while requests are still waiting.
 */
#include "api/errors.h"
#include "api/inbox_api.h"
#include "api/user_agent_client.h"
#include "auth/auth_errors.h"
#include "auth/auth_session.h"
#include "auth/connection.h"
#include "auth/oauth_client.h"
#include "auth/token_store.h"
#include "config/environment.h"
#include "fake_service/fake_service.h"
#include "support/fake_secret_store.h"
#include "support/run_task.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <climits>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeQuorvelService;
using test::runTask;
using test::Scripted;

// The first text is expected when a refresh is refused or does not help, the second when the
// service says that the access was revoked. The tests compare whole messages, so a mix-up of the
// two causes fails.
const QString expiredText = QStringLiteral("Your Quorvel sign-in expired. Sign in again.");
const QString endedText = QStringLiteral("Your Quorvel sign-in was ended. Sign in again.");

// Delays, extra headers and generated bodies keep their defaults; a test that needs them sets them
// on the returned plan.
Scripted answer(int status, QByteArray body, QByteArray contentType = "application/json") {
    Scripted plan;
    plan.status = status;
    plan.body = std::move(body);
    plan.contentType = std::move(contentType);
    return plan;
}

// A signed-in connection to the fake service: the real session, OAuth client and token
// store over an in-memory secret store.
class InboxApiTest : public ::testing::Test {
protected:
    // The order matters: the service must be listening before its base URL is read, the OAuth
    // client needs the environment, the session needs the OAuth client, and the API needs the
    // session. A failed start ends SetUp at once, and the test body is then skipped.
    void SetUp() override {
        ASSERT_TRUE(service.start());
        env.emplace(AppEnvironment::withUrls(service.baseUrl(), service.baseUrl()));
        oauth = std::make_shared<OAuthClient>(*env, http, 5s, appIdentifier());
        session = std::make_shared<AuthSession>(oauth, storePtr, 600s, clock);
        api.emplace(*env, http, session, 5s, 5s);
        tokens = service.issueTokens(QStringLiteral("user-1"));
        runTask(store.saveClientId(tokens.clientId));
        // The expiry lies an hour ahead, so a first request still goes out with this token. The
        // refreshes in the fixture's tests are therefore set off by a 401 answer and not by the
        // stored date.
        runTask(store.saveTokens({tokens.accessToken, tokens.refreshToken, clock->now() + 1h}));
    }

    // Built from the token issued in SetUp and not updated by a refresh, so a test can tell a
    // repeat with a new token from one with the old token.
    QByteArray bearer() const { return "Bearer " + tokens.accessToken.toLatin1(); }

    FakeQuorvelService service;
    // Optional because its URLs are known only once the service has started; oauth, session and
    // api are filled in SetUp for the same reason.
    std::optional<AppEnvironment> env;
    std::shared_ptr<UserAgentClient> http = std::make_shared<UserAgentClient>(
        std::make_shared<HttpTransport>(), QStringLiteral("test-agent"));
    std::shared_ptr<test::FakeSecretStore> secrets = std::make_shared<test::FakeSecretStore>();
    // Uses secrets in its initializer. Members are initialized in the order of their declaration,
    // so secrets has to stay above it, and the store reference below it.
    std::shared_ptr<TokenStore> storePtr =
        std::make_shared<TokenStore>(secrets, QStringLiteral("prod"));
    TokenStore& store = *storePtr;
    std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    std::shared_ptr<OAuthClient> oauth;
    std::shared_ptr<AuthSession> session;
    // Being optional also lets a test replace the API with one that has other time limits while
    // keeping the same session and HTTP client.
    std::optional<HttpInboxApi> api;
    test::IssuedTokens tokens;
};

TEST_F(InboxApiTest, ListsWithTheBearerTokenAndTheLimit) {
    service.addFax(
        FakeQuorvelService::fax(QStringLiteral("a"), QStringLiteral("2026-03-01T10:00:00Z")));
    service.addFax(
        FakeQuorvelService::fax(QStringLiteral("b"), QStringLiteral("2026-03-02T10:00:00Z")));
    service.addFax(
        FakeQuorvelService::fax(QStringLiteral("c"), QStringLiteral("2026-03-03T10:00:00Z")));
    // The faxes were added oldest first and come back newest first, so with a limit of 2 the
    // result is c, b and the oldest one, a, is left out.
    const auto faxes = runTask(api->list(2));
    ASSERT_EQ(faxes.size(), 2);
    EXPECT_EQ(faxes[0].id, QStringLiteral("c"));
    EXPECT_EQ(faxes[1].id, QStringLiteral("b"));
    EXPECT_TRUE(faxes[0].isPrintable());
    const auto request = service.requestsTo("/v1/inbox").first();
    EXPECT_EQ(request.rawQuery, "limit=2");
    EXPECT_EQ(request.header("Authorization"), bearer());
    EXPECT_EQ(request.header("User-Agent"), "test-agent");
}

TEST_F(InboxApiTest, A401IsRepeatedOnceAfterOneRefresh) {
    // Only the service knows that the token is dead; the stored expiry still says an hour. The
    // client can find out only from the 401.
    service.expireAccessToken(tokens.accessToken);
    service.addFax(
        FakeQuorvelService::fax(QStringLiteral("a"), QStringLiteral("2026-03-01T10:00:00Z")));
    EXPECT_EQ(runTask(api->unreadCount()), 1);
    EXPECT_EQ(service.count("/token"), 1);
    const auto sent = service.requestsTo("/v1/inbox/unread");
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].header("Authorization"), bearer());
    // The repeat must carry the refreshed token. Sending the old one again would only earn a
    // second 401.
    EXPECT_NE(sent[1].header("Authorization"), bearer());
}

TEST_F(InboxApiTest, ASecond401EndsTheSessionWithoutAThirdRequest) {
    // One script answers the first attempt and one the repeat. The token endpoint is not scripted,
    // so the refresh between them works, and it is the refusal of the new token that ends the
    // session.
    service.script("/v1/inbox/unread", answer(401, "{}"));
    service.script("/v1/inbox/unread", answer(401, "{}"));
    try {
        runTask(api->unreadCount());
        FAIL() << "no SignInRequired";
    } catch (const SignInRequired& e) {
        EXPECT_EQ(e.message(), expiredText);
    }
    EXPECT_EQ(service.count("/v1/inbox/unread"), 2);
    EXPECT_EQ(service.count("/token"), 1);
}

TEST_F(InboxApiTest, OverlappingRequestsShareOneRefresh) {
    service.expireAccessToken(tokens.accessToken);
    // QCoro tasks start running when they are created, so both requests are under way before the
    // first co_await. Awaiting each call where it is made would run them one after the other, and
    // the second would simply find the new token. The lambda is a named local because the
    // coroutine reaches its captured pointer through the lambda object, which must outlive it.
    auto both = [this]() -> QCoro::Task<int> {
        auto first = api->unreadCount();
        auto second = api->list(50);
        const int unread = co_await std::move(first);
        co_await std::move(second);
        co_return unread;
    };
    // No fax was added, so the unread count is 0; the check that matters is the single token
    // request below.
    EXPECT_EQ(runTask(both()), 0);
    EXPECT_EQ(service.count("/token"), 1);
}

// The message is the text in "error", or "message" inside an error object, where the number 42
// becomes "42". Without usable text it falls back to the status: a 502 whose error is two blanks
// gives "Quorvel API error 502". A 201 is an error even with a well-formed body, and a 403 asks
// for a new sign-in only when its code or text speaks of a revoked access.
TEST_F(InboxApiTest, FailedAnswersBecomeTheRightErrors) {
    const struct {
        const char* name;
        Scripted plan;
        bool signInRequired;
        QString message;
    } cases[] = {
        {"revoked by code", answer(403, R"({"code":"token_revoked"})"), true, endedText},
        {"revoked by text",
         answer(403, R"({"error":"Your access to Quorvel was revoked. Sign in."})"), true,
         endedText},
        {"plain 403", answer(403, R"({"error":"Not your inbox"})"), false,
         QStringLiteral("Not your inbox")},
        {"500 html", answer(500, "<html>oops</html>", "text/html"), false,
         QStringLiteral("Quorvel API error 500")},
        {"201 is no success", answer(201, R"({"data":[]})"), false,
         QStringLiteral("Quorvel API error 201")},
        {"404 without allow404", answer(404, R"({"error":"No inbox"})"), false,
         QStringLiteral("No inbox")},
        {"error object", answer(400, R"({"error":{"code":"x","message":"Bad limit"}})"), false,
         QStringLiteral("Bad limit")},
        {"error object, number message", answer(400, R"({"error":{"message":42}})"), false,
         QStringLiteral("42")},
        {"error object, no message", answer(400, R"({"error":{"code":"x"}})"), false,
         QStringLiteral("Quorvel API error 400")},
        {"empty error text", answer(502, R"({"error":"  "})"), false,
         QStringLiteral("Quorvel API error 502")},
        {"redirect", answer(302, "", ""), false, QStringLiteral("Quorvel API error 302")},
        {"latin-1 error text",
         answer(503, "{\"error\":\"Bient\xf4t\"}", "application/json; charset=iso-8859-1"), false,
         QStringLiteral("Bient\u00f4t")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted plan = c.plan;
        // The header goes out with all the cases, not just the 302, so a client that followed it
        // for some status would show up in the count of /elsewhere.
        plan.headers = {{"Location", service.url(QStringLiteral("/elsewhere")).toEncoded()}};
        service.script("/v1/inbox", plan);
        try {
            runTask(api->list(50));
            // ADD_FAILURE records the failure and goes on, so one bad row does not hide the rows
            // after it; FAIL would leave the test here.
            ADD_FAILURE() << "no error";
        } catch (const SignInRequired& e) {
            // The handler that runs tells which type arrived, so the right text in the wrong
            // exception type still fails.
            EXPECT_TRUE(c.signInRequired);
            EXPECT_EQ(e.message(), c.message);
        } catch (const ApiException& e) {
            EXPECT_FALSE(c.signInRequired);
            EXPECT_EQ(e.message(), c.message);
        }
    }
    EXPECT_EQ(service.count("/elsewhere"), 0);
    // None of these answers may lead to a refresh, not even the two revocations: a 403 is final,
    // unlike a 401.
    EXPECT_EQ(service.count("/token"), 0);
}

TEST_F(InboxApiTest, ABodyThatIsNoJsonObjectReadsAsEmpty) {
    // Text that does not parse, JSON that is an array, and no body at all are treated alike.
    for (const QByteArray& body : {QByteArray("not json"), QByteArray("[1,2]"), QByteArray("")}) {
        SCOPED_TRACE(body.toStdString());
        service.script("/v1/inbox", answer(200, body));
        service.script("/v1/inbox/unread", answer(200, body));
        service.script("/v1/inbox/x", answer(200, body));
        EXPECT_TRUE(runTask(api->list(50)).isEmpty());
        EXPECT_EQ(runTask(api->unreadCount()), 0);
        // A list and a count have a natural empty value, but a fax detail has none. A 200 without
        // a fax is therefore an error, and not the empty optional that stands for an unknown id.
        try {
            runTask(api->detail(QStringLiteral("x")));
            ADD_FAILURE() << "no error";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Malformed fax detail"));
        }
    }
}

TEST_F(InboxApiTest, MembersOfTheWrongTypeAreMalformed) {
    // A missing or null "data" means empty, while a "data" of the wrong type is malformed. Inside
    // the list, entries that are not objects are skipped, so [1,"x",null,[],{"id":"a"}] yields one
    // fax. An object with a member of the wrong type, such as {"id":5}, fails the whole listing.
    const struct {
        const char* path;
        QByteArray body;
        int faxes; // -1: malformed
    } cases[] = {
        {"/v1/inbox", R"({"data":{}})", -1},
        {"/v1/inbox", R"({"data":"x"})", -1},
        {"/v1/inbox", R"({"data":[{"id":5}]})", -1},
        {"/v1/inbox", R"({"data":[{"id":"a","status":3}]})", -1},
        {"/v1/inbox", R"({"data":[1,"x",null,[],{"id":"a"}]})", 1},
        {"/v1/inbox", R"({"data":null})", 0},
        {"/v1/inbox", R"({"other":1})", 0},
        {"/v1/inbox/unread", R"({"data":[]})", -1},
        {"/v1/inbox/numbers", R"({"data":{"number":"1"}})", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        service.script(c.path, answer(200, c.body));
        // Reduces the three endpoints to one number, so a single table and a single check serve
        // them all.
        const auto call = [&]() -> int {
            // The paths are C strings, so they are compared by content; == would compare pointers.
            if (qstrcmp(c.path, "/v1/inbox") == 0) return int(runTask(api->list(50)).size());
            if (qstrcmp(c.path, "/v1/inbox/unread") == 0) return runTask(api->unreadCount());
            return int(runTask(api->receivingInfo()).numbers.size());
        };
        if (c.faxes < 0)
            EXPECT_THROW(call(), MalformedDataError);
        else
            EXPECT_EQ(call(), c.faxes);
    }
}

TEST_F(InboxApiTest, UnreadCountTakesTheIntegerPartAndNeverOverflows) {
    // The fraction is cut off towards zero: 2.9 gives 2 and -2.5 gives -2, where rounding down
    // would give -3. Values outside int are clamped to INT_MAX or INT_MIN. The long rows sit at
    // the limits of signed and unsigned 64-bit integers, where a plain conversion would go wrong.
    // Strings, booleans, null and a missing member count as 0.
    const struct {
        QByteArray body;
        int expected;
    } cases[] = {
        {R"({"data":{"unread":2.9}})", 2},
        {R"({"data":{"unread":7}})", 7},
        {R"({"data":{"unread":"3"}})", 0},
        {R"({"data":{"unread":true}})", 0},
        {R"({"data":{"unread":null}})", 0},
        {R"({"data":{}})", 0},
        {R"({"data":null})", 0},
        {R"({"data":{"unread":-2.5}})", -2},
        {R"({"data":{"unread":1e300}})", INT_MAX},
        {R"({"data":{"unread":-1e300}})", INT_MIN},
        {R"({"data":{"unread":9223372036854775807}})", INT_MAX},
        {R"({"data":{"unread":18446744073709551615}})", INT_MAX},
        {R"({"data":{"unread":-9223372036854775808}})", INT_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        service.script("/v1/inbox/unread", answer(200, c.body));
        EXPECT_EQ(runTask(api->unreadCount()), c.expected);
    }
}

TEST_F(InboxApiTest, DetailEscapesTheIdAsOneComponent) {
    // The slash must become %2F, or the id would split into two path segments; a bare ? or # would
    // end the path. The percent sign itself turns into %25, and the accented letter into its two
    // UTF-8 bytes, %C3%A9. The marks !*'()-_.~ stay as they are.
    const QString id = QStringLiteral("a/b c?\u00e9#%!*'()-_.~");
    service.addFax(FakeQuorvelService::fax(id, QStringLiteral("2026-03-01T10:00:00Z")));
    const auto detail = runTask(api->detail(id));
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->fax.id, id);
    ASSERT_TRUE(detail->downloadUrl.has_value());
    EXPECT_EQ(service.requests().last().path, "/v1/inbox/a%2Fb%20c%3F%C3%A9%23%25!*'()-_.~");

    // An id the service does not know gives an empty optional, whereas a 404 for the listing is an
    // ApiException.
    EXPECT_FALSE(runTask(api->detail(QStringLiteral("unknown"))).has_value());
    EXPECT_EQ(service.requests().last().path, "/v1/inbox/unknown");
}

TEST_F(InboxApiTest, PdfIsDownloadedWithoutTheBearerToken) {
    service.addFax(
        FakeQuorvelService::fax(QStringLiteral("f1"), QStringLiteral("2026-03-01T10:00:00Z")),
        FakeQuorvelService::minimalPdf());
    const auto detail = runTask(api->detail(QStringLiteral("f1")));
    ASSERT_TRUE(detail && detail->downloadUrl);
    EXPECT_EQ(runTask(api->fetchPdf(*detail->downloadUrl)), FakeQuorvelService::minimalPdf());
    const auto download = service.requests().last();
    EXPECT_TRUE(download.path.startsWith("/files/"));
    // The link comes out of the detail answer and carries its own permission, so the account's
    // token has no business in this request. The User-Agent is still sent.
    EXPECT_FALSE(download.hasHeader("Authorization"));
    EXPECT_EQ(download.header("User-Agent"), "test-agent");
    EXPECT_TRUE(service.clientFaults().isEmpty())
        << service.clientFaults().join(u'\n').toStdString();
}

TEST_F(InboxApiTest, DownloadChecksStatusAndPdfSignature) {
    // The status is checked before the content: a 404 whose body starts like a PDF reports the
    // 404. The signature is the five bytes %PDF- at the very start, so four of them are too few,
    // and a page that has them further in is refused. A 302 is reported and not followed.
    const struct {
        Scripted plan;
        QString error; // empty: accepted
    } cases[] = {
        {answer(200, "%PDF-", "application/pdf"), {}},
        {answer(200, "%PDF", "application/pdf"), QStringLiteral("Downloaded file is not a PDF")},
        {answer(200, "<html>%PDF-</html>", "text/html"),
         QStringLiteral("Downloaded file is not a PDF")},
        {answer(200, "", ""), QStringLiteral("Downloaded file is not a PDF")},
        {answer(404, "%PDF-1.4"), QStringLiteral("Download failed (404)")},
        {answer(302, ""), QStringLiteral("Download failed (302)")},
        {answer(500, "oops"), QStringLiteral("Download failed (500)")},
    };
    // The answer is scripted for the path alone; the query still has to reach the service, which
    // the last check confirms.
    const QString url = service.baseUrl() + QStringLiteral("/files/x.pdf?sig=abc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        service.script("/files/x.pdf", c.plan);
        if (c.error.isEmpty()) {
            EXPECT_EQ(runTask(api->fetchPdf(url)), "%PDF-");
            continue;
        }
        try {
            runTask(api->fetchPdf(url));
            ADD_FAILURE() << "accepted";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    EXPECT_EQ(service.requestsTo("/files/x.pdf").first().rawQuery, "sig=abc");
}

// Other tests download over plain http from this machine, so these links fail for their own
// reasons: a wrong scheme, no address at all, http to another host, a host name that merely begins
// like the loopback address, or a raw blank in an otherwise fitting https link.
TEST_F(InboxApiTest, DownloadLinkMustBeAnHttpsAddress) {
    // Plain http would show the fax to anyone on the way; only this machine may use it.
    for (const auto* link : {"file:///etc/passwd", "ftp://127.0.0.1/x.pdf", "not a url", "",
                             "http://cdn.example/x.pdf", "http://10.0.0.1/x.pdf",
                             "http://127.0.0.1.example/x.pdf", "https://127.0.0.1/a b.pdf"})
        EXPECT_THROW(runTask(api->fetchPdf(QString::fromLatin1(link))), MalformedDataError) << link;
    // The links must be refused before anything is sent; an error after the request would come too
    // late.
    EXPECT_TRUE(service.requests().isEmpty());
}

// A signed link can be refused when one escape of it changes: it goes out as it came.
TEST_F(InboxApiTest, DownloadLinkIsSentByteForByte) {
    // The escapes mix lower and upper case on purpose. A URL class that normalizes them, say %2f
    // to %2F or %7e to ~, would change at least one and miss this scripted path.
    service.script("/files/a%7eb%2fc%2F.pdf", answer(200, "%PDF-1.4", "application/pdf"));
    const QString link =
        service.baseUrl() + QStringLiteral("/files/a%7eb%2fc%2F.pdf?X-Sig=a%2fb%7E~&e=1#page=2");
    EXPECT_EQ(runTask(api->fetchPdf(link)), "%PDF-1.4");
    ASSERT_EQ(service.requests().size(), 1);
    EXPECT_EQ(service.requests().first().path, "/files/a%7eb%2fc%2F.pdf");
    // The part after # is for the client alone and is not sent, while %7E and the bare ~ both
    // arrive as written.
    EXPECT_EQ(service.requests().first().rawQuery, "X-Sig=a%2fb%7E~&e=1");
}

TEST_F(InboxApiTest, APdfOverTheBudgetIsADownloadFailure) {
    Scripted huge = answer(200, {}, "application/pdf");
    huge.generatedBody = 1024LL * 1024 * 1024;
    // Without an announced length the client cannot refuse the file from its headers; it has to
    // count the bytes as they arrive.
    huge.announceLength = false;
    service.script("/files/huge.pdf", huge);
    // 64 MiB cross loopback before the budget stops them; on a loaded machine under the
    // sanitizers that takes longer than the fixture's short download limit.
    api.emplace(*env, http, session, 5s, 120s);
    try {
        // The runner's 150 s lie above the API's 120 s, so the API's own limit would strike first.
        runTask(api->fetchPdf(service.baseUrl() + QStringLiteral("/files/huge.pdf")), 150s);
        FAIL() << "accepted";
    } catch (const ApiException& e) {
        // ResponseTooLarge is caught through its base, so one handler can check both the type and
        // the text.
        EXPECT_NE(dynamic_cast<const ResponseTooLarge*>(&e), nullptr);
        EXPECT_EQ(e.message(), QStringLiteral("Downloaded file is too large (over 64 MB)"));
    }
    // The service may already have pushed some data into socket buffers when the client stops
    // reading, hence the 16 MiB of slack. That is still far below the full 1024 MiB, so the check
    // proves that the transfer was cut off.
    EXPECT_LT(service.generatedBytesSent(), kPdfBudget + 16 * 1024 * 1024);

    // API answers have a smaller budget of their own.
    Scripted bigList = answer(200, {}, "application/json");
    // One byte over the limit is the smallest body that must be refused.
    bigList.generatedBody = kAnswerBudget + 1;
    service.script("/v1/inbox", bigList);
    EXPECT_THROW(runTask(api->list(50)), ResponseTooLarge);
}

TEST_F(InboxApiTest, TheServiceClockComesFromTheLastListing) {
    EXPECT_FALSE(api->lastServiceTime().has_value());
    service.setClockSkew(2h);
    runTask(api->list(50));
    ASSERT_TRUE(api->lastServiceTime().has_value());
    // An HTTP date has whole seconds only and the call itself takes time, so the skew is checked
    // to within 10 s rather than exactly.
    const auto skew = *api->lastServiceTime() - clock->now();
    EXPECT_GT(skew, 2h - 10s);
    EXPECT_LT(skew, 2h + 10s);

    // Other calls leave it alone; a failed listing too.
    service.setClockSkew(-1h);
    // The service clock now runs an hour behind. Had this call or the failed listing been
    // recorded, the difference would be near -1h and the check for almost 2h would fail.
    runTask(api->unreadCount());
    service.script("/v1/inbox", answer(500, "{}"));
    EXPECT_THROW(runTask(api->list(50)), ApiException);
    EXPECT_GT(*api->lastServiceTime() - clock->now(), 2h - 10s);

    // A listing without a readable Date leaves it unknown rather than stale.
    service.setSendsDate(false);
    runTask(api->list(50));
    EXPECT_FALSE(api->lastServiceTime().has_value());
    Scripted odd = answer(200, "{}");
    // A Date that is present but cannot be parsed counts the same as a missing one.
    odd.headers = {{"Date", "yesterday"}};
    service.script("/v1/inbox", odd);
    runTask(api->list(50));
    EXPECT_FALSE(api->lastServiceTime().has_value());
}

TEST_F(InboxApiTest, TimeLimitsCoverTheWholeAnswer) {
    HttpInboxApi quick(*env, http, session, 300ms, 300ms);
    Scripted slow = answer(200, "%PDF-" + QByteArray(2000, 'x'), "application/pdf");
    // The pieces come 100 ms apart, so no single pause reaches the limit of 300 ms. Only a limit
    // that runs over the whole download can end it.
    slow.bodyChunkDelay = 100ms;
    service.script("/files/slow.pdf", slow);
    EXPECT_THROW(runTask(quick.fetchPdf(service.baseUrl() + QStringLiteral("/files/slow.pdf"))),
                 TimeoutError);
    Scripted late;
    // Here nothing arrives for a full second, which covers the wait for the start of an answer,
    // and the limit for API calls rather than downloads.
    late.delay = 1s;
    service.script("/v1/inbox/unread", late);
    EXPECT_THROW(runTask(quick.unreadCount()), TimeoutError);
}

TEST_F(InboxApiTest, ReceivingInfoKeepsUsableNumbersAndATrimmedEmail) {
    // A number counts only as a non-empty string in the "number" member of an object; a bare
    // string or the number 7 is passed over. It is kept as sent, blanks included, while the email
    // is trimmed, and an email of blanks alone becomes no email. An "account" that is not an
    // object gives no email either.
    const struct {
        QByteArray body;
        QStringList numbers;
        std::optional<QString> email;
    } cases[] = {
        {R"({"data":[{"number":"+1 555"},"+1 666",{"number":""},{"number":7},{"other":1},{"number":" +1 777 "}],)"
         R"("account":{"email":"  me@example.com "}})",
         {QStringLiteral("+1 555"), QStringLiteral(" +1 777 ")},
         QStringLiteral("me@example.com")},
        {R"({"data":[],"account":{"email":"   "}})", {}, std::nullopt},
        {R"({"account":{"email":5}})", {}, std::nullopt},
        {R"({"data":null,"account":"me@example.com"})", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        service.script("/v1/inbox/numbers", answer(200, c.body));
        const auto info = runTask(api->receivingInfo());
        EXPECT_EQ(info.numbers, c.numbers);
        EXPECT_EQ(info.accountEmail, c.email);
    }
}

TEST_F(InboxApiTest, SessionFailuresPassUnchanged) {
    // A refused refresh ends the session; a failing token endpoint is the OAuth error.
    service.expireAccessToken(tokens.accessToken);
    service.script("/token", answer(500, "{}"));
    EXPECT_THROW(runTask(api->unreadCount()), OAuthException);

    // The failed token request left the stored tokens in place, so this call gets as far as a
    // refresh again, and this time the service refuses it.
    service.revokeRefreshToken(tokens.refreshToken);
    try {
        runTask(api->unreadCount());
        FAIL() << "no SignInRequired";
    } catch (const SignInRequired& e) {
        EXPECT_EQ(e.message(), expiredText);
    }

    runTask(store.deleteTokens());
    // Clears the earlier traffic, so the last check sees only what is sent without tokens:
    // nothing.
    service.clearRecords();
    try {
        runTask(api->list(50));
        FAIL() << "no SignInRequired";
    } catch (const SignInRequired& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Sign in to Quorvel"));
    }
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(InboxApiTest, ARevokedSessionEndsWithoutRefresh) {
    service.revokeSession(QStringLiteral("user-1"));
    try {
        runTask(api->list(50));
        FAIL() << "no SignInRequired";
    } catch (const SignInRequired& e) {
        EXPECT_EQ(e.message(), endedText);
    }
    // A new token cannot bring back an access that was withdrawn, so the refresh must not even be
    // tried.
    EXPECT_EQ(service.count("/token"), 0);
}

} // namespace
} // namespace quorvel

namespace quorvel {
namespace {

// The controller's stop sequence: the connection is closed and dropped while a poll waits on
// a refresh that another request started, and the refreshed tokens are still being written.
// The waiting requests must fail cleanly as network errors, never touch freed parts of the
// connection (this was a heap-use-after-free in the HTTP client).
TEST(InboxApiConnection, ClosedWhileRequestsWaitOnARefresh) {
    FakeQuorvelService service;
    ASSERT_TRUE(service.start());
    const auto env = AppEnvironment::withUrls(service.baseUrl(), service.baseUrl());
    const auto secrets = std::make_shared<test::FakeSecretStore>();
    const auto store = std::make_shared<TokenStore>(secrets, QStringLiteral("prod"));
    const auto clock = std::make_shared<SystemClock>();
    std::optional<Connection> connection =
        Connection::open([] { return std::make_shared<HttpTransport>(); }, store, env, clock);
    auto api = std::make_unique<HttpInboxApi>(env, connection->http, connection->session, 5s, 5s);
    const auto tokens = service.issueTokens(QStringLiteral("user-1"));
    runTask(store->saveClientId(tokens.clientId));
    // The expiry lies an hour in the past, so the calls refresh first and send nothing to the
    // inbox until that is done.
    runTask(store->saveTokens({tokens.accessToken, tokens.refreshToken, clock->now() - 1h}));

    // The refreshed tokens take a while to be written; the connection goes meanwhile.
    secrets->delayOf = [](const QString& line) { return line.startsWith(u"write") ? 200ms : 0ms; };
    // Runs just before the new access token is written. The zero timer moves the closing out of
    // the store's own call and into the event loop, where it falls within the 200 ms the write
    // takes.
    secrets->beforeOperation = [&](const QString& line) {
        if (line.endsWith(u".access_token") && line.startsWith(u"write"))
            QTimer::singleShot(0, [&] {
                connection->close();
                connection.reset();
            });
    };
    // Both tasks start here and wait on the same refresh. They are awaited only after the API
    // object is gone, so they must not depend on it to finish.
    auto listing = api->list(50);
    auto counting = api->unreadCount();
    api.reset(); // the auto printer was set aside too
    EXPECT_THROW(runTask(std::move(listing)), NetworkError);
    EXPECT_THROW(runTask(std::move(counting)), NetworkError);
    // One refresh served both callers, and the listing was not sent once the connection had
    // closed.
    EXPECT_EQ(service.count("/token"), 1);
    EXPECT_EQ(service.count("/v1/inbox"), 0);
}

} // namespace
} // namespace quorvel
