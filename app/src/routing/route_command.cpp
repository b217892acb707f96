/*
 * Turns the words after "route" into a RouteCommand, and rules back into words or a numbered list.
 * Parsing goes by the first word, checks the word count before it reads an argument, then converts
 * each argument. Rule numbers are checked only to be at least 1, since the rules themselves are
 * not at hand here.
 */
#include "routing/route_command.h"

#include "common/error.h"

namespace quorvel {

namespace {

// Does not return, so callers may rely on what they checked: parse dereferences `match` right
// after refusing an absent one.
[[noreturn]] void refuse(const QString& reason) {
    throw MalformedDataError(reason + QStringLiteral("\n") + RouteCommand::usage());
}

// toInt also reports failure on overflow, so "x", "0", "-3" and "99999999999" are all refused
// alike.
int ruleNumber(const QString& word) {
    bool ok = false;
    const int n = word.toInt(&ok);
    if (!ok || n < 1) refuse(QStringLiteral("\"%1\" is not a rule number").arg(word));
    return n;
}

// `count` includes the verb: "move N M" is 3. Reads words[0] for its message, so the list must not
// be empty.
void expectWords(const QStringList& words, qsizetype count) {
    if (words.size() < count) refuse(QStringLiteral("Too few words for \"%1\"").arg(words[0]));
    if (words.size() > count) refuse(QStringLiteral("Too many words for \"%1\"").arg(words[0]));
}

// These are not the settings file's names: "sender" is a prefix rule here, but an exact one in
// routeMatchName. Don't swap one function for the other.
QString kindWord(RouteMatch match) {
    switch (match) {
    case RouteMatch::inbox:
        return QStringLiteral("inbox");
    case RouteMatch::senderPrefix:
        return QStringLiteral("sender");
    case RouteMatch::senderExact:
        return QStringLiteral("sender-exact");
    }
    return {};
}

} // namespace

QString RouteCommand::usage() {
    return QStringLiteral("Usage: route list | route add inbox USER_ID QUEUE | "
                          "route add sender PREFIX QUEUE | route add sender-exact NUMBER QUEUE | "
                          "route remove N | route move N M | route default QUEUE");
}

RouteCommand RouteCommand::parse(const QStringList& words) {
    if (words.isEmpty()) refuse(QStringLiteral("Say what to do with the routes"));
    const QString& verb = words[0];
    RouteCommand command;
    if (verb == u"list") {
        expectWords(words, 1);
        command.kind = Kind::list;
    } else if (verb == u"add") {
        expectWords(words, 4);
        std::optional<RouteMatch> match;
        // Searches through kindWord, so reading and writing share one spelling. A new kind is
        // refused until it joins this list.
        for (RouteMatch m : {RouteMatch::inbox, RouteMatch::senderPrefix, RouteMatch::senderExact})
            if (kindWord(m) == words[1]) match = m;
        if (!match)
            refuse(QStringLiteral("Unknown rule kind \"%1\": inbox, sender or sender-exact")
                       .arg(words[1]));
        command.kind = Kind::add;
        // make() gives only a reason; passing it through refuse adds the usage, as for the other
        // errors.
        try {
            command.rule = RouteRule::make(*match, words[2], words[3]);
        } catch (const MalformedDataError& e) {
            refuse(e.message());
        }
    } else if (verb == u"remove") {
        expectWords(words, 2);
        command.kind = Kind::remove;
        command.index = ruleNumber(words[1]);
    } else if (verb == u"move") {
        expectWords(words, 3);
        command.kind = Kind::move;
        command.index = ruleNumber(words[1]);
        command.to = ruleNumber(words[2]);
    } else if (verb == u"default") {
        expectWords(words, 2);
        if (words[1].trimmed().isEmpty()) refuse(QStringLiteral("The printer is empty"));
        command.kind = Kind::setDefault;
        command.printerId = words[1].trimmed();
    } else {
        refuse(QStringLiteral("Unknown route command \"%1\"").arg(verb));
    }
    return command;
}

// Shows the stored value: a sender added as "+1 (617)" comes back as "+1617".
QString routeRuleWords(const RouteRule& rule) {
    return kindWord(rule.match) + u' ' + rule.value + u' ' + rule.printerId;
}

// Numbers from 1, as remove and move take them. The rule's text is filled in last, so a "%1"
// inside it is left alone.
QString formatRoutes(const QList<RouteRule>& rules, const std::optional<QString>& defaultPrinter) {
    QString out;
    for (qsizetype i = 0; i < rules.size(); ++i)
        out += QStringLiteral("%1. %2\n").arg(i + 1).arg(routeRuleWords(rules[i]));
    out += QStringLiteral("Default: %1\n").arg(defaultPrinter.value_or(QStringLiteral("none")));
    return out;
}

} // namespace quorvel
