/*
 * Runs a ControlServer on a Unix socket in a temporary folder and talks to it as a client would,
 * one message per line. The fixture registers commands that speak, throw or ask; converse() sends
 * request lines, collects the decoded replies until the connection closes, and answers questions
 * on the way. Client and server share one thread, so the server gets on with its work only while
 * the client waits in the event loop. The remaining tests cover raise requests and the check of
 * which user is at the other end.
 */
#include "common/error.h"
#include "control_server.h"
#include "support/run_task.h"
#include "support/unprivileged.h"

#include <QFile>
#include <QJsonArray>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// A server on a socket of its own, with commands that show what the channel carries.
class ControlServerTest : public ::testing::Test {
protected:
    // A failed assertion here keeps googletest from running the test body, so tests can count on a
    // listening server.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("control.socket"));
        server.add(QStringLiteral("echo"), [this](ControlConversation& talk) -> QCoro::Task<int> {
            // Counted before anything else, so a test can tell a command that ran and failed from
            // a request that never reached one.
            ++ran;
            talk.say(talk.arguments().join(u' '));
            talk.error(QStringLiteral("to stderr"));
            co_return 7;
        });
        server.add(QStringLiteral("throws"), [this](ControlConversation&) -> QCoro::Task<int> {
            ++ran;
            throw Error(QStringLiteral("the keyring is locked"));
            // Never reached, but a co_return makes the lambda a coroutine. The exception is then
            // stored in the task and comes out where the task is awaited, not at the call.
            co_return 0;
        });
        // The captured pointer lives in the lambda object, not in the coroutine frame. The lambda
        // must therefore still exist when the coroutine resumes after the question and writes to
        // asked.
        server.add(QStringLiteral("asks"), [this](ControlConversation& talk) -> QCoro::Task<int> {
            ++ran;
            const std::optional<QString> typed = co_await talk.ask(QStringLiteral("Address?"), 5s);
            asked = typed;
            talk.say(typed ? QStringLiteral("got ") + *typed : QStringLiteral("nothing"));
            co_return typed ? 0 : 1;
        });
        ASSERT_TRUE(server.listen(path));
    }

    // Sends `lines` and reads every message until the server closes.
    QList<QJsonObject> converse(const QList<QByteArray>& lines,
                                std::optional<QString> answer = std::nullopt) {
        // The blocking connect works although the server shares this thread, because the system
        // completes connections to a listening socket before they are accepted.
        QLocalSocket socket;
        socket.connectToServer(path);
        EXPECT_TRUE(socket.waitForConnected(2000));
        for (const QByteArray& line : lines)
            socket.write(line);
        QList<QJsonObject> messages;
        // After the server has closed, replies may still lie in the buffer, so the loop goes on
        // until they are read as well.
        while (socket.state() == QLocalSocket::ConnectedState || socket.bytesAvailable() > 0) {
            if (!socket.canReadLine()) {
                // qWaitFor runs the event loop, which is what lets the server read the request and
                // reply. After ten seconds of silence the messages so far are returned.
                if (!QTest::qWaitFor(
                        [&] {
                            return socket.canReadLine() ||
                                   socket.state() != QLocalSocket::ConnectedState;
                        },
                        10000))
                    break;
                // The connection closed without a further complete line, so an unfinished rest is
                // dropped.
                if (!socket.canReadLine()) break;
            }
            const auto message = control::decode(socket.readLine());
            if (!message) continue;
            messages << *message;
            if (message->contains(QStringLiteral("ask"))) {
                // Without an answer the client hangs up at the question, which is how a test plays
                // a user who leaves.
                if (!answer) {
                    socket.disconnectFromServer();
                    break;
                }
                socket.write(control::encode({{QStringLiteral("answer"), *answer}}));
            }
        }
        return messages;
    }

    static QByteArray request(const QString& command, const QJsonObject& more = {}) {
        QJsonObject object = more;
        // Inserted last, so it replaces a "command" that `more` might contain.
        object.insert(QStringLiteral("command"), command);
        return control::encode(object);
    }

    QTemporaryDir dir;
    QString path;
    ControlServer server;
    int ran = 0;
    std::optional<QString> asked;
};

QJsonObject exitWith(int code) {
    return {{QStringLiteral("exit"), code}};
}

TEST_F(ControlServerTest, ACommandsLinesAndExitCodeReachTheClientInOrder) {
    const auto messages = converse({request(
        QStringLiteral("echo"), {{QStringLiteral("arguments"),
                                  QJsonArray{QStringLiteral("hi"), QStringLiteral("there")}}})});
    const QList<QJsonObject> expected{{{QStringLiteral("say"), QStringLiteral("hi there")}},
                                      {{QStringLiteral("error"), QStringLiteral("to stderr")}},
                                      exitWith(7)};
    EXPECT_EQ(messages, expected);
}

TEST_F(ControlServerTest, WhatTheServerRefusesEndsWithItsExitCode) {
    struct Case {
        const char* name;
        QByteArray line;
        // The complete list of replies. An empty one means that the connection closes without even
        // an exit code.
        QList<QJsonObject> expected;
    };
    const Case cases[] = {
        {"unknown command",
         request(QStringLiteral("print-all")),
         {{{QStringLiteral("error"), QStringLiteral("Unknown command \"print-all\"")}},
          exitWith(control::usage)}},
        {"a command that throws",
         request(QStringLiteral("throws")),
         {{{QStringLiteral("error"), QStringLiteral("the keyring is locked")}},
          exitWith(control::failed)}},
        // Nothing runs for what is not a request: the connection just closes.
        {"not JSON", "status please\n", {}},
        {"JSON but not an object", "[\"status\"]\n", {}},
        {"a line over the limit", QByteArray(control::maxLineLength + 10, 'x') + '\n', {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(converse({c.line}), c.expected);
    }
    EXPECT_EQ(ran, 1); // only "throws" ran
}

TEST_F(ControlServerTest, ACommandAsksTheUserAndGetsWhatTheyTyped) {
    const auto messages = converse({request(QStringLiteral("asks"))}, QStringLiteral("http://x/"));
    // The indexes below need all three messages, so a shorter list has to end the test.
    ASSERT_EQ(messages.size(), 3);
    EXPECT_EQ(messages[0], (QJsonObject{{QStringLiteral("ask"), QStringLiteral("Address?")}}));
    EXPECT_EQ(messages[1], (QJsonObject{{QStringLiteral("say"), QStringLiteral("got http://x/")}}));
    EXPECT_EQ(messages[2], exitWith(0));
    EXPECT_EQ(asked, QStringLiteral("http://x/"));
}

TEST_F(ControlServerTest, AClientThatLeavesInsteadOfAnsweringGivesNoAnswer) {
    // No answer is given, so converse() disconnects as soon as "Address?" arrives.
    converse({request(QStringLiteral("asks"))});
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran == 1 && !asked.has_value(); }, 10000));
    // The server goes on serving.
    EXPECT_EQ(converse({request(QStringLiteral("echo"))}).last(), exitWith(7));
}

TEST_F(ControlServerTest, TheBareRaiseLineOfEarlierVersionsStillRaises) {
    QSignalSpy raised(&server, &ControlServer::raiseRequested);
    // The line is not JSON, yet it has to raise, unlike the other lines that are not requests.
    converse({QByteArrayLiteral("raise\n")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return raised.size() == 1; }, 5000));
    EXPECT_EQ(converse({request(QStringLiteral("raise"))}), QList<QJsonObject>{exitWith(0)});
    // Needs no waiting: the signal has to be out by the time the client has its exit code.
    EXPECT_EQ(raised.size(), 2);
}

TEST_F(ControlServerTest, AProcessOfAnotherUserIsHungUpOnEvenWhenItReachesTheSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // As if the socket's own permissions had been lost: only the peer check is left.
    ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
    // Opens folder and socket to everyone, so the other user's connect succeeds and a refusal must
    // come from the server itself.
    ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), 0666), 0);
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    // Path and request are built before the fork, so the child has no need to allocate memory.
    const QByteArray socketPath = path.toLocal8Bit();
    const QByteArray line = request(QStringLiteral("echo"));
    const pid_t child = ::fork();
    if (child == 0) {
        // Plain system calls only, in the child of a threaded process.
        char received = 0;
        // The group goes first, because after giving up root the process may no longer change it.
        if (::setgid(test::unprivilegedId) == 0 && ::setuid(test::unprivilegedId) == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ::strncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                received = 'c'; // connected
                if (::write(fd, line.constData(), line.size()) == line.size()) {
                    char byte;
                    // A read that gives nothing means the server hung up, and 'c' stays. Even one
                    // byte of reply turns it into 'r'.
                    if (::read(fd, &byte, 1) > 0) received = 'r'; // got an answer
                }
            }
        }
        // Reports one byte: zero when switching user or connecting failed, 'c' for connected
        // without a reply, 'r' for a reply. A zero also fails the test, so a child that never got
        // through cannot pass for one that was refused.
        [[maybe_unused]] const auto written = ::write(result[1], &received, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    char received = 0;
    // The server answers on this loop, so the child's outcome is read once it has ended.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return ::waitpid(child, nullptr, WNOHANG) == child; }, 10000));
    // The parent has closed its own writing end, so if the child died without reporting, this
    // returns 0 instead of waiting forever.
    EXPECT_EQ(::read(result[0], &received, 1), 1);
    ::close(result[0]);
    EXPECT_EQ(received, 'c') << "the other user's process should connect and get nothing back";
    EXPECT_EQ(ran, 0);
}

TEST(ControlProtocol, APeerOfThisUserPassesTheCheck) {
    int pair[2];
    // Both ends of the pair belong to this process, so the peer's user is its own.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(control::peerIsThisUser(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    // A peer that cannot be identified counts as a stranger.
    EXPECT_FALSE(control::peerIsThisUser(-1));
}

} // namespace
