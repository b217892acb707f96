#pragma once

#include "common/clock.h"

#include <QHashFunctions>
#include <QList>
#include <QString>

#include <boost/json/fwd.hpp>

#include <optional>

namespace quorvel {

// One fax as the inbox API lists it. Immutable once built.
struct ReceivedFax {
    QString id;
    QString status;
    std::optional<Instant> receivedAt;
    std::optional<int> pageCount;
    bool stored = false;
    std::optional<QString> userId;
    std::optional<QString> fromNumber;

    // Throws MalformedDataError when "id" is not a string, or "status" or "receivedAt" is
    // present (not null) with a non-string value. Wrong types elsewhere give absent values.
    static ReceivedFax fromJson(const boost::json::object& json);

    // Stored on the server and in a status that may be printed.
    bool isPrintable() const;

    bool operator==(const ReceivedFax&) const = default;
};

// A fax plus the link its PDF is fetched from (without the bearer token).
struct FaxDetail {
    ReceivedFax fax;
    std::optional<QString> downloadUrl;

    // The record by ReceivedFax's rules; "downloadUrl" only when it is a non-empty string.
    static FaxDetail fromJson(const boost::json::object& json);

    bool operator==(const FaxDetail&) const = default;
};

// The account's receiving fax numbers, in server order, and its e-mail address.
struct ReceivingInfo {
    QList<QString> numbers;
    std::optional<QString> accountEmail;

    bool operator==(const ReceivingInfo&) const = default;
};

// The key of a fax in the print ledger: the owner key of its inbox and its fax id.
struct FaxRef {
    QString owner;
    QString faxId;

    bool operator==(const FaxRef&) const = default;
    // "FaxRef(<faxId>)"; the owner is not shown.
    QString toString() const;
};

inline size_t qHash(const FaxRef& ref, size_t seed = 0) noexcept {
    return qHashMulti(seed, ref.owner, ref.faxId);
}

} // namespace quorvel
