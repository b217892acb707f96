/*
 * Makes method calls over a MessageTransport: invoke sends a method name with optional arguments,
 * and the handler on the other end returns a coroutine that yields a MethodReply. The caller's
 * task then ends with an optional string, or throws: PlatformError for an error reply,
 * MissingPluginError when nobody implements the call, MalformedDataError for a reply that cannot
 * be read. Handlers that wait on a Gate let the tests choose the order in which calls finish.
 */
#include "common/error.h"
#include "engine/engine_errors.h"
#include "engine/method_channel.h"
#include "support/run_task.h"

#include <QTest>

#include <gtest/gtest.h>

#include <coroutine>
#include <map>
#include <variant>
#include <vector>

using namespace quorvel;
using namespace quorvel::test;

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Holds coroutines until opened.
class Gate {
public:
    // An opened gate stays open, so later waiters pass without suspending.
    bool await_ready() const noexcept { return _open; }
    void await_suspend(std::coroutine_handle<> waiter) { _waiters.push_back(waiter); }
    void await_resume() const noexcept {}
    void open() {
        // Set before resuming, because a resumed coroutine runs inside the loop below and may
        // await the gate again; it then goes straight through. The list is emptied up front, so no
        // handle is resumed twice.
        _open = true;
        for (auto waiter : std::exchange(_waiters, {}))
            waiter.resume();
    }
    bool isWaiting() const { return !_waiters.empty(); }

private:
    bool _open = false;
    // Handles do not own their coroutines. One that is destroyed while it waits would leave a
    // dangling handle for open() to resume.
    std::vector<std::coroutine_handle<>> _waiters;
};

// QCoro tasks start at once, so this one has finished by the time it is returned.
QCoro::Task<MethodReply> ready(MethodReply reply) {
    co_return reply;
}

// The reply is taken by value because the coroutine's frame outlives the call expression. The gate
// is held by reference and must outlive the task.
QCoro::Task<MethodReply> answerWhenOpen(Gate& gate, MethodReply reply) {
    co_await gate;
    co_return reply;
}

class MethodChannelTest : public ::testing::Test {
protected:
    MessageTransport transport;
    const QString name = QStringLiteral("test/channel");
    // Calls meet their handler because both channels use the same name. Both initialisers read
    // transport and name, so those must be declared first.
    MethodChannel library{name, transport.libraryEnd()};
    MethodChannel host{name, transport.hostEnd()};
};

} // namespace

TEST_F(MethodChannelTest, TheHandlerGetsTheCallAndItsReplyValueComesBack) {
    std::vector<MethodCall> received;
    host.setHandler([&](MethodCall call) {
        received.push_back(call);
        return ready(MethodReply::success(call.method == u"status" ? std::optional(text("enabled"))
                                                                   : std::nullopt));
    });
    const ArgumentMap argument{{text("title"), text("T")}, {text("silent"), true}};

    EXPECT_EQ(runTask(library.invoke(text("status"))), text("enabled"));
    EXPECT_EQ(runTask(library.invoke(text("notify"), argument)), std::nullopt);
    // A call made without arguments arrives with nullopt in their place, not with an empty map.
    EXPECT_EQ(received, (std::vector<MethodCall>{{text("status"), std::nullopt},
                                                 {text("notify"), argument}}));
}

TEST_F(MethodChannelTest, EachKindOfReplyEndsTheCallAsItShould) {
    using Outcome =
        std::variant<std::optional<QString>, MissingPluginError, PlatformError, MalformedDataError>;
    // Also serves as the expected value below, where code, message and details are compared one by
    // one.
    const PlatformError denied(text("denied"), text("Not allowed"), text("by policy"));
    const struct {
        const char* what;
        std::optional<MethodReply> reply; // nullopt: no handler on the host's end
        Outcome expected;
    } cases[] = {
        {"success with text", MethodReply::success(text("x")), std::optional(text("x"))},
        {"success without value", MethodReply::success(), std::optional<QString>()},
        {"not implemented", MethodReply::notImplemented(), MissingPluginError(QString())},
        {"no handler", std::nullopt, MissingPluginError(QString())},
        {"error with details",
         MethodReply::error(text("denied"), text("Not allowed"), text("by policy")), denied},
        {"error without details", MethodReply::error(text("gone"), text("")),
         PlatformError(text("gone"), text(""), std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The channel is shared by the cases, so the one without a reply must take away the
        // handler that the case before it installed.
        if (c.reply)
            host.setHandler([reply = *c.reply](MethodCall) { return ready(reply); });
        else
            host.setHandler({});
        // The type that comes out picks the branch, and each branch checks that this case expected
        // it. An error reply that came back as a plain value would fail at the first assertion.
        try {
            const auto value = runTask(library.invoke(text("m")));
            ASSERT_TRUE(std::holds_alternative<std::optional<QString>>(c.expected));
            EXPECT_EQ(value, std::get<std::optional<QString>>(c.expected));
        } catch (const MissingPluginError& e) {
            EXPECT_TRUE(std::holds_alternative<MissingPluginError>(c.expected));
            EXPECT_TRUE(e.message().contains(name)) << e.what();
        } catch (const PlatformError& e) {
            ASSERT_TRUE(std::holds_alternative<PlatformError>(c.expected));
            const auto& expected = std::get<PlatformError>(c.expected);
            EXPECT_EQ(e.code(), expected.code());
            EXPECT_EQ(e.message(), expected.message());
            EXPECT_EQ(e.details(), expected.details());
        }
    }
}

TEST_F(MethodChannelTest, AnUnreadableReplyFailsTheCall) {
    // Registered on the transport directly, beneath the method channel, so the raw byte reaches
    // the caller without being encoded as a reply.
    transport.hostEnd().setMessageHandler(name, [](QByteArray, Responder r) { r.reply("\xff"); });
    EXPECT_THROW(runTask(library.invoke(text("m"))), MalformedDataError);
}

TEST_F(MethodChannelTest, BytesThatAreNoCallAreAnsweredWithAnErrorWithoutReachingTheHandler) {
    bool handled = false;
    host.setHandler([&](MethodCall) {
        handled = true;
        return ready(MethodReply::success());
    });
    // Two layers of optional: the outer one tells whether the callback has run, the inner one
    // whether the other end answered.
    std::optional<BinaryMessenger::Reply> answer;
    transport.libraryEnd().send(name, "garbage",
                                [&](BinaryMessenger::Reply reply) { answer = reply; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
    ASSERT_TRUE(*answer);
    const auto reply = decodeReply(**answer);
    ASSERT_TRUE(reply);
    // The sender gets an encoded error and not nullopt, so it can tell a bad call from a channel
    // nobody listens on.
    EXPECT_EQ(reply->kind, MethodReply::Kind::error);
    EXPECT_EQ(reply->errorCode, text("malformedCall"));
    EXPECT_FALSE(handled);
}

TEST_F(MethodChannelTest, AHandlerThatThrowsAnswersWithAnError) {
    // With no co_return in its body this is an ordinary function, so it throws before a task
    // exists. The return type must be written out, as there is no return statement to deduce it
    // from.
    host.setHandler([](MethodCall call) -> QCoro::Task<MethodReply> {
        if (call.method == u"quorvel") throw MalformedDataError(text("bad input"));
        throw std::runtime_error("broken");
    });
    // The exception's type does not cross the channel: both cases arrive as PlatformError with the
    // same code, and the original text survives as the message.
    for (const auto& [method, message] : {std::pair{"quorvel", "bad input"}, {"std", "broken"}}) {
        try {
            runTask(library.invoke(text(method)));
            ADD_FAILURE() << method << " did not fail";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.code(), text("handlerFailed"));
            EXPECT_EQ(e.message(), text(message));
        }
    }
}

TEST_F(MethodChannelTest, OutstandingCallsEachGetTheirOwnReplyInWhateverOrderTheyEnd) {
    // The suspended coroutines hold references to these gates. A std::map leaves its elements in
    // place when operator[] adds more, so the references stay valid.
    std::map<QString, Gate> gates;
    host.setHandler([&](MethodCall call) {
        return answerWhenOpen(gates[call.method], MethodReply::success(call.method));
    });
    auto a = library.invoke(text("a"));
    auto b = library.invoke(text("b"));
    auto c = library.invoke(text("c"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gates.size() == 3; }, 5000));

    // The call sent last is finished first, while the other two must stay pending.
    gates[text("c")].open();
    EXPECT_EQ(runTask(std::move(c)), text("c"));
    EXPECT_FALSE(a.isReady());
    EXPECT_FALSE(b.isReady());
    gates[text("a")].open();
    gates[text("b")].open();
    EXPECT_EQ(runTask(std::move(b)), text("b"));
    EXPECT_EQ(runTask(std::move(a)), text("a"));
}

TEST_F(MethodChannelTest, ACallInFlightOutlivesTheChannelCopyAndTheHandlerThatTookIt) {
    Gate gate;
    host.setHandler([&gate](MethodCall) {
        return answerWhenOpen(gate, MethodReply::success(text("from the old handler")));
    });
    std::optional<MethodChannel> copy(library);
    auto call = copy->invoke(text("m"));
    // The copy is gone before the event loop has run, so the pending call cannot rely on the
    // object it was made through.
    copy.reset();
    // Waits until the old handler has taken the call and is held at the gate; replacing it sooner
    // would let the new handler answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.isWaiting(); }, 5000));

    host.setHandler([](MethodCall) { return ready(MethodReply::success(text("new"))); });
    gate.open();
    EXPECT_EQ(runTask(std::move(call)), text("from the old handler"));
    EXPECT_EQ(runTask(library.invoke(text("m"))), text("new"));
}

TEST_F(MethodChannelTest, SendDeliversTheCallAndIgnoresTheReply) {
    std::vector<MethodCall> received;
    host.setHandler([&](MethodCall call) {
        received.push_back(call);
        // An error is the harshest answer to ignore, as the same reply to invoke would throw in
        // the caller.
        return ready(MethodReply::error(text("ignored"), text("nobody reads this")));
    });
    library.send(text("sleep"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 5000));
    EXPECT_EQ(received, (std::vector<MethodCall>{{text("sleep"), std::nullopt}}));
}
