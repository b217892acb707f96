/*
 * Checks the encoding and decoding of method calls and replies from both sides: sample messages
 * must come back equal, and malformed bytes must come back as an empty result. The two tables of
 * samples feed both the round-trip test and the damage test, so a sample added there is covered by
 * both. Hand-built CBOR goes through small helpers, which lets a test write shapes that the
 * message types are not meant to hold, such as a numeric method. The tests share only constant
 * data, so they can run in any order.
 */
#include "engine/method_codec.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// Some samples hold characters outside ASCII, so the literal is read as UTF-8; read as Latin-1,
// one such character would turn into several.
QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

QByteArray cbor(const QCborValue& value) {
    return value.toCbor();
}

// Inserting a key that is already there overwrites its value, so this helper cannot build a map
// with a repeated key. The repeated-field cases need raw bytes.
QCborMap map(std::initializer_list<std::pair<QCborValue, QCborValue>> entries) {
    QCborMap result;
    for (const auto& [key, value] : entries)
        result.insert(key, value);
    return result;
}

// No arguments at all and an empty argument map are separate samples, because the codec has to
// keep them apart. Empty strings appear as method, key and value.
const std::vector<MethodCall> calls{
    {text("showWindow"), std::nullopt},
    {text(""), std::nullopt},
    {text("notify"), ArgumentMap{}},
    {text("notify"), ArgumentMap{{text("title"), text("Quorvel Connect stopped printing")},
                                 {text("body"), text("Sign in again — “now”, 日本 🖨")}}},
    {text("setLoginItem"), ArgumentMap{{text("enabled"), true}}},
    {text("setLoginItem"), ArgumentMap{{text("enabled"), false}, {text(""), text("")}}},
};

// Success without a value and success with an empty one are separate samples, and so are an error
// without details and one with empty details.
const std::vector<MethodReply> replies{
    MethodReply::success(),
    MethodReply::success(text("")),
    MethodReply::success(text("requiresApproval")),
    MethodReply::error(text("denied"), text("Not allowed")),
    MethodReply::error(text(""), text(""), text("")),
    MethodReply::error(text("denied"), text("Not allowed"), text("details — ü")),
    MethodReply::notImplemented(),
};

} // namespace

TEST(MethodCodec, CallsAndRepliesSurviveTheRoundTrip) {
    for (const MethodCall& call : calls) {
        const auto decoded = decodeCall(encodeCall(call));
        // Ends the test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(decoded) << call.method.toStdString();
        EXPECT_EQ(*decoded, call) << call.method.toStdString();
        // A call is never mistaken for a reply.
        EXPECT_FALSE(decodeReply(encodeCall(call)));
    }
    for (const MethodReply& reply : replies) {
        const auto decoded = decodeReply(encodeReply(reply));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, reply);
        EXPECT_FALSE(decodeCall(encodeReply(reply)));
    }
}

// The parsed result is compared with a map of exactly one entry, so a leftover key holding null
// fails the test too. Comparing values rather than bytes does not tie the test to one way of
// writing the same CBOR.
TEST(MethodCodec, AbsentValuesAreLeftOutNotWrittenAsNull) {
    EXPECT_EQ(QCborValue::fromCbor(encodeCall({text("quit"), std::nullopt})),
              QCborValue(map({{text("method"), text("quit")}})));
    EXPECT_EQ(QCborValue::fromCbor(encodeReply(MethodReply::success())),
              QCborValue(map({{text("reply"), text("success")}})));
}

// The decoder has to be strict: an unknown field, a repeated key or one trailing byte is enough
// for a refusal, even when the rest is a good call.
TEST(MethodCodec, BytesThatAreNoCallAreRefused) {
    // A complete call, so the rows that append to it test only what follows it.
    const QByteArray valid = encodeCall({text("notify"), ArgumentMap{{text("title"), text("t")}}});
    // The label is printed when a row fails, and the loop still goes on to the later rows. The
    // last four rows are about resources: a decoder that recursed once per level could run out of
    // stack at 100,000 levels, and one that reserved a claimed size up front would fail at 2^63.
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"nothing", {}},
        {"a lone break byte", QByteArray::fromHex("ff")},
        {"text, not a map", cbor(text("showWindow"))},
        {"an array", cbor(QCborArray{text("showWindow")})},
        {"no method", cbor(map({{text("args"), QCborMap()}}))},
        {"a numeric method", cbor(map({{text("method"), 7}}))},
        {"a byte-string method", cbor(map({{text("method"), QByteArray("quit")}}))},
        {"a tagged method", cbor(map({{text("method"), QCborValue(QCborTag(32), text("quit"))}}))},
        {"a null argument", cbor(map({{text("method"), text("quit")}, {text("args"), nullptr}}))},
        {"a text argument",
         cbor(map({{text("method"), text("quit")}, {text("args"), text("yes")}}))},
        {"an integer value",
         cbor(map({{text("method"), text("m")}, {text("args"), map({{text("n"), 1}})}}))},
        {"a null value",
         cbor(map({{text("method"), text("m")}, {text("args"), map({{text("n"), nullptr}})}}))},
        {"a nested map value",
         cbor(map({{text("method"), text("m")}, {text("args"), map({{text("n"), QCborMap()}})}}))},
        {"a numeric key",
         cbor(map({{text("method"), text("m")}, {text("args"), map({{1, text("v")}})}}))},
        {"an unknown field", cbor(map({{text("method"), text("m")}, {text("x"), true}}))},
        {"a repeated field", QByteArray::fromHex("a2666d6574686f646161666d6574686f646162")},
        {"a repeated argument", QByteArray::fromHex("a2666d6574686f64616d6461726773a2616b6176616b"
                                                    "6177")},
        {"invalid UTF-8 in the method", QByteArray::fromHex("a1666d6574686f6462ff fe")},
        {"bytes after the call", valid + QByteArray::fromHex("00")},
        {"a second call after the call", valid + valid},
        {"arrays nested 100,000 deep", QByteArray(100000, '\x81')},
        {"maps nested 100,000 deep", QByteArray(100000, '\xa1')},
        {"a text claiming 2^63 bytes", QByteArray::fromHex("a1666d6574686f647b7fffffffffffffff")},
        {"a map claiming 2^63 entries", QByteArray::fromHex("bb7fffffffffffffff")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decodeCall(c.bytes)) << c.what;
}

// Which fields are allowed depends on the kind. A success may carry a text value but no code, an
// error needs both code and message and may not carry a value, and a not-implemented reply carries
// no value. The kind itself is matched with its exact case.
TEST(MethodCodec, BytesThatAreNoReplyAreRefused) {
    const auto reply = [](std::initializer_list<std::pair<QCborValue, QCborValue>> entries) {
        return cbor(map(entries));
    };
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"nothing", {}},
        {"null", cbor(QCborValue(nullptr))},
        {"an empty map", cbor(QCborMap())},
        {"an unknown kind", reply({{text("reply"), text("maybe")}})},
        {"a kind in another case", reply({{text("reply"), text("Success")}})},
        {"a numeric kind", reply({{text("reply"), 0}})},
        {"a success with a numeric value",
         reply({{text("reply"), text("success")}, {text("value"), 1}})},
        {"a success with a null value",
         reply({{text("reply"), text("success")}, {text("value"), nullptr}})},
        {"a success with an error code",
         reply({{text("reply"), text("success")}, {text("code"), text("c")}})},
        {"an error without a code",
         reply({{text("reply"), text("error")}, {text("message"), text("m")}})},
        {"an error without a message",
         reply({{text("reply"), text("error")}, {text("code"), text("c")}})},
        {"an error with a value", reply({{text("reply"), text("error")},
                                         {text("code"), text("c")},
                                         {text("message"), text("m")},
                                         {text("value"), text("v")}})},
        {"an error with numeric details", reply({{text("reply"), text("error")},
                                                 {text("code"), text("c")},
                                                 {text("message"), text("m")},
                                                 {text("details"), 3}})},
        {"a not-implemented with a value",
         reply({{text("reply"), text("notImplemented")}, {text("value"), text("v")}})},
        {"bytes after the reply", encodeReply(MethodReply::success()) + QByteArray::fromHex("00")},
        {"maps nested 100,000 deep", QByteArray(100000, '\xa1')},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decodeReply(c.bytes)) << c.what;
}

// Every truncation and every single-byte change of valid messages: no crash, and whatever still
// decodes is a message that encodes back to itself.
TEST(MethodCodec, DamagedMessagesDecodeToNothingOrToAWholeMessage) {
    std::vector<QByteArray> messages;
    for (const MethodCall& call : calls)
        messages.push_back(encodeCall(call));
    for (const MethodReply& reply : replies)
        messages.push_back(encodeReply(reply));
    // A damaged message may still decode, for example when the changed byte lies inside a string,
    // so neither outcome is a failure by itself. What does decode must survive another round trip.
    const auto check = [](const QByteArray& bytes) {
        // Both sides of the comparison are optionals, so an empty second result counts as a
        // mismatch.
        if (const auto call = decodeCall(bytes)) EXPECT_EQ(decodeCall(encodeCall(*call)), call);
        if (const auto reply = decodeReply(bytes))
            EXPECT_EQ(decodeReply(encodeReply(*reply)), reply);
    };
    for (const QByteArray& message : messages) {
        // Runs from the empty prefix to one byte short of the whole, which keeps the intact
        // message, which would decode, out of the loop.
        for (qsizetype length = 0; length < message.size(); ++length) {
            EXPECT_FALSE(decodeCall(message.left(length)));
            EXPECT_FALSE(decodeReply(message.left(length)));
        }
        for (qsizetype at = 0; at < message.size(); ++at) {
            // The 256 values include the original byte, so the intact message is checked as well.
            // The work grows with message length: 100 bytes mean 25,600 rounds.
            for (int byte = 0; byte < 256; ++byte) {
                // A fresh copy for each value keeps the damage to one byte at a time.
                QByteArray damaged = message;
                damaged[at] = static_cast<char>(byte);
                check(damaged);
            }
        }
    }
}
