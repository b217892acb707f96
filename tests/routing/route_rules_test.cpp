/*
 * Checks how an ordered list of rules picks the printer for a received fax, and how such rules are
 * validated, stored as JSON, typed as commands and listed. The rule() helper builds through
 * RouteRule::make, so expected values are cleaned up in the same way as the input they are
 * compared with. Bad values, JSON and command words are all expected to end in MalformedDataError.
 * The numbers in a listing start at 1 and are the ones that the remove and move commands take.
 */
#include "common/error.h"
#include "routing/route_command.h"
#include "routing/route_rules.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace Qt::StringLiterals;

RouteRule rule(RouteMatch match, const char* value, const char* printer) {
    return RouteRule::make(match, QString::fromUtf8(value), QString::fromUtf8(printer));
}

TEST(RouteRulesTest, FirstMatchingRuleWinsElseTheChosenPrinter) {
    // The order decides. A fax from +1 617 555 0199 to user-2 fits both the second and the third
    // rule and goes to Boston. The sender +161755501067 has one digit more than the exact rule's
    // number, so it passes that rule by and is taken by the +1617 prefix.
    const QList<RouteRule> rules = {
        rule(RouteMatch::senderExact, "+1 (617) 555-0106", "Exact"),
        rule(RouteMatch::senderPrefix, "+1617", "Boston"),
        rule(RouteMatch::inbox, "user-2", "Second"),
        rule(RouteMatch::senderPrefix, "+44", "London"),
    };
    struct Case {
        const char* name;
        std::optional<QString> userId;
        std::optional<QString> from;
        std::optional<QString> printer;
    };
    // The printer chosen outside the rules, expected back unchanged whenever no rule matches.
    const std::optional<QString> office = u"Office"_s;
    const Case cases[] = {
        {"exact number, written differently", u"user-1"_s, u"+16175550106"_s, u"Exact"_s},
        {"exact rule does not take a longer number", u"user-1"_s, u"+161755501067"_s, u"Boston"_s},
        {"prefix before the inbox rule", u"user-2"_s, u"+1 617 555 0199"_s, u"Boston"_s},
        {"inbox", u"user-2"_s, u"+15550001111"_s, u"Second"_s},
        {"inbox without a sender", u"user-2"_s, std::nullopt, u"Second"_s},
        {"later prefix", u"user-1"_s, u"+44 20 7946 0000"_s, u"London"_s},
        {"prefix needs the plus where the rule has one", u"user-1"_s, u"4420"_s, office},
        {"nothing matches", u"user-1"_s, u"+15550001111"_s, office},
        {"no sender, no inbox", std::nullopt, std::nullopt, office},
        {"a sender that is not a number", u"user-1"_s, u"Anonymous"_s, office},
        {"inbox ids compare exactly", u"USER-2"_s, std::nullopt, office},
    };
    for (const Case& c : cases)
        EXPECT_EQ(routePrinter(rules, office, FaxOrigin{c.userId, c.from}), c.printer) << c.name;
    // With no rules, even a fax with both an inbox and a sender goes to the chosen printer. With
    // no match and no chosen printer, the result is empty rather than some printer from the rules.
    EXPECT_EQ(routePrinter({}, office, FaxOrigin{u"user-2"_s, u"+1617"_s}), office);
    EXPECT_EQ(routePrinter(rules, std::nullopt, FaxOrigin{u"user-3"_s, std::nullopt}),
              std::nullopt);
}

TEST(RouteRulesTest, RulesWithoutAValueOrWithABadNumberAreRefused) {
    // A value or a printer made only of spaces counts as missing.
    EXPECT_THROW(rule(RouteMatch::inbox, "  ", "Q"), MalformedDataError);
    EXPECT_THROW(rule(RouteMatch::inbox, "user-1", " "), MalformedDataError);
    // A number may have one plus, only in front, and needs digits after it. The last entry is 617
    // in Arabic-Indic digits, which a Unicode digit test such as QChar::isDigit would accept.
    for (const char* bad : {"+", "1+2", "++1", "617x", "0o617", "٦١٧"})
        EXPECT_THROW(rule(RouteMatch::senderPrefix, bad, "Q"), MalformedDataError) << bad;
    // Spaces, brackets and dots are dropped from a number, which is what lets differently written
    // numbers match. An inbox value loses only its outer spaces, so "a b" keeps the one inside.
    EXPECT_EQ(rule(RouteMatch::senderPrefix, "+1 (617) 555.0", "Q").value, u"+16175550"_s);
    EXPECT_EQ(rule(RouteMatch::inbox, " a b ", "Q").value, u"a b"_s);
}

TEST(RouteRulesTest, RuleJsonRoundTripsAndRefusesWhatItCannotRead) {
    RouteRule named = rule(RouteMatch::senderExact, "+15550001111", "Front");
    // Only this rule has a printer name, so the round trip covers JSON both with and without one.
    named.printerName = u"Front desk"_s;
    for (const RouteRule& r : {named, rule(RouteMatch::inbox, "user-2", "Q"),
                               rule(RouteMatch::senderPrefix, "+1617", "Q")})
        EXPECT_EQ(RouteRule::fromJson(r.toJson()), r);
    // In order: not an object, an unknown kind, no value, a value that is not a string, a sender
    // that is not a number, and no printer.
    const boost::json::value bad[] = {
        boost::json::value(3),
        boost::json::object{{"match", "city"}, {"value", "x"}, {"printerId", "Q"}},
        boost::json::object{{"match", "inbox"}, {"printerId", "Q"}},
        boost::json::object{{"match", "inbox"}, {"value", 7}, {"printerId", "Q"}},
        boost::json::object{{"match", "sender"}, {"value", "abc"}, {"printerId", "Q"}},
        boost::json::object{{"match", "inbox"}, {"value", "u"}},
    };
    for (const auto& json : bad)
        EXPECT_THROW(RouteRule::fromJson(json), MalformedDataError);
}

TEST(RouteCommandTest, ParsesEachForm) {
    struct Case {
        QStringList words;
        RouteCommand expected;
    };
    // A default-constructed command is the list command. The commands below set only the fields
    // they use, so the comparison also shows that parse leaves the others at their defaults.
    RouteCommand list;
    RouteCommand addInbox{.kind = RouteCommand::Kind::add,
                          .rule = rule(RouteMatch::inbox, "user-2", "Q2")};
    RouteCommand addPrefix{.kind = RouteCommand::Kind::add,
                           .rule = rule(RouteMatch::senderPrefix, "+1617", "Q3")};
    // The word sender means a prefix, and only sender-exact means the whole number. The number is
    // typed with spaces in the case below and still equals this rule, because both are cleaned up.
    RouteCommand addExact{.kind = RouteCommand::Kind::add,
                          .rule = rule(RouteMatch::senderExact, "+15550001111", "Q3")};
    // The index stays as typed, counted from 1: "remove 2" gives 2, so code that applies the
    // command to a list has to subtract one.
    RouteCommand remove{.kind = RouteCommand::Kind::remove, .index = 2};
    RouteCommand move{.kind = RouteCommand::Kind::move, .index = 3, .to = 1};
    RouteCommand setDefault{.kind = RouteCommand::Kind::setDefault, .printerId = u"Office"_s};
    const Case cases[] = {
        {{u"list"_s}, list},
        {{u"add"_s, u"inbox"_s, u"user-2"_s, u"Q2"_s}, addInbox},
        {{u"add"_s, u"sender"_s, u"+1617"_s, u"Q3"_s}, addPrefix},
        {{u"add"_s, u"sender-exact"_s, u"+1 555 000 1111"_s, u"Q3"_s}, addExact},
        {{u"remove"_s, u"2"_s}, remove},
        {{u"move"_s, u"3"_s, u"1"_s}, move},
        {{u"default"_s, u"Office"_s}, setDefault},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RouteCommand::parse(c.words), c.expected) << c.words.join(u' ').toStdString();
}

TEST(RouteCommandTest, RefusesWithAReasonAndTheUsage) {
    struct Case {
        QStringList words;
        const char* reason;
    };
    // Zero is refused as a rule number because counting starts at 1. The reasons are only the
    // beginnings of the messages, since the usage text must be in the same message.
    const Case cases[] = {
        {{}, "Say what"},
        {{u"lsit"_s}, "Unknown route command \"lsit\""},
        {{u"list"_s, u"all"_s}, "Too many words"},
        {{u"add"_s, u"inbox"_s, u"user-2"_s}, "Too few words"},
        {{u"add"_s, u"city"_s, u"Boston"_s, u"Q"_s}, "Unknown rule kind \"city\""},
        {{u"add"_s, u"sender"_s, u"office"_s, u"Q"_s}, "\"office\" is not a fax number"},
        {{u"remove"_s, u"0"_s}, "\"0\" is not a rule number"},
        {{u"remove"_s, u"two"_s}, "\"two\" is not a rule number"},
        {{u"move"_s, u"1"_s}, "Too few words"},
        {{u"default"_s}, "Too few words"},
    };
    for (const Case& c : cases) {
        try {
            RouteCommand::parse(c.words);
            // Unlike FAIL, ADD_FAILURE does not return, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.words.join(u' ').toStdString();
        } catch (const MalformedDataError& e) {
            EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(c.reason)))
                << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(u"Usage: route list"));
        }
    }
}

TEST(RouteCommandTest, ListNumbersTheRulesAsRemoveTakesThem) {
    // The kinds are written with the words that add takes, so a line without its number can be
    // typed again after "route add". The default follows the rules and has no number.
    EXPECT_EQ(formatRoutes({rule(RouteMatch::inbox, "user-2", "Q2"),
                            rule(RouteMatch::senderPrefix, "+1617", "Q3"),
                            rule(RouteMatch::senderExact, "+15550001111", "Q3")},
                           u"Office"_s),
              u"1. inbox user-2 Q2\n2. sender +1617 Q3\n3. sender-exact +15550001111 Q3\n"
              u"Default: Office\n"_s);
    // An empty rule list still gives the default line, which reads "none" when no printer is
    // chosen.
    EXPECT_EQ(formatRoutes({}, std::nullopt), u"Default: none\n"_s);
}

} // namespace
} // namespace quorvel
