/*
 * Runs sign-in, token refresh, cancelling and closing against a fake service over real local HTTP,
 * with a fake browser, an in-memory secret store and a fake clock. A sign-in goes from discovery
 * and client registration to the browser, back through a loopback listener, and on to the token
 * exchange, whose result lands in the store. The tests steer it by scripting the service's answers
 * or hooking the store. They then compare the store's items, the request counts and the error that
 * came out. Timing matters in many of them: a delayed answer holds an operation open while the
 * test does something else.
 */
#include "api/errors.h"
#include "api/user_agent_client.h"
#include "auth/auth_session.h"
#include "auth/loopback_server.h"
#include "auth/oauth_client.h"
#include "auth/pkce.h"
#include "config/environment.h"
#include "fake_service.h"
#include "raw_http.h"
#include "support/fake_clock.h"
#include "support/fake_secret_store.h"
#include "support/run_task.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using quorvel::test::AuthorizeOutcome;
using quorvel::test::FakeBrowser;
using quorvel::test::FakeClock;
using quorvel::test::FakeQuorvelService;
using quorvel::test::FakeSecretStore;
using quorvel::test::rawExchange;
using quorvel::test::runTask;
using quorvel::test::Scripted;

namespace {

const QByteArray kMetadataPath = "/.well-known/oauth-authorization-server";
// The names under which a TokenStore made for "prod" keeps its items. The tests use them to look
// into the store directly, past the TokenStore.
const QString kClientKey = u"quorvel_desktop.prod.client_id"_s;
const QString kAccessKey = u"quorvel_desktop.prod.access_token"_s;
const QString kRefreshKey = u"quorvel_desktop.prod.refresh_token"_s;
const QString kExpiresKey = u"quorvel_desktop.prod.expires_at"_s;

// Lets the event loop run for a while (for operations that go on unobserved).
void settle(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// Serves both for failure output and for checking that codes and tokens do not leak into an error.
// The pointer must not be null, as rethrowing a null one is undefined.
QString messageAndWhatOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // Both the message and the diagnostic text.
        return e.message() + u'\n' + QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

// The store, the token store and the clock are each held by a shared pointer, which the session
// needs, with a plain reference beside it for the tests. Each pointer must stay declared before
// its reference.
class AuthSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        // Built here and not as a member initializer, because the service's address is taken after
        // it has started.
        environment = std::make_unique<AppEnvironment>(
            AppEnvironment::withUrls(service.baseUrl(), service.baseUrl()));
        // The limits are short so that the timeout cases end soon. A /token answer delayed by 3 s
        // outlasts the client's 1 s, and a redirect that never comes uses up the session's 2 s.
        oauth = std::make_shared<OAuthClient>(*environment, http, 1s, u"com.quorvel.connect"_s);
        session = std::make_shared<AuthSession>(oauth, tokensPtr, 2s, clockPtr);
    }

    // The browser: follows the authorization URL to the fake's authorize endpoint and on to
    // the loopback redirect.
    OpenUrl browserOpen() {
        return [this](QUrl url) -> QCoro::Task<bool> { co_return browser.open(url); };
    }

    // A "browser" that skips the authorization server and sends the redirect itself.
    OpenUrl redirectWith(QByteArray query) {
        return [query](QUrl url) -> QCoro::Task<bool> {
            // The redirect address sits percent-encoded inside the authorization URL. It has to be
            // decoded in full before its port can be read.
            const QUrl redirect(
                QUrlQuery(url).queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded));
            QByteArray q = query;
            // "{state}" in the query becomes the sign-in's real state. A query without the
            // placeholder goes out as written, which is how a case sends a forged state or none.
            q.replace("{state}",
                      QUrl::toPercentEncoding(QUrlQuery(url).queryItemValue(u"state"_s)));
            // Started but not awaited: the redirect goes out on its own while the caller learns
            // that the browser has opened.
            auto exchange =
                rawExchange(quint16(redirect.port()), "GET /callback?" + q + " HTTP/1.1\r\n\r\n");
            co_return true;
        };
    }

    // Runs a sign-in and returns its failure (nullptr on success).
    std::exception_ptr signIn(OpenUrl open, CancelSignal cancel = {}) {
        // Hands the exception back as a value, so that a test can look at its type and text, and
        // at the store, in whatever order it likes.
        try {
            // The 10 s limit is longer than the session's own, so a sign-in that times out does so
            // by its own rule. The recorded URL is what redirectPort reads later.
            runTask(session->signIn(std::move(open), cancel,
                                    [this](const QUrl& url) { authorizeUrls << url; }),
                    10s);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }

    // Goes through the TokenStore so that the items have the form the session reads. A missing
    // refresh token can be stored too.
    void storeTokens(const QString& access, std::optional<QString> refresh, Instant expiresAt) {
        runTask(tokens.saveTokens({access, refresh, expiresAt}));
    }

    // Port of the latest sign-in's listener. At least one authorization URL must have been
    // recorded, or last() has nothing to return.
    quint16 redirectPort() const {
        const QUrl redirect(
            QUrlQuery(authorizeUrls.last()).queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded));
        return quint16(redirect.port());
    }

    FakeQuorvelService service;
    FakeBrowser browser;
    std::unique_ptr<AppEnvironment> environment;
    std::shared_ptr<UserAgentClient> http =
        std::make_shared<UserAgentClient>(std::make_shared<HttpTransport>(), u"QuorvelTest/1"_s);
    std::shared_ptr<OAuthClient> oauth;
    std::shared_ptr<FakeSecretStore> storePtr = std::make_shared<FakeSecretStore>();
    FakeSecretStore& store = *storePtr;
    std::shared_ptr<TokenStore> tokensPtr = std::make_shared<TokenStore>(storePtr, u"prod"_s);
    TokenStore& tokens = *tokensPtr;
    // Starts at midnight on 1 May 2026 and does not follow real time, so expiry times can be
    // compared exactly.
    std::shared_ptr<FakeClock> clockPtr = std::make_shared<FakeClock>(
        Instant(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1)));
    FakeClock& clock = *clockPtr;
    std::shared_ptr<AuthSession> session;
    QList<QUrl> authorizeUrls;
};

} // namespace

// Follows one complete sign-in through the store and the requests it made, then signs out and in
// again to show what is reused.
TEST_F(AuthSessionTest, SignsInThroughTheBrowserAndStoresTheTokens) {
    service.setSubject(u"user-7"_s);
    ASSERT_EQ(signIn(browserOpen()), nullptr);

    const auto stored = runTask(tokens.tokens());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->refreshToken.has_value());
    // The service grants 3600 seconds. The clock stands still during the sign-in, so the sum is
    // exact.
    EXPECT_EQ(stored->expiresAt, clock.now() + 3600s);
    EXPECT_EQ(runTask(tokens.clientId()), service.clientIds().value(0));
    EXPECT_EQ(runTask(session->userId()), u"user-7"_s);
    EXPECT_TRUE(runTask(session->hasSession()));
    EXPECT_EQ(service.count(kMetadataPath), 1);
    EXPECT_EQ(service.count("/register"), 1);

    // PKCE S256 with a fresh 43-character verifier; a 22-character state.
    ASSERT_EQ(authorizeUrls.size(), 1);
    const QUrlQuery query(authorizeUrls[0]);
    EXPECT_EQ(query.queryItemValue(u"code_challenge_method"_s), u"S256"_s);
    // A SHA-256 hash has 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs
    // 43. In the same way 22 characters hold the 128 bits of a 16-byte state.
    EXPECT_EQ(query.queryItemValue(u"code_challenge"_s).size(), 43);
    EXPECT_EQ(query.queryItemValue(u"state"_s).size(), 22);
    const auto exchange = service.requestsTo("/token");
    ASSERT_EQ(exchange.size(), 1);
    const QUrlQuery form(QString::fromLatin1(exchange[0].body));
    EXPECT_EQ(form.queryItemValue(u"code_verifier"_s).size(), 43);
    // Ties the two halves together: the verifier sent to /token must hash to the challenge that
    // went through the browser, or a real server would refuse the code.
    EXPECT_EQ(s256Challenge(form.queryItemValue(u"code_verifier"_s)),
              query.queryItemValue(u"code_challenge"_s));
    // OAuth wants the same redirect address in both places. Both are decoded first, so a
    // difference in escaping does not count.
    EXPECT_EQ(form.queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded),
              query.queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded));

    // The loopback server is gone once signIn completed.
    EXPECT_EQ(runTask(rawExchange(redirectPort(), "GET /callback?code=x HTTP/1.1\r\n\r\n")),
              QByteArray());

    // Signing out keeps the client: the next sign-in does not register again.
    runTask(session->signOut());
    // Signing out deletes the tokens but leaves the client id.
    EXPECT_FALSE(runTask(session->hasSession()));
    ASSERT_EQ(signIn(browserOpen()), nullptr);
    EXPECT_EQ(service.count("/register"), 1);
    EXPECT_EQ(service.count(kMetadataPath), 1); // the client keeps a successful discovery
}

// Each case ends the browser step in a different way. All must surface as SignInRequired with the
// given text, store no tokens and close the listener. The client id is dropped when the server
// rejects the client or no redirect comes, and kept otherwise.
TEST_F(AuthSessionTest, RedirectFailures) {
    const struct {
        const char* name;
        std::function<OpenUrl(AuthSessionTest&)> open;
        QString message;
        bool clientIdKept;
    } cases[] = {
        {"declined",
         [](AuthSessionTest& t) {
             t.service.queueAuthorizeOutcome(AuthorizeOutcome::failWith(u"access_denied"_s));
             return t.browserOpen();
         },
         u"Sign-in was declined in the browser."_s, true},
        {"unauthorized client",
         [](AuthSessionTest& t) {
             t.service.queueAuthorizeOutcome(AuthorizeOutcome::failWith(u"unauthorized_client"_s));
             return t.browserOpen();
         },
         u"Sign-in failed (unauthorized_client). Try again."_s, false},
        {"invalid client",
         [](AuthSessionTest& t) {
             t.service.queueAuthorizeOutcome(
                 AuthorizeOutcome::failWith(u"invalid_client"_s, u"x"_s));
             return t.browserOpen();
         },
         u"Sign-in failed (invalid_client). Try again."_s, false},
        {"other error without description",
         [](AuthSessionTest& t) {
             t.service.queueAuthorizeOutcome(AuthorizeOutcome::failWith(u"server_error"_s));
             return t.browserOpen();
         },
         u"server_error"_s, true},
        {"other error with description",
         [](AuthSessionTest& t) {
             t.service.queueAuthorizeOutcome(
                 AuthorizeOutcome::failWith(u"temporarily_unavailable"_s, u"Try again soon"_s));
             return t.browserOpen();
         },
         u"Try again soon"_s, true},
        {"wrong state",
         [](AuthSessionTest& t) {
             t.service.queueAuthorizeOutcome(AuthorizeOutcome::wrongState());
             return t.browserOpen();
         },
         u"Sign-in failed: state mismatch"_s, true},
        // The state is checked first: a forged redirect cannot make the client id go.
        {"wrong state with invalid_client",
         [](AuthSessionTest& t) { return t.redirectWith("error=invalid_client&state=forged"); },
         u"Sign-in failed: state mismatch"_s, true},
        {"wrong state with access_denied",
         [](AuthSessionTest& t) { return t.redirectWith("error=access_denied&state=forged"); },
         u"Sign-in failed: state mismatch"_s, true},
        {"no state", [](AuthSessionTest& t) { return t.redirectWith("code=abc"); },
         u"Sign-in failed: state mismatch"_s, true},
        {"no code", [](AuthSessionTest& t) { return t.redirectWith("state={state}"); },
         u"Sign-in did not finish."_s, true},
        {"description only",
         [](AuthSessionTest& t) {
             // The redirect's query is form-encoded, so the plus sign must reach the user as a
             // space.
             return t.redirectWith("state={state}&error_description=Gone+away");
         },
         u"Gone away"_s, true},
        {"browser did not open",
         [](AuthSessionTest&) {
             return OpenUrl([](QUrl) -> QCoro::Task<bool> { co_return false; });
         },
         u"Could not open the browser to sign in"_s, true},
        {"no redirect in time",
         [](AuthSessionTest& t) {
             // An OAuth server that does not recognise the client must not redirect, so silence
             // can mean an unknown client. The stored id goes here, as it does for invalid_client.
             t.service.queueAuthorizeOutcome(AuthorizeOutcome::noRedirect());
             return t.browserOpen();
         },
         u"Sign-in timed out. Try again."_s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied so that each case registers a client of its own, and the client id found
        // afterwards says something about this case.
        store.items.clear();
        const auto failure = signIn(c.open(*this));
        // Stops here on success, because a null pointer must not be rethrown below.
        ASSERT_NE(failure, nullptr);
        try {
            std::rethrow_exception(failure);
        } catch (const SignInRequired& e) {
            EXPECT_EQ(e.message(), c.message);
        } catch (...) {
            ADD_FAILURE() << "not SignInRequired: " << messageAndWhatOf(failure).toStdString();
        }
        EXPECT_EQ(store.items.contains(kClientKey), c.clientIdKept);
        EXPECT_FALSE(store.items.contains(kAccessKey));
        // An empty answer means that nothing listens on the port any more.
        EXPECT_EQ(runTask(rawExchange(redirectPort(), "GET /callback HTTP/1.1\r\n\r\n")),
                  QByteArray())
            << "the loopback server is still open";
    }
    // After the client id was dropped, the next sign-in registers again.
    const int registrations = service.count("/register");
    // Leaves no client id or tokens behind, whatever the last case stored, so exactly one more
    // registration is expected.
    store.items.clear();
    ASSERT_EQ(signIn(browserOpen()), nullptr);
    EXPECT_EQ(service.count("/register"), registrations + 1);
}

// Here the service fails once the loopback listener is running. These errors are turned into
// SignInRequired with a readable text, while the same kind of error earlier in the sign-in passes
// through unchanged.
TEST_F(AuthSessionTest, ServerFailuresAfterTheListenerStarted) {
    const struct {
        const char* name;
        QByteArray path;
        // A script without a status lets the service give its usual answer after the delay, which
        // makes it the way to simulate slowness.
        Scripted script;
        QString message;
        bool clientIdKept;
    } cases[] = {
        {"code refused",
         "/token",
         {400,
          R"({"error":"invalid_grant","error_description":"Code expired"})",
          "application/json",
          {}},
         u"Sign-in failed: Code expired"_s,
         true},
        {"client unknown at exchange",
         "/token",
         {401,
          R"({"error":"invalid_client","error_description":"Unknown client"})",
          "application/json",
          {}},
         u"Sign-in failed: Unknown client"_s,
         false},
        {"exchange times out",
         "/token",
         {std::nullopt, {}, "application/json", {}, 3s},
         u"Sign-in timed out. Try again."_s,
         false},
        {"discovery fails",
         kMetadataPath,
         {500, "{}", "application/json", {}},
         u"Sign-in failed: Could not reach the sign-in server (500)"_s,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A stored client id, and a fresh client so discovery happens after the listener starts.
        oauth = std::make_shared<OAuthClient>(*environment, http, 1s, u"com.quorvel.connect"_s);
        // Longer than in SetUp: with 5 s for the session, the slow exchange runs into the client's
        // 1 s limit and not into the wait for the redirect.
        session = std::make_shared<AuthSession>(oauth, tokensPtr, 5s, clockPtr);
        // The stored id is one the service knows. The sign-in skips registration, and discovery is
        // put off until after the listener has started.
        store.items = {{kClientKey, service.registerClient()}};
        // A script that the previous case did not use up must not answer in this one.
        service.clearScripts();
        service.script(c.path, c.script);
        const auto failure = signIn(browserOpen());
        ASSERT_NE(failure, nullptr);
        try {
            std::rethrow_exception(failure);
        } catch (const SignInRequired& e) {
            EXPECT_EQ(e.message(), c.message);
        } catch (...) {
            ADD_FAILURE() << "not SignInRequired: " << messageAndWhatOf(failure).toStdString();
        }
        EXPECT_EQ(store.items.contains(kClientKey), c.clientIdKept);
        EXPECT_FALSE(store.items.contains(kAccessKey));
        // The authorization code never shows in what the user is told.
        for (const auto& request : service.requestsTo("/token")) {
            // The code is taken from the exchange request itself, since the service makes it up
            // during the sign-in.
            const auto code =
                QUrlQuery(QString::fromLatin1(request.body)).queryItemValue(u"code"_s);
            EXPECT_FALSE(messageAndWhatOf(failure).contains(code));
        }
    }
}

// With no stored client id the sign-in must register, and for that it needs discovery before it
// listens. The failure keeps its own type and text, unlike the "discovery fails" case above.
TEST_F(AuthSessionTest, FailuresBeforeTheListenerPassUnchanged) {
    service.script(kMetadataPath, {503, "{}", "application/json", {}});
    const auto failure = signIn(browserOpen());
    try {
        std::rethrow_exception(failure);
    } catch (const OAuthException& e) {
        EXPECT_EQ(e.error(), u"discovery_failed"_s);
        EXPECT_EQ(e.message(), u"Could not reach the sign-in server (503)"_s);
    } catch (...) {
        ADD_FAILURE() << messageAndWhatOf(failure).toStdString();
    }
    // No authorization URL was built, so the browser was not asked to open.
    EXPECT_TRUE(authorizeUrls.isEmpty());

    // A failing secret store likewise comes out under its own type and not as SignInRequired.
    store.failWith = 7;
    EXPECT_THROW(std::rethrow_exception(signIn(browserOpen())), SecretStoreError);
}

TEST_F(AuthSessionTest, CancelBeforeStartDoesNothing) {
    CancelSignal cancel;
    // Completed before the sign-in starts. The signal must be looked at before the first request
    // and before the first store access, as both logs stay empty.
    cancel.complete();
    EXPECT_THROW(std::rethrow_exception(signIn(browserOpen(), cancel)), SignInCancelled);
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_TRUE(store.log.isEmpty());
}

TEST_F(AuthSessionTest, CancelDuringRegistrationStoresNoClientId) {
    service.script("/register", {std::nullopt, {}, "application/json", {}, 300ms});
    CancelSignal cancel;
    // The signal is cancelled the moment the service receives the registration, whose answer is
    // still 300 ms away. Copies of a CancelSignal share their state, so completing the captured
    // one ends the sign-in.
    QObject::connect(&service, &FakeQuorvelService::requestReceived,
                     [cancel](const QByteArray&, const QByteArray& path) mutable {
                         if (path == "/register") cancel.complete();
                     });
    EXPECT_THROW(std::rethrow_exception(signIn(browserOpen(), cancel)), SignInCancelled);
    settle(600ms); // the registration finishes unobserved
    // The service did register the client, yet its late answer must not be stored by a sign-in
    // that is over.
    EXPECT_EQ(service.clientIds().size(), 1);
    EXPECT_FALSE(store.items.contains(kClientKey));
    EXPECT_TRUE(authorizeUrls.isEmpty());
}

TEST_F(AuthSessionTest, CancelWhileTheBrowserIsOpenEndsAtOnce) {
    CancelSignal cancel;
    const OpenUrl idle = [cancel](QUrl) mutable -> QCoro::Task<bool> {
        // Fires after the browser has reported that it opened, so the cancel arrives while the
        // sign-in waits for a redirect that never comes.
        QTimer::singleShot(50ms, [cancel]() mutable { cancel.complete(); });
        co_return true;
    };
    const auto failure = signIn(idle, cancel);
    EXPECT_THROW(std::rethrow_exception(failure), SignInCancelled);
    EXPECT_FALSE(store.items.contains(kAccessKey));
    EXPECT_EQ(runTask(rawExchange(redirectPort(), "GET /callback?code=x HTTP/1.1\r\n\r\n")),
              QByteArray());
}

// Seen against a real authorization server: two sign-ins at once each registered a client,
// and the stored client id then belonged to one registration and the tokens to the other.
TEST_F(AuthSessionTest, ASecondSignInWhileOneRunsJoinsItInsteadOfStartingAnother) {
    // Holds the first sign-in in its registration long enough for the second call to find it
    // running.
    service.script("/register", {std::nullopt, {}, "application/json", {}, 200ms});
    int secondBrowser = 0;
    const OpenUrl second = [&secondBrowser](QUrl) -> QCoro::Task<bool> {
        ++secondBrowser;
        co_return true;
    };
    QList<QUrl> secondUrls;
    auto first =
        session->signIn(browserOpen(), {}, [this](const QUrl& url) { authorizeUrls << url; });
    // The task starts running when signIn is called, before anything awaits it, so the flag is
    // already set here.
    EXPECT_TRUE(session->isSigningIn());
    auto joined =
        session->signIn(second, {}, [&secondUrls](const QUrl& url) { secondUrls << url; });
    runTask(std::move(first), 10s);
    runTask(std::move(joined), 10s);
    EXPECT_FALSE(session->isSigningIn());

    EXPECT_EQ(service.count("/register"), 1);
    EXPECT_EQ(service.count("/authorize"), 1);
    // The joined call's own browser and URL callback stay unused; it merely shares the first one's
    // result.
    EXPECT_EQ(secondBrowser, 0);
    EXPECT_TRUE(secondUrls.isEmpty());
    ASSERT_EQ(service.clientIds().size(), 1);
    EXPECT_EQ(runTask(tokens.clientId()), service.clientIds().value(0));
    // The stored refresh token belongs to the stored client, so a refresh goes through.
    EXPECT_FALSE(runTask(session->forceRefresh()).isEmpty());

    // Once it has ended, a sign-in runs on its own again.
    runTask(session->signOut());
    ASSERT_EQ(signIn(browserOpen()), nullptr);
    EXPECT_EQ(service.count("/authorize"), 2);
}

TEST_F(AuthSessionTest, AJoinedSignInEndsAloneWhenItsOwnCancelCompletes) {
    service.script("/register", {std::nullopt, {}, "application/json", {}, 300ms});
    auto first = session->signIn(browserOpen(), {}, [](const QUrl&) {});
    CancelSignal cancel;
    QTimer::singleShot(50ms, [cancel]() mutable { cancel.complete(); });
    // Joins the sign-in still held at registration. After 50 ms its own signal completes, and this
    // call ends by itself.
    const auto failure = signIn(browserOpen(), cancel);
    EXPECT_THROW(std::rethrow_exception(failure), SignInCancelled);
    // The first sign-in does not share that signal and must carry on to a stored session.
    EXPECT_TRUE(session->isSigningIn());
    runTask(std::move(first), 10s);
    EXPECT_TRUE(runTask(session->hasSession()));
}

TEST_F(AuthSessionTest, CancelWhileTheTokensAreWrittenLeavesNone) {
    CancelSignal cancel;
    // Cancels just as the access token is about to be written, the latest awkward moment. Token
    // items already saved must be taken back, while the client id, stored earlier and still valid,
    // stays.
    store.beforeOperation = [cancel](const QString& line) mutable {
        if (line == u"write "_s + kAccessKey) cancel.complete();
    };
    EXPECT_THROW(std::rethrow_exception(signIn(browserOpen(), cancel)), SignInCancelled);
    EXPECT_FALSE(store.items.contains(kAccessKey));
    EXPECT_FALSE(store.items.contains(kRefreshKey));
    EXPECT_FALSE(store.items.contains(kExpiresKey));
    EXPECT_TRUE(store.items.contains(kClientKey));
}

TEST_F(AuthSessionTest, AccessTokenRefreshesOnlyWithinAMinuteOfExpiry) {
    EXPECT_THROW(runTask(session->accessToken()), SignInRequired);
    const auto issued = service.issueTokens(u"user-1"_s);
    // Put straight into the store, because a refresh needs the client id the tokens were issued
    // to.
    store.items.insert(kClientKey, issued.clientId);

    // 61 s left is more than a minute, so the stored token is returned and no request is made.
    // With 59 s left, below, it is replaced.
    storeTokens(issued.accessToken, issued.refreshToken, clock.now() + 61s);
    EXPECT_EQ(runTask(session->accessToken()), issued.accessToken);
    EXPECT_EQ(service.count("/token"), 0);

    storeTokens(issued.accessToken, issued.refreshToken, clock.now() + 59s);
    const auto fresh = runTask(session->accessToken());
    EXPECT_NE(fresh, issued.accessToken);
    EXPECT_EQ(service.count("/token"), 1);
    const auto stored = runTask(tokens.tokens());
    EXPECT_EQ(stored->accessToken, fresh);
    EXPECT_EQ(stored->expiresAt, clock.now() + 3600s);
    // The new token is good for 3600 s, so this second call must not refresh again.
    EXPECT_EQ(runTask(session->accessToken()), fresh);
    EXPECT_EQ(service.count("/token"), 1);
}

TEST_F(AuthSessionTest, OverlappingCallersShareOneRefresh) {
    const auto issued = service.issueTokens(u"user-1"_s);
    store.items.insert(kClientKey, issued.clientId);
    storeTokens(issued.accessToken, issued.refreshToken, clock.now() - 1s);
    // Keeps the refresh under way while the other two callers arrive.
    service.script("/token", {std::nullopt, {}, "application/json", {}, 100ms});

    auto first = session->accessToken();
    auto second = session->accessToken();
    // Even a forced refresh joins the one in progress. With refresh tokens that change on use, a
    // second request could present one that is already spent.
    auto third = session->forceRefresh();
    const auto a = runTask(std::move(first));
    const auto b = runTask(std::move(second));
    const auto c = runTask(std::move(third));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(service.count("/token"), 1);
    // A caller after it completed starts a new one.
    EXPECT_NE(runTask(session->forceRefresh()), a);
    EXPECT_EQ(service.count("/token"), 2);
}

// A refused refresh ends the session and deletes the tokens, whereas a server fault or a timeout
// leaves them for another try. Only invalid_client also costs the client id. A bare 401 without
// JSON counts as a refusal.
TEST_F(AuthSessionTest, RefreshOutcomes) {
    const struct {
        const char* name;
        Scripted script;
        bool sessionEnded; // SignInRequired and tokens deleted
        bool clientIdKept;
    } cases[] = {
        {"invalid_grant",
         {400, R"({"error":"invalid_grant"})", "application/json", {}},
         true,
         true},
        {"invalid_client",
         {400, R"({"error":"invalid_client"})", "application/json", {}},
         true,
         false},
        {"401", {401, "", "text/plain", {}}, true, true},
        {"503",
         {503, R"({"error":"temporarily_unavailable"})", "application/json", {}},
         false,
         true},
        {"time limit", {std::nullopt, {}, "application/json", {}, 3s}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto issued = service.issueTokens(u"user-1"_s);
        store.items = {{kClientKey, issued.clientId}};
        // Expiring right now, well inside the minute, so accessToken has to refresh and meets the
        // script.
        storeTokens(issued.accessToken, issued.refreshToken, clock.now());
        service.clearScripts();
        service.script("/token", c.script);
        std::exception_ptr failure;
        try {
            runTask(session->accessToken(), 10s);
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_NE(failure, nullptr);
        if (c.sessionEnded) {
            try {
                std::rethrow_exception(failure);
            } catch (const SignInRequired& e) {
                EXPECT_EQ(e.message(), u"Your Quorvel sign-in expired. Sign in again."_s);
            } catch (...) {
                ADD_FAILURE() << messageAndWhatOf(failure).toStdString();
            }
            EXPECT_FALSE(runTask(session->hasSession()));
        } else {
            EXPECT_TRUE(runTask(session->hasSession()));
            // The old refresh token must survive a passing failure, or the user would have to sign
            // in again for nothing.
            EXPECT_EQ(runTask(tokens.tokens())->refreshToken, issued.refreshToken);
        }
        EXPECT_EQ(store.items.contains(kClientKey), c.clientIdKept);
        // Neither token shows in the error.
        for (const auto& secret : {issued.accessToken, issued.refreshToken})
            EXPECT_FALSE(messageAndWhatOf(failure).contains(secret));
    }
}

TEST_F(AuthSessionTest, ARefreshWithoutANewRefreshTokenKeepsTheOldOne) {
    const auto issued = service.issueTokens(u"user-1"_s);
    store.items.insert(kClientKey, issued.clientId);
    storeTokens(issued.accessToken, issued.refreshToken, clock.now());
    // OAuth lets a refresh answer leave out a new refresh token. The old one then stays in use and
    // must not be overwritten with nothing.
    service.setRefreshOmitsNewToken(true);
    runTask(session->forceRefresh());
    EXPECT_EQ(runTask(tokens.tokens())->refreshToken, issued.refreshToken);
}

TEST_F(AuthSessionTest, RefreshImpossibleWithoutRefreshTokenOrClientId) {
    // Two separate gaps: first a client id without a refresh token, then a refresh token without a
    // client id. Either way there is nothing to send.
    storeTokens(u"opaque-token"_s, std::nullopt, clock.now());
    store.items.insert(kClientKey, u"c"_s);
    EXPECT_THROW(runTask(session->forceRefresh()), SignInRequired);
    storeTokens(u"opaque-token"_s, u"r"_s, clock.now());
    store.items.remove(kClientKey);
    try {
        runTask(session->forceRefresh());
        ADD_FAILURE() << "no error";
    } catch (const SignInRequired& e) {
        EXPECT_EQ(e.message(), u"Sign in to Quorvel"_s);
    }
    // Unlike a refusal by the server, this leaves the stored tokens alone, and no request goes
    // out.
    EXPECT_TRUE(store.items.contains(kAccessKey));
    EXPECT_EQ(service.count("/token"), 0);
    // An opaque token has no user id but is still a session.
    EXPECT_FALSE(runTask(session->userId()).has_value());
    EXPECT_TRUE(runTask(session->hasSession()));
}

// The controller ends a session by closing its connection and dropping it. Callers that wait
// on the refresh then fail cleanly, and the late answer stores nothing.
TEST_F(AuthSessionTest, ClosingTheSessionMidRefreshFailsItsCallersCleanly) {
    const auto issued = service.issueTokens(u"user-1"_s);
    store.items.insert(kClientKey, issued.clientId);
    storeTokens(issued.accessToken, issued.refreshToken, clock.now());
    service.script("/token", {std::nullopt, {}, "application/json", {}, 200ms});

    auto waiting = session->accessToken();
    auto sharing = session->forceRefresh();
    // Needs to be shorter than the 200 ms delay, so that the request is on its way but unanswered
    // when the connection closes.
    settle(50ms); // the refresh request is out
    http->close();
    session->close();
    // The two waiting tasks now outlive the test's references to the session and its OAuth client.
    // They must still finish with an error and not hang or touch something already destroyed.
    session.reset();
    oauth.reset();
    EXPECT_THROW(runTask(std::move(waiting)), NetworkError);
    EXPECT_THROW(runTask(std::move(sharing)), NetworkError);
    // The old access token is still there: neither the failure nor the late answer has changed the
    // store.
    EXPECT_EQ(runTask(tokens.tokens())->accessToken, issued.accessToken);
}

// The answer arrived and is being written when the session is closed: the callers still fail
// with NetworkError rather than act for a session that is over.
TEST_F(AuthSessionTest, ClosingTheSessionWhileTheRefreshIsSavedFailsItsCallers) {
    const auto issued = service.issueTokens(u"user-1"_s);
    store.items.insert(kClientKey, issued.clientId);
    storeTokens(issued.accessToken, issued.refreshToken, clock.now());
    // Writes take 100 ms each and other operations no time, which opens a gap in the middle of
    // saving for the close to fall into.
    store.delayOf = [](const QString& line) { return line.startsWith(u"write") ? 100ms : 0ms; };
    store.beforeOperation = [this](const QString& line) {
        // The zero timer puts off closing until control is back in the event loop, after the write
        // has begun, instead of closing from inside the store's own call.
        if (line == u"write "_s + kAccessKey)
            QTimer::singleShot(0, [this] {
                http->close();
                session->close();
            });
    };
    auto waiting = session->accessToken();
    auto sharing = session->forceRefresh();
    EXPECT_THROW(runTask(std::move(waiting)), NetworkError);
    EXPECT_THROW(runTask(std::move(sharing)), NetworkError);
    // The session object still exists here, but once closed it refuses new calls, even if a valid
    // token is in the store.
    EXPECT_THROW(runTask(session->accessToken()), NetworkError);
}

TEST_F(AuthSessionTest, ClosingTheSessionMidSignInEndsItAndClosesTheListener) {
    quint16 port = 0;
    const OpenUrl idle = [&port](QUrl url) -> QCoro::Task<bool> {
        // The port is noted from the URL because this sign-in passes an empty URL callback, so
        // authorizeUrls stays empty and redirectPort cannot be used.
        port = quint16(
            QUrl(QUrlQuery(url).queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded)).port());
        co_return true;
    };
    auto signingIn = session->signIn(idle, {}, {});
    // Waits until the browser step has been reached; by then the listener is up and the sign-in is
    // waiting for its redirect.
    while (port == 0)
        settle(10ms);
    http->close();
    session->close();
    session.reset();
    // No redirect is needed: the sign-in ends at once, its listener closed.
    EXPECT_THROW(runTask(std::move(signingIn), 2s), NetworkError);
    EXPECT_FALSE(store.items.contains(kAccessKey));
    // Closing the session must also free the port, although the redirect it was opened for never
    // came.
    EXPECT_EQ(runTask(rawExchange(port, "GET /callback?code=x HTTP/1.1\r\n\r\n")), QByteArray());
}
