/*
 * Builds, stores and applies routing rules. RouteRule::make checks and normalizes a rule's value
 * once, and fromJson goes through it too, so matching has to normalize only the fax's number and
 * can then compare plain strings. Rules are tried in list order and the first match decides;
 * without one the default printer is used, which may be absent.
 */
#include "routing/route_rules.h"

#include "common/error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorvel {

namespace {

QString text(const boost::json::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The named byte array keeps the bytes alive while the view points into them; the returned string
// has its own copy.
boost::json::string json(const QString& s) {
    const QByteArray utf8 = s.toUtf8();
    return boost::json::string(boost::json::string_view(utf8.constData(), size_t(utf8.size())));
}

// An empty text passes here; make() is what refuses it.
QString requiredText(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    if (!value || !value->is_string())
        throw MalformedDataError(QStringLiteral("The rule's \"%1\" is missing or not a text")
                                     .arg(QString::fromLatin1(key.data(), qsizetype(key.size()))));
    return text(value->get_string());
}

bool isSeparator(QChar c) {
    return c == u' ' || c == u'-' || c == u'.' || c == u'(' || c == u')';
}

} // namespace

// Written to the settings by toJson and read back by fromJson, so changing a name makes rules
// already stored unreadable. "sender" means the exact match.
QString routeMatchName(RouteMatch match) {
    switch (match) {
    case RouteMatch::inbox:
        return QStringLiteral("inbox");
    case RouteMatch::senderPrefix:
        return QStringLiteral("senderPrefix");
    case RouteMatch::senderExact:
        return QStringLiteral("sender");
    }
    return {};
}

// Compares against routeMatchName, so both directions agree; the comparison is case-sensitive. A
// new kind must be added to this list to be read back.
std::optional<RouteMatch> routeMatchFromName(QStringView name) {
    for (RouteMatch match : {RouteMatch::inbox, RouteMatch::senderPrefix, RouteMatch::senderExact})
        if (routeMatchName(match) == name) return match;
    return std::nullopt;
}

// A "+" counts only before the first digit, though separators may precede it: "(+44) 20" gives
// "+4420", while "1+2" and "++44" give an empty result. A lone "+" comes back as "+", which
// callers must handle.
QString normalizedNumber(const QString& number) {
    QString digits;
    for (qsizetype i = 0; i < number.size(); ++i) {
        const QChar c = number[i];
        // isDigit also accepts digits of other scripts; the limit to ASCII keeps equal numbers
        // equal as strings.
        if (c.isDigit() && c.unicode() < 128)
            digits += c;
        else if (c == u'+' && digits.isEmpty() && !number.left(i).contains(u'+'))
            digits += c;
        else if (!isSeparator(c))
            return {};
    }
    return digits;
}

RouteRule RouteRule::make(RouteMatch match, const QString& value, const QString& printerId,
                          std::optional<QString> printerName) {
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty()) throw MalformedDataError(QStringLiteral("The rule has no value"));
    if (printerId.trimmed().isEmpty())
        throw MalformedDataError(QStringLiteral("The rule has no printer"));
    QString kept = trimmed;
    // A user id is compared exactly, so it is only trimmed; its dashes and dots must survive. Both
    // sender kinds are reduced to a bare number.
    if (match != RouteMatch::inbox) {
        kept = normalizedNumber(trimmed);
        // As a prefix, an empty value would match every number, and "+" every number written with
        // one.
        if (kept.isEmpty() || kept == u"+")
            throw MalformedDataError(
                QStringLiteral("\"%1\" is not a fax number: use digits, with a leading + "
                               "where it has one")
                    .arg(trimmed));
    }
    return RouteRule{match, kept, printerId.trimmed(), std::move(printerName)};
}

boost::json::object RouteRule::toJson() const {
    boost::json::object object;
    object.emplace("match", json(routeMatchName(match)));
    object.emplace("value", json(value));
    object.emplace("printerId", json(printerId));
    if (printerName) object.emplace("printerName", json(*printerName));
    return object;
}

// Ends in make(), so a rule edited by hand meets the same checks as one from the command line.
RouteRule RouteRule::fromJson(const boost::json::value& value) {
    const boost::json::object* object = value.if_object();
    if (!object) throw MalformedDataError(QStringLiteral("The rule is not an object"));
    const QString matchName = requiredText(*object, "match");
    const std::optional<RouteMatch> match = routeMatchFromName(matchName);
    if (!match) throw MalformedDataError(QStringLiteral("Unknown rule kind \"%1\"").arg(matchName));
    std::optional<QString> name;
    // The name is only for display, so a wrong type is ignored rather than costing the whole rule.
    if (const boost::json::value* n = object->if_contains("printerName"))
        if (n->is_string()) name = text(n->get_string());
    return make(*match, requiredText(*object, "value"), requiredText(*object, "printerId"),
                std::move(name));
}

// An origin that lacks the compared detail doesn't match; such a fax is left to other rules or the
// default.
bool routeMatches(const RouteRule& rule, const FaxOrigin& origin) {
    switch (rule.match) {
    case RouteMatch::inbox:
        return origin.userId && *origin.userId == rule.value;
    case RouteMatch::senderPrefix:
    case RouteMatch::senderExact: {
        if (!origin.fromNumber) return false;
        // rule.value is already normalized by make(). The "+" takes part in the comparison: prefix
        // "+1617" takes "+1 617-555-0106" but not "1 617-555-0106".
        const QString number = normalizedNumber(*origin.fromNumber);
        if (number.isEmpty()) return false;
        return rule.match == RouteMatch::senderExact ? number == rule.value
                                                     : number.startsWith(rule.value);
    }
    }
    return false;
}

std::optional<QString> routePrinter(const QList<RouteRule>& rules,
                                    const std::optional<QString>& defaultPrinter,
                                    const FaxOrigin& origin) {
    // Order matters: with "+1" ahead of "+1617", the second rule is never reached. Narrow rules
    // belong first.
    for (const RouteRule& rule : rules)
        if (routeMatches(rule, origin)) return rule.printerId;
    return defaultPrinter;
}

} // namespace quorvel
