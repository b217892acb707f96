#pragma once

#include "routing/route_rules.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvel {

// `quorvel-connect route …`, parsed: the words after "route".
//   list
//   add inbox USER_ID QUEUE | add sender PREFIX QUEUE | add sender-exact NUMBER QUEUE
//   remove N          (N as `list` numbers the rules, from 1)
//   move N M          (rule N becomes rule M)
//   default QUEUE     (the printer for faxes no rule takes)
struct RouteCommand {
    enum class Kind { list, add, remove, move, setDefault };
    Kind kind = Kind::list;
    std::optional<RouteRule> rule; // add
    int index = 0;                 // remove, move: from 1
    int to = 0;                    // move: from 1
    QString printerId;             // setDefault

    // Throws MalformedDataError with a one-line reason and the usage when the words are not
    // one of the forms above.
    static RouteCommand parse(const QStringList& words);
    static QString usage();

    friend bool operator==(const RouteCommand&, const RouteCommand&) = default;
};

// The words that add `rule` again: "inbox user-2 Front_Desk".
QString routeRuleWords(const RouteRule& rule);

// What `route list` prints: one numbered line per rule, in the order they are tried, then
// the default printer ("Default: none" when no printer is chosen).
QString formatRoutes(const QList<RouteRule>& rules, const std::optional<QString>& defaultPrinter);

} // namespace quorvel
