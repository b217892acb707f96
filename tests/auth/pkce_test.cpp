/*
 * Pins the text helpers for sign-in: random URL-safe strings, the S256 challenge, base64url
 * without padding, and reading the sub claim out of a JWT. The jwtSubject tests wrap a chosen
 * payload in fixed outer parts, and a token that cannot be read must give an absent value, not an
 * exception.
 */
#include "auth/pkce.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

QString b64urlText(const QByteArray& json) {
    return b64url(json);
}

// Takes the payload already encoded, so a test can also pass one that is not valid base64.
QString jwt(const QString& payload) {
    return QStringLiteral("eyJhbGciOiJSUzI1NiJ9.") + payload + QStringLiteral(".c2ln");
}

} // namespace

TEST(Pkce, RandomUrlSafeHasTheLengthAndAlphabetOfItsUse) {
    const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]+$"));
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const auto verifier = randomUrlSafe();
        const auto state = randomUrlSafe(16);
        // Each character carries 6 bits: 16 bytes are 128 bits and need 22 characters, while 43 is
        // the length that 32 bytes give.
        EXPECT_EQ(verifier.size(), 43);
        EXPECT_EQ(state.size(), 22);
        EXPECT_TRUE(alphabet.match(verifier).hasMatch()) << verifier.toStdString();
        EXPECT_TRUE(alphabet.match(state).hasMatch()) << state.toStdString();
        seen << verifier;
    }
    EXPECT_EQ(seen.size(), 50);
}

TEST(Pkce, S256ChallengeMatchesRfc7636AppendixB) {
    EXPECT_EQ(s256Challenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(Pkce, B64urlUsesTheUrlAlphabetWithoutPadding) {
    // 0xfb 0xff is "+/8=" in standard base64.
    EXPECT_EQ(b64url(QByteArray("\xfb\xff", 2)), QStringLiteral("-_8"));
    EXPECT_EQ(b64url(QByteArray("a")), QStringLiteral("YQ"));
    EXPECT_EQ(b64url(QByteArray()), QString());
}

TEST(Pkce, JwtSubjectReadsTheSubClaim) {
    const auto payload = b64urlText(R"({"sub":"user-42","exp":1})");
    EXPECT_EQ(jwtSubject(jwt(payload)), QStringLiteral("user-42"));
    // Padding, and the standard alphabet in place of the URL one, are tolerated.
    const QByteArray json = R"({"sub":"é?>"})";
    // The JSON is 14 bytes, so toBase64() ends in one "=", and its tenth to twelfth bytes become
    // "qT8+", where base64url has "qT8-".
    EXPECT_EQ(jwtSubject(jwt(QString::fromLatin1(json.toBase64()))), QString::fromUtf8("é?>"));
    EXPECT_EQ(jwtSubject(jwt(b64urlText(json))), QString::fromUtf8("é?>"));
}

TEST(Pkce, JwtSubjectIsAbsentForAnythingElse) {
    // The two-part and four-part tokens carry a valid payload, so only the number of parts can
    // rule them out.
    const struct {
        const char* name;
        QString token;
    } cases[] = {
        {"opaque token", QStringLiteral("2YotnFZFEjr1zCsicMWpAA")},
        {"two parts", QStringLiteral("a.") + b64urlText(R"({"sub":"x"})")},
        {"four parts", jwt(b64urlText(R"({"sub":"x"})")) + QStringLiteral(".d")},
        {"not base64", jwt(QStringLiteral("!!!*"))},
        {"padding inside", jwt(QStringLiteral("eyJz=dWIiOiJ4In0"))},
        {"not UTF-8", jwt(b64url(QByteArray("{\"sub\":\"\xff\xfe\"}")))},
        {"not JSON", jwt(b64urlText("sub=x"))},
        {"JSON array", jwt(b64urlText(R"(["sub","x"])"))},
        {"sub is a number", jwt(b64urlText(R"({"sub":42})"))},
        {"no sub", jwt(b64urlText(R"({"name":"x"})"))},
        {"empty", QString()},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(jwtSubject(c.token).has_value()) << c.name;
}
