/*
 * Drives the sign-in callback server over real sockets: raw request bytes go in, and the tests
 * compare the answer bytes and the outcome that wait() reports. One server accepts one callback,
 * from the browser or through deliver(), and keeps it, so a wait started later still gets it.
 * Timeouts, refused requests and wrong paths leave the server open for a good callback, while
 * close() ends both connections and waits. The last test checks the request head parser alone,
 * without a socket.
 */
#include "api/errors.h"
#include "auth/loopback_server.h"
#include "raw_http.h"
#include "support/run_task.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using quorvel::test::getRequest;
using quorvel::test::rawExchange;
using quorvel::test::runTask;

namespace {

// The page as its nine pieces, written out independently of the code.
QByteArray expectedPage(bool success) {
    QByteArray p;
    p += "<!doctype html><html><head><meta charset=\"utf-8\">\n<title>";
    p += "Quorvel Connect";
    p += "</title></head>\n<body style=\"font-family:-apple-system,sans-serif;text-align:center;"
         "padding-top:80px;color:#111827\">\n<h2>";
    // The three escaped bytes are one UTF-8 dash, so the page is longer in bytes than in
    // characters.
    p += success
             ? "You're signed in \xE2\x80\x94 you can close this tab and return to Quorvel Connect"
             : "Sign-in did not finish";
    p += "</h2>\n";
    // An omitted piece is an empty string, but the newline after it stays, so both variants have
    // the same line structure.
    p += success ? "" : "<p style=\"color:#6B7280\">Return to Quorvel Connect and try again.</p>";
    p += "\n";
    p += success ? "<script>setTimeout(function(){window.close();},300);</script>" : "";
    p += "\n</body></html>";
    return p;
}

// A dropped connection gives an empty response and so an empty status line, which is how the
// hostile cases recognize a drop.
QByteArray statusLine(const QByteArray& response) {
    return response.left(response.indexOf("\r\n"));
}

// Needs a response that contains the blank line: without one, indexOf gives -1 and the result
// would start at byte 3.
QByteArray bodyOf(const QByteArray& response) {
    return response.mid(response.indexOf("\r\n\r\n") + 4);
}

// Whether wait() has an outcome after the event loop ran for a moment.
bool waitIsDone(LoopbackServer& server) {
    // The short limit belongs to the wait itself, and the 2 s bound is only a backstop. An
    // exception other than TimeoutError passes through and fails the calling test.
    auto task = server.wait(50ms);
    try {
        runTask(std::move(task), 2s);
        return true;
    } catch (const TimeoutError&) {
        return false;
    }
}

} // namespace

TEST(LoopbackServer, ListensOnIpv4LoopbackOnlyAtTheAssignedPort) {
    auto first = LoopbackServer::start();
    auto second = LoopbackServer::start();
    ASSERT_NE(first->port(), 0);
    EXPECT_NE(first->port(), second->port());
    EXPECT_EQ(first->redirectUri(),
              QStringLiteral("http://127.0.0.1:%1/callback").arg(first->port()));
    // This answer shows that the server is up, so the empty answers below mean those addresses are
    // not served.
    EXPECT_EQ(statusLine(runTask(rawExchange(first->port(), getRequest("/x")))),
              "HTTP/1.1 404 Not Found");
    // Other loopback addresses are not served.
    EXPECT_EQ(runTask(rawExchange(first->port(), getRequest("/x"),
                                  QHostAddress(QStringLiteral("127.0.0.2")))),
              QByteArray());
    EXPECT_EQ(runTask(rawExchange(first->port(), getRequest("/x"),
                                  QHostAddress(QHostAddress::LocalHostIPv6))),
              QByteArray());
}

TEST(LoopbackServer, AnswersTheCallbackWithThePageThenCompletesTheWait) {
    // The success page needs a code and no error: the case with both gets the failure page, yet
    // its result keeps both values. An empty query also counts as a callback, with an empty
    // result. When error_description is repeated, the last value wins.
    const struct {
        const char* query;
        bool success;
        CallbackResult result;
    } cases[] = {
        {"?code=abc&state=xyz", true, {u"abc"_s, u"xyz"_s, {}, {}}},
        {"?error=access_denied&state=s", false, {{}, u"s"_s, u"access_denied"_s, {}}},
        {"?code=abc&error=access_denied", false, {u"abc"_s, {}, u"access_denied"_s, {}}},
        {"", false, {}},
        {"?error=server_error&error_description=Try%20again+later%E2%80%A6&error_description=last",
         false,
         {{}, {}, u"server_error"_s, u"last"_s}},
        {"?error_description=Caf%C3%A9+%26+co&state=a%2Bb",
         false,
         {{}, u"a+b"_s, {}, QString::fromUtf8("Café & co")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto server = LoopbackServer::start();
        // A QCoro task starts running when it is created, so this wait is already pending when the
        // request arrives.
        auto wait = server->wait(5s);
        const auto answer =
            runTask(rawExchange(server->port(), getRequest(QByteArray("/callback") + c.query)));
        const QByteArray page = expectedPage(c.success);
        // The whole response is compared, so header order matters. Content-Length counts bytes,
        // not characters.
        EXPECT_EQ(answer,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      QByteArray::number(page.size()) +
                      "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + page);
        EXPECT_EQ(runTask(std::move(wait)), c.result);
    }
}

TEST(LoopbackServer, OtherPathsAndASecondCallbackGet404AndLeaveTheResult) {
    auto server = LoopbackServer::start();
    // The path must match exactly, including case and the missing trailing slash, and a code in
    // the query does not make up for a wrong path.
    for (const QByteArray target : {"/favicon.ico", "/callback/", "/Callback?code=x", "/?code=x"}) {
        const auto answer = runTask(rawExchange(server->port(), getRequest(target)));
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found") << target.constData();
        EXPECT_EQ(bodyOf(answer), QByteArray());
    }
    EXPECT_FALSE(waitIsDone(*server));
    // Any method is accepted.
    runTask(rawExchange(server->port(), "POST /callback?code=first&state=s HTTP/1.1\r\n\r\n"));
    // A second callback is answered like an unknown path, so the page never claims success for a
    // code that was not taken.
    const auto again =
        runTask(rawExchange(server->port(), getRequest("/callback?code=second&state=s")));
    EXPECT_EQ(statusLine(again), "HTTP/1.1 404 Not Found");
    // This wait starts after both requests, so it can only return a stored result.
    EXPECT_EQ(runTask(server->wait(1s)).code, QStringLiteral("first"));
}

TEST(LoopbackServer, TwoCallbacksTogetherGiveOneAcceptedAndOne404) {
    auto server = LoopbackServer::start();
    // Both exchanges are started before either is run to its end, so the two requests overlap.
    auto a = rawExchange(server->port(), getRequest("/callback?code=a"));
    auto b = rawExchange(server->port(), getRequest("/callback?code=b"));
    const QByteArray answers[] = {runTask(std::move(a)), runTask(std::move(b))};
    int ok = 0, notFound = 0;
    for (const auto& answer : answers) {
        // Each comparison adds 0 or 1. The order of the answers is not fixed, so the test counts
        // them instead of checking positions.
        ok += statusLine(answer) == "HTTP/1.1 200 OK";
        notFound += statusLine(answer) == "HTTP/1.1 404 Not Found";
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(notFound, 1);
    const auto code = runTask(server->wait(1s)).code;
    // Either request may win, but the result must be one of the two codes whole.
    EXPECT_TRUE(code == u"a" || code == u"b");
}

// A pasted address and the browser's request are one race: the first is the answer.
TEST(LoopbackServer, ADeliveredCallbackAndARequestCountOnceWhicheverComesFirst) {
    CallbackResult pasted;
    pasted.code = u"pasted"_s;
    pasted.state = u"s"_s;

    auto server = LoopbackServer::start();
    EXPECT_FALSE(server->hasAccepted());
    // deliver() returns true only when its result becomes the outcome. The caller can tell from
    // this whether the pasted address was used.
    EXPECT_TRUE(server->deliver(pasted));
    EXPECT_TRUE(server->hasAccepted());
    EXPECT_EQ(statusLine(runTask(rawExchange(server->port(), getRequest("/callback?code=b")))),
              "HTTP/1.1 404 Not Found");
    // Even an identical result is refused the second time: what counts is that an outcome exists,
    // not whether it differs.
    EXPECT_FALSE(server->deliver(pasted));
    EXPECT_EQ(runTask(server->wait(1s)), pasted);

    auto requestFirst = LoopbackServer::start();
    runTask(rawExchange(requestFirst->port(), getRequest("/callback?code=browser&state=s")));
    EXPECT_FALSE(requestFirst->deliver(pasted));
    EXPECT_EQ(runTask(requestFirst->wait(1s)).code, u"browser"_s);

    // A closed server has no outcome yet, but it still refuses one.
    auto closed = LoopbackServer::start();
    closed->close();
    EXPECT_FALSE(closed->deliver(pasted));
}

TEST(LoopbackServer, WaitFailsWithATimeLimitErrorWhenNoCallbackComes) {
    auto server = LoopbackServer::start();
    // The timeout ends only this wait. The server keeps listening, as the request below shows.
    EXPECT_THROW(runTask(server->wait(100ms)), TimeoutError);
    // The limit runs from the wait, and a later callback is still accepted.
    runTask(rawExchange(server->port(), getRequest("/callback?code=late")));
    EXPECT_EQ(runTask(server->wait(1s)).code, QStringLiteral("late"));
}

// The user's time in the browser is not cut short: a coarse timer ended a 4 s wait at 3.8 s.
// Waits ending at different fractions of a second, so that rounding toward a round time shows.
TEST(LoopbackServer, WaitNeverEndsBeforeItsLimit) {
    const std::chrono::milliseconds limits[] = {1030ms, 1270ms, 1490ms, 1730ms, 2110ms};
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<LoopbackServer>> servers;
    // The vector gets its full size here and is not resized later, because each coroutine holds a
    // reference to its element. The -1 marks a wait that did not end with a timeout.
    std::vector<qint64> endedAt(std::size(limits), -1);
    std::vector<QCoro::Task<>> waits;
    for (size_t i = 0; i < std::size(limits); ++i) {
        servers.push_back(LoopbackServer::start());
        // Everything is passed as a parameter, not captured: the lambda is a temporary that is
        // gone while its coroutine is still suspended, so captures would dangle. The task is taken
        // by value, so the coroutine owns it.
        waits.push_back([](QCoro::Task<CallbackResult> wait, const QElapsedTimer& clock,
                           qint64& endedAt) -> QCoro::Task<> {
            try {
                co_await std::move(wait);
            } catch (const TimeoutError&) {
                endedAt = clock.nsecsElapsed();
            }
        }(servers.back()->wait(limits[i]), clock, endedAt[i]));
    }
    // The waits run side by side, so the loop takes about as long as the longest limit, 2.11 s,
    // not the 7.63 s they add up to.
    for (auto& wait : waits)
        runTask(std::move(wait), 30s);
    for (size_t i = 0; i < std::size(limits); ++i) {
        SCOPED_TRACE(limits[i].count());
        ASSERT_GE(endedAt[i], 0) << "no time limit error";
        // Qt may round a precise timer by a millisecond.
        EXPECT_GE(endedAt[i], std::chrono::nanoseconds(limits[i] - 1ms).count());
    }
}

TEST(LoopbackServer, HostileRequestsAreDroppedAndLeaveTheServerWorking) {
    // Small limits keep the test quick: unfinished requests end after 200 ms, and a head of 4000
    // bytes is well over 1024.
    LoopbackServer::Limits limits;
    limits.requestTimeout = 200ms;
    limits.maxHeadBytes = 1024;
    auto server = LoopbackServer::start(limits);
    // The binary case gives its length of 7 because it begins with a zero byte, where a plain C
    // string would end. Its two newlines end the head, so it is judged at once and not left to
    // time out.
    const struct {
        const char* name;
        QByteArray bytes;
        QByteArray status; // empty: dropped without an answer
    } cases[] = {
        {"oversized head", "GET /callback?code=" + QByteArray(4000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"endless headers", "GET /callback?code=x HTTP/1.1\r\n" + QByteArray(3000, 'h'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"no request line", "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"binary", QByteArray("\x00\xff\x16\x03\x01\n\n", 7), "HTTP/1.1 400 Bad Request"},
        {"never finishes", "GET /callback?code=x HTTP/1.1\r\nHost: a", ""},
        {"silent", "", ""},
    };
    for (const auto& c : cases) {
        QElapsedTimer clock;
        clock.start();
        const auto answer = runTask(rawExchange(server->port(), c.bytes), 5s);
        EXPECT_EQ(statusLine(answer), c.status) << c.name;
        // The two unfinished requests must be ended by the server's 200 ms limit, well before the
        // 5 s limit of the exchange.
        EXPECT_LT(clock.elapsed(), 3000) << c.name;
    }
    // One of the unfinished requests had a full request line with a code. It must not count,
    // because its head never ended.
    EXPECT_FALSE(waitIsDone(*server));
    runTask(rawExchange(server->port(), getRequest("/callback?code=good")));
    EXPECT_EQ(runTask(server->wait(1s)).code, QStringLiteral("good"));
}

TEST(LoopbackServer, CloseDropsOpenConnectionsAtOnceAndEndsTheWait) {
    auto server = LoopbackServer::start();
    const auto port = server->port();
    auto wait = server->wait(5s);
    // The blank line is left out on purpose: the server has to keep this connection open and wait
    // for the rest.
    auto pending = rawExchange(port, "GET /callback?code=x HTTP/1.1\r\n");
    // Let the connection be accepted before closing.
    EXPECT_THROW(runTask(server->wait(100ms)), TimeoutError);
    server->close();
    EXPECT_EQ(runTask(std::move(pending), 2s), QByteArray());
    // Closing has its own error type, so a caller can tell it from a user who took too long.
    EXPECT_THROW(runTask(std::move(wait), 2s), LoopbackClosedError);
    EXPECT_EQ(runTask(rawExchange(port, getRequest("/callback?code=y")), 2s), QByteArray());
    // Closing again must do no harm.
    server->close();
}

TEST(LoopbackServer, RequestHeadParsing) {
    using Kind = RequestHead::Kind;
    // A head may end with bare newlines as well as with CRLF pairs. The target must be one
    // non-empty word, so a space inside it makes the head malformed, and it is reported only for a
    // complete head.
    const struct {
        QByteArray received;
        Kind kind;
        QByteArray target;
    } cases[] = {
        {"GET /callback?code=a HTTP/1.1\r\nHost: x\r\n\r\n", Kind::complete, "/callback?code=a"},
        {"GET /callback HTTP/1.0\n\n", Kind::complete, "/callback"},
        {"GET /callback HTTP/1.1\r\nHost: x\r\n", Kind::incomplete, {}},
        {"", Kind::incomplete, {}},
        {"GET /a b HTTP/1.1\r\n\r\n", Kind::malformed, {}},
        {"GET  HTTP/1.1\r\n\r\n", Kind::malformed, {}},
        {"GET /callback FTP/1\r\n\r\n", Kind::malformed, {}},
        {"GET /" + QByteArray(2000, 'x') + " HTTP/1.1\r\n\r\n", Kind::tooLarge, {}},
        // The limit counts the whole head, not only what arrived complete.
        {"GET / HTTP/1.1\r\n" + QByteArray(1100, 'h'), Kind::tooLarge, {}},
    };
    for (const auto& c : cases) {
        // With this limit the last case is too large though unfinished: 16 bytes of request line
        // plus 1100 make 1116. Waiting for the end of such a head would let it grow without bound.
        const auto head = parseRequestHead(c.received, 1024);
        EXPECT_EQ(head.kind, c.kind) << c.received.left(40).constData();
        EXPECT_EQ(head.target, c.target) << c.received.left(40).constData();
    }
}
