/*
 * Pins form encoding in both directions: text or a field list becomes form bytes, form bytes
 * become an ordered field list, and a round trip ties the two together.
 */
#include "auth/form_encoding.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(FormEncoding, EncodesAsFormsDo) {
    EXPECT_EQ(formEncode(QStringLiteral("a b+c/d~e.f-g_h")), "a+b%2Bc%2Fd~e.f-g_h");
    // Text becomes UTF-8 before it is escaped, so the one character U+00E9 gives two escapes,
    // %C3%A9.
    EXPECT_EQ(formEncode(QStringLiteral("\u00e9:?&=")), "%C3%A9%3A%3F%26%3D");
    EXPECT_EQ(formEncode(FormFields{{QStringLiteral("grant type"), QStringLiteral("x=y")},
                                    {QStringLiteral("e"), QString()}}),
              "grant+type=x%3Dy&e=");
}

TEST(FormEncoding, DecodesPairsInOrder) {
    const struct {
        QByteArray text;
        FormFields fields;
    } cases[] = {
        {"code=a%2Fb&state=s+t",
         {{QStringLiteral("code"), QStringLiteral("a/b")},
          {QStringLiteral("state"), QStringLiteral("s t")}}},
        {"&&flag&x=1&x=2",
         {{QStringLiteral("flag"), QString()},
          {QStringLiteral("x"), QStringLiteral("1")},
          {QStringLiteral("x"), QStringLiteral("2")}}},
        {"e=caf%C3%A9&cut=%4",
         {{QStringLiteral("e"), QStringLiteral("caf\u00e9")},
          {QStringLiteral("cut"), QStringLiteral("%4")}}},
        {"a=b=c", {{QStringLiteral("a"), QStringLiteral("b=c")}}},
        {"", {}},
    };
    // Empty segments give no field, a repeated name keeps both values, and the cut-off escape %4
    // stays as text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(formDecode(c.text), c.fields);
    }
    // The value's own & must be escaped, or decoding would split it into two fields.
    const FormFields round = {
        {QStringLiteral("r u"), QStringLiteral("http://127.0.0.1:5/cb?x=1&y")}};
    EXPECT_EQ(formDecode(formEncode(round)), round);
}
