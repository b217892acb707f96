/*
 * Sends bytes on named channels between the two ends of a MessageTransport. The handler registered
 * on the far end gets the message with a Responder, and the sender's ReplyHandler later receives
 * the answer, or nullopt if nobody gave one. Messages and replies travel through the event loop,
 * so the tests send first, then spin the loop until the expected replies are in.
 */
#include "engine/binary_messenger.h"

#include <QList>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace quorvel;

namespace {

QByteArray bytes(const char* text) {
    return QByteArray(text);
}

class BinaryMessengerTest : public ::testing::Test {
protected:
    // Records each reply in order of arrival.
    BinaryMessenger::ReplyHandler record() {
        return [this](BinaryMessenger::Reply reply) { replies.push_back(std::move(reply)); };
    }
    // Waiting runs the event loop, which is what lets messages and replies through. After 5
    // seconds it gives up with false, so a lost reply fails the test instead of hanging it.
    bool waitForReplies(std::size_t count) {
        return QTest::qWaitFor([&] { return replies.size() >= count; }, 5000);
    }

    // Has to stand above the two ends, which are taken from it while the fixture is built; members
    // are initialised in order of declaration.
    MessageTransport transport;
    BinaryMessenger library = transport.libraryEnd();
    BinaryMessenger host = transport.hostEnd();
    const QString channel = QStringLiteral("test/channel");
    std::vector<BinaryMessenger::Reply> replies;
};

} // namespace

TEST_F(BinaryMessengerTest, DeliversCopiesLaterAndInOrderNeverInsideTheSendingCall) {
    QList<QByteArray> received;
    host.setMessageHandler(channel, [&](QByteArray message, Responder responder) {
        received << message;
        // Compared again right after reply(), so an answer delivered synchronously would show as a
        // changed count.
        const std::size_t before = replies.size();
        responder.reply("re:" + message);
        EXPECT_EQ(replies.size(), before) << "a reply arrived inside reply()";
    });

    QByteArray first = bytes("1");
    library.send(channel, first, record());
    // The message is already sent, so the handler must still see "1" and not "x".
    first[0] = 'x';
    library.send(channel, bytes("2"), record());
    library.send(channel, bytes("3"), record());
    EXPECT_TRUE(received.isEmpty()) << "a message arrived inside send()";

    ASSERT_TRUE(waitForReplies(3));
    EXPECT_EQ(received, (QList<QByteArray>{"1", "2", "3"}));
    EXPECT_EQ(replies,
              (std::vector<BinaryMessenger::Reply>{bytes("re:1"), bytes("re:2"), bytes("re:3")}));
}

TEST_F(BinaryMessengerTest, EachOfSeveralOutstandingCallsGetsItsOwnReply) {
    // Keeping the Responder holds a call open after the handler has returned.
    std::vector<std::pair<QByteArray, Responder>> waiting;
    host.setMessageHandler(channel, [&](QByteArray message, Responder responder) {
        waiting.emplace_back(message, responder);
    });
    QMap<QByteArray, BinaryMessenger::Reply> answers;
    for (const char* tag : {"a", "b", "c"})
        library.send(channel, bytes(tag), [&answers, tag](BinaryMessenger::Reply reply) {
            answers.insert(bytes(tag), reply);
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting.size() == 3; }, 5000));

    // Answers c, then a, then b. A transport that matched replies to calls by order would hand the
    // answer for c to a.
    for (std::size_t i : {2u, 0u, 1u})
        waiting[i].second.reply("answer to " + waiting[i].first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 3; }, 5000));
    for (const char* tag : {"a", "b", "c"})
        EXPECT_EQ(answers.value(bytes(tag)), "answer to " + bytes(tag)) << tag;
}

TEST_F(BinaryMessengerTest, WithoutAHandlerTheSenderLearnsThatNobodyListens) {
    bool ownEndCalled = false;
    host.setMessageHandler(QStringLiteral("other/channel"),
                           [](QByteArray, Responder r) { r.reply("wrong channel"); });
    // A handler on the sending end does not receive that end's own messages.
    library.setMessageHandler(channel, [&](QByteArray, Responder r) {
        ownEndCalled = true;
        r.reply("wrong end");
    });
    library.send(channel, bytes("hello"), record());

    // A handler that drops the message unanswered counts as no handler.
    host.setMessageHandler(QStringLiteral("dropping"), [](QByteArray, Responder) {});
    // The Responder goes away unused when the handler returns, and that has to end the call;
    // otherwise the sender would wait for good.
    library.send(QStringLiteral("dropping"), bytes("hello"), record());

    // A removed handler is gone.
    host.setMessageHandler(QStringLiteral("removed"),
                           [](QByteArray, Responder r) { r.reply("x"); });
    // An empty function as the handler removes the registered one.
    host.setMessageHandler(QStringLiteral("removed"), {});
    library.send(QStringLiteral("removed"), bytes("hello"), record());

    ASSERT_TRUE(waitForReplies(3));
    EXPECT_EQ(replies,
              (std::vector<BinaryMessenger::Reply>{std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(ownEndCalled);
}

TEST_F(BinaryMessengerTest, OnlyTheFirstReplyCounts) {
    host.setMessageHandler(channel, [](QByteArray, Responder responder) {
        responder.reply("first");
        responder.reply("second");
    });
    library.send(channel, bytes("hello"), record());
    library.send(channel, bytes("again"), record());
    ASSERT_TRUE(waitForReplies(2));
    // Both expected replies are in by now. Running the loop a little longer gives a stray "second"
    // the time to arrive and lengthen the list.
    QTest::qWait(10);
    EXPECT_EQ(replies, (std::vector<BinaryMessenger::Reply>{bytes("first"), bytes("first")}));
}

TEST_F(BinaryMessengerTest, AReplacedHandlerLivesUntilItHasAnswered) {
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> alive = token;
    std::optional<Responder> held;
    host.setMessageHandler(channel,
                           [token, &held](QByteArray, Responder responder) { held = responder; });
    // From here on the handler's capture is the sole owner of the token, so alive expires exactly
    // when the handler is destroyed.
    token.reset();
    library.send(channel, bytes("first"), record());
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.has_value(); }, 5000));

    host.setMessageHandler(channel, [](QByteArray, Responder r) { r.reply("new"); });
    // The unanswered call in held must keep the old handler alive although it has been replaced.
    EXPECT_FALSE(alive.expired());
    library.send(channel, bytes("second"), record());
    ASSERT_TRUE(waitForReplies(1));
    held->reply("old");
    // Once answered and with its last Responder gone, the old handler must be released at once,
    // without a turn of the event loop.
    held.reset();
    EXPECT_TRUE(alive.expired());
    ASSERT_TRUE(waitForReplies(2));
    EXPECT_EQ(replies, (std::vector<BinaryMessenger::Reply>{bytes("new"), bytes("old")}));
}

TEST(MessageTransport, ClosingAnswersMessagesOnTheirWayAsUnheardAndDropsTheHandlers) {
    std::vector<BinaryMessenger::Reply> replies;
    std::weak_ptr<int> alive;
    // Declared outside the block so that it outlives the transport and can be used to send after
    // closing.
    std::optional<BinaryMessenger> library;
    {
        MessageTransport transport;
        auto token = std::make_shared<int>(1);
        alive = token;
        transport.hostEnd().setMessageHandler(
            QStringLiteral("c"), [token](QByteArray, Responder r) { r.reply("heard"); });
        library = transport.libraryEnd();
        // The block ends before the event loop runs, so this message is still undelivered when the
        // transport is destroyed.
        library->send(QStringLiteral("c"), "on its way",
                      [&](BinaryMessenger::Reply reply) { replies.push_back(reply); });
    }
    EXPECT_TRUE(alive.expired());
    library->send(QStringLiteral("c"), "after closing",
                  [&](BinaryMessenger::Reply reply) { replies.push_back(reply); });
    // Both senders get nullopt instead of silence, whether they sent before or after the closing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return replies.size() == 2; }, 5000));
    EXPECT_EQ(replies, (std::vector<BinaryMessenger::Reply>{std::nullopt, std::nullopt}));
}
