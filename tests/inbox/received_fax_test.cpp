/*
 * Pins down how received fax records are read from JSON, and which damage is tolerated. A missing
 * or mistyped id, or a status or time of the wrong type, rejects the whole record with
 * MalformedDataError. Other fields that cannot be used are simply left empty. The later tests
 * cover what is built on a parsed record: whether it can be printed, its download address and the
 * reference that identifies it.
 */
#include "common/error.h"
#include "inbox/received_fax.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono;
using namespace Qt::Literals::StringLiterals;

namespace {

// Returns the object by value, because the parsed document is a temporary that ends with this
// statement.
boost::json::object obj(std::string_view text) {
    return boost::json::parse(text).as_object();
}

ReceivedFax fax(std::string_view text) {
    return ReceivedFax::fromJson(obj(text));
}

} // namespace

TEST(ReceivedFax, OnlyAnIdGivesEmptyDefaults) {
    const auto f = fax(R"({"id":"f1"})");
    EXPECT_EQ(f.id, u"f1");
    EXPECT_EQ(f.status, u"");
    EXPECT_FALSE(f.receivedAt);
    EXPECT_FALSE(f.pageCount);
    EXPECT_FALSE(f.stored);
    EXPECT_FALSE(f.userId);
    EXPECT_FALSE(f.fromNumber);
    EXPECT_FALSE(f.isPrintable());
}

TEST(ReceivedFax, ReadsEveryField) {
    const auto f = fax(R"({"id":"f1","status":"received","receivedAt":"2024-03-01T10:00:00+02:00",
        "pageCount":3,"s3Key":"k/1.pdf","userId":"u1","fromNumber":"+1 (555) 010-0000",
        "other":[1,2]})");
    EXPECT_EQ(f.status, u"received");
    // 10:00 at an offset of +02:00 is 08:00 UTC, hence midnight plus 8h.
    EXPECT_EQ(f.receivedAt, Instant{sys_days{2024y / 3 / 1}} + 8h);
    EXPECT_EQ(f.pageCount, 3);
    // The storage key itself is not compared; a non-empty text in s3Key shows up as this flag.
    EXPECT_TRUE(f.stored);
    EXPECT_EQ(f.userId, u"u1");
    EXPECT_EQ(f.fromNumber, u"+1 (555) 010-0000");
    EXPECT_TRUE(f.isPrintable());
}

TEST(ReceivedFax, MalformedRecordsThrow) {
    // A status or time of the wrong type throws, whereas null in either, or a time text that does
    // not parse, counts as absent in the next test.
    const char* cases[] = {
        R"({})",
        R"({"id":null})",
        R"({"id":12})",
        R"({"id":"f1","status":7})",
        R"({"id":"f1","status":false})",
        R"({"id":"f1","receivedAt":1709280000})",
        R"({"id":"f1","receivedAt":{}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(fax(text), MalformedDataError);
    }
}

TEST(ReceivedFax, NullStatusAndUnparseableTimeAreAbsentNotErrors) {
    const auto f = fax(R"({"id":"f1","status":null,"receivedAt":"not a date"})");
    EXPECT_EQ(f.status, u"");
    EXPECT_FALSE(f.receivedAt);
    EXPECT_FALSE(fax(R"({"id":"f1","receivedAt":null})").receivedAt);
}

TEST(ReceivedFax, PageCountTakesTheIntegerPartOfUsableNumbers) {
    // Fractions are cut towards zero, so -3.7 gives -3 and not -4. The limit is that of int:
    // 2147483647 is kept, one more is absent. The large values reach the parser's three number
    // kinds: signed, unsigned and double.
    const struct {
        const char* json;
        std::optional<int> expected;
    } cases[] = {
        {"3", 3},
        {"3.7", 3},
        {"-3.7", -3},
        {"0", 0},
        {"2147483647", 2147483647},
        {"\"3\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[3]", std::nullopt},
        // Numbers no page count can be are absent, never converted out of range.
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"2147483648", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"-9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The row is pasted in as raw JSON, which is why the text "3" carries its own quotes in
        // the table.
        EXPECT_EQ(fax(std::string(R"({"id":"f1","pageCount":)") + c.json + "}").pageCount,
                  c.expected);
    }
    // Non-finite doubles cannot come out of JSON text, but can be handed in as values.
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        boost::json::object o{{"id", "f1"}, {"pageCount", d}};
        EXPECT_FALSE(ReceivedFax::fromJson(o).pageCount);
    }
}

TEST(ReceivedFax, WrongTypesInOptionalMembersGiveAbsentValues) {
    const auto f = fax(R"({"id":"f1","status":"received","s3Key":5,"userId":42,"fromNumber":[]})");
    EXPECT_FALSE(f.stored);
    EXPECT_FALSE(f.userId);
    EXPECT_FALSE(f.fromNumber);
}

TEST(ReceivedFax, PrintableNeedsStoredAndAnExactStatus) {
    // Only "received" and "read", in exactly that case, are printable, and only with a non-empty
    // key. Each failing row breaks just one of the two conditions.
    const struct {
        const char* status;
        const char* s3Key;
        bool printable;
    } cases[] = {
        {"received", "k", true},  {"read", "k", true},        {"received", "", false},
        {"RECEIVED", "k", false}, {"Read", "k", false},       {"download_abandoned", "k", false},
        {"", "k", false},         {"processing", "k", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + "/" + c.s3Key);
        boost::json::object o{{"id", "f1"}, {"status", c.status}, {"s3Key", c.s3Key}};
        EXPECT_EQ(ReceivedFax::fromJson(o).isPrintable(), c.printable);
    }
}

TEST(FaxDetail, DownloadUrlOnlyWhenNonEmptyText) {
    EXPECT_EQ(
        FaxDetail::fromJson(obj(R"({"id":"f1","downloadUrl":"https://x/1.pdf"})")).downloadUrl,
        u"https://x/1.pdf");
    for (const char* text :
         {R"({"id":"f1","downloadUrl":""})", R"({"id":"f1"})", R"({"id":"f1","downloadUrl":3})"}) {
        SCOPED_TRACE(text);
        const auto detail = FaxDetail::fromJson(obj(text));
        EXPECT_FALSE(detail.downloadUrl);
        EXPECT_EQ(detail.fax.id, u"f1");
    }
    // The fax inside the detail keeps its own rule: without an id the whole detail is rejected,
    // however good the address.
    EXPECT_THROW(FaxDetail::fromJson(obj(R"({"downloadUrl":"https://x"})")), MalformedDataError);
}

TEST(FaxRef, EqualityUsesOwnerAndIdButTextShowsOnlyTheId) {
    const FaxRef a{u"o1"_s, u"f1"_s};
    const FaxRef b{u"o2"_s, u"f1"_s};
    // The same fax id under two owners is two different faxes, although both print alike. The text
    // therefore cannot serve as a key.
    EXPECT_NE(a, b);
    EXPECT_EQ(a, (FaxRef{u"o1"_s, u"f1"_s}));
    EXPECT_EQ(a.toString(), u"FaxRef(f1)");
    EXPECT_EQ(b.toString(), u"FaxRef(f1)");
}
