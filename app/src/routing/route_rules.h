#pragma once

#include <QList>
#include <QString>

#include <boost/json/fwd.hpp>

#include <optional>

namespace quorvel {

// What a rule compares: the fax's inbox (its user id), or its sender's number.
enum class RouteMatch {
    inbox,        // the inbox's user id, exactly
    senderPrefix, // the sender's number starts with the value (digits compared)
    senderExact,  // the sender's number is the value (digits compared)
};

// "inbox", "senderPrefix", "sender": the settings file's names.
QString routeMatchName(RouteMatch match);
std::optional<RouteMatch> routeMatchFromName(QStringView name);

// One routing rule: faxes it matches print on `printerId`.
struct RouteRule {
    RouteMatch match = RouteMatch::inbox;
    QString value;                      // a user id, or a number (separators dropped)
    QString printerId;                  // the CUPS queue
    std::optional<QString> printerName; // shown while the queue is not installed

    // The rule's value as written in the settings; a number is kept as given apart from
    // spaces, dashes, dots and brackets. Throws MalformedDataError with a reason the user can
    // act on: an empty value, a number that is not "+" and digits, an empty printer.
    static RouteRule make(RouteMatch match, const QString& value, const QString& printerId,
                          std::optional<QString> printerName = std::nullopt);

    boost::json::object toJson() const;
    // Throws MalformedDataError when a key is missing or of the wrong type, or make() does.
    static RouteRule fromJson(const boost::json::value& json);

    friend bool operator==(const RouteRule&, const RouteRule&) = default;
};

// What a fax is routed by.
struct FaxOrigin {
    std::optional<QString> userId;
    std::optional<QString> fromNumber;
};

// A number with its separators dropped: "+1 (617) 555-0106" is "+16175550106". Empty when
// anything but a leading "+", digits and separators is in it.
QString normalizedNumber(const QString& number);

// Whether `rule` takes a fax from `origin`.
bool routeMatches(const RouteRule& rule, const FaxOrigin& origin);

// The printer of the first rule that matches, else `defaultPrinter`.
std::optional<QString> routePrinter(const QList<RouteRule>& rules,
                                    const std::optional<QString>& defaultPrinter,
                                    const FaxOrigin& origin);

} // namespace quorvel
