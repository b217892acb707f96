/*
 * Turns inbox API records into fax values, throwing for a bad id, status or receivedAt type and
 * leaving other unusable fields absent. FaxDetail::fromJson starts from ReceivedFax::fromJson, so
 * the same exceptions leave both.
 */
#include "inbox/received_fax.h"

#include "common/error.h"
#include "common/iso_time.h"
#include "common/json_number.h"

#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace quorvel {

namespace {

QString toQString(const boost::json::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace

ReceivedFax ReceivedFax::fromJson(const boost::json::object& json) {
    ReceivedFax fax;

    const auto* id = json.if_contains("id");
    if (!id || !id->is_string())
        throw MalformedDataError(QStringLiteral("fax record without a text id"));
    fax.id = toQString(id->get_string());

    // A missing or null status stays an empty string, which isPrintable turns down.
    if (const auto* status = json.if_contains("status"); status && !status->is_null()) {
        if (!status->is_string())
            throw MalformedDataError(QStringLiteral("fax record with a non-text status"));
        fax.status = toQString(status->get_string());
    }

    if (const auto* at = json.if_contains("receivedAt"); at && !at->is_null()) {
        if (!at->is_string())
            throw MalformedDataError(QStringLiteral("fax record with a non-text receivedAt"));
        const auto& s = at->get_string();
        // Text that is not a date leaves receivedAt empty without an error; only a value of
        // another type throws.
        fax.receivedAt = parseIsoDate(std::string_view(s.data(), s.size()));
    }

    // 2.7 gives 2, while "3" as text or 1e300 gives no count. No lower bound is passed, so a
    // negative number is kept.
    if (const auto* pages = json.if_contains("pageCount")) fax.pageCount = jsonIntegerPart(*pages);

    if (const auto* key = json.if_contains("s3Key"))
        fax.stored = key->is_string() && !key->get_string().empty();

    // An empty string is kept here as a present value, unlike downloadUrl below.
    if (const auto* user = json.if_contains("userId"); user && user->is_string())
        fax.userId = toQString(user->get_string());

    if (const auto* from = json.if_contains("fromNumber"); from && from->is_string())
        fax.fromNumber = toQString(from->get_string());

    return fax;
}

// The comparison is exact, so "Received" or an unknown status is not printable.
bool ReceivedFax::isPrintable() const {
    return stored && (status == u"received" || status == u"read");
}

FaxDetail FaxDetail::fromJson(const boost::json::object& json) {
    FaxDetail detail{ReceivedFax::fromJson(json), std::nullopt};
    if (const auto* url = json.if_contains("downloadUrl");
        url && url->is_string() && !url->get_string().empty())
        detail.downloadUrl = toQString(url->get_string());
    return detail;
}

QString FaxRef::toString() const {
    return QStringLiteral("FaxRef(") + faxId + QLatin1Char(')');
}

} // namespace quorvel
