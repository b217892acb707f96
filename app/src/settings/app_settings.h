#pragma once

#include "printing/printing_service.h"
#include "routing/route_rules.h"

#include <QList>
#include <QString>

#include <boost/json/object.hpp>

#include <optional>

namespace quorvel {

// Where the sign-in tokens are kept: the desktop keyring, or a file of the user's own that the
// admin chose for a machine without a keyring.
enum class TokenStorage { keyring, file };

// The job options the user chose for one printer.
struct PrinterOptions {
    QString printerId;
    JobOptions options;

    friend bool operator==(const PrinterOptions&, const PrinterOptions&) = default;
};

// The user's settings. The controller holds one instance and changes its fields in place.
struct AppSettings {
    std::optional<QString> printerId;   // absent: no printer chosen, so no polling
    std::optional<QString> printerName; // shown while the printer is not installed
    bool paused = false;
    bool stampPages = true;
    bool loginItemDefaulted = false;
    TokenStorage tokenStorage = TokenStorage::keyring;
    // Tried in order before the chosen printer, which takes every fax no rule takes.
    QList<RouteRule> routes;
    // Job options the user chose, by printer.
    QList<PrinterOptions> printerOptions;

    // The options chosen for `printerId`; none when the user chose none.
    JobOptions jobOptions(const QString& printerId) const;
    void setJobOptions(const QString& printerId, const JobOptions& options);

    // Reads the settings file's object. Only the literal true turns "paused" and
    // "loginItemDefaulted" on, only the literal false turns "stampPages" off, and only the text
    // "file" under "tokenStore" keeps the tokens in a file; unknown keys are ignored. Throws
    // MalformedDataError when "printerId" or "printerName" is present but not a string, so that
    // the whole file is rejected. A rule or a printer's options that cannot be read are left out
    // with a warning, and the rest of the file kept.
    static AppSettings fromJson(const boost::json::object& json);

    // Keys in file order; the printer keys only when present, "tokenStore" only for a file,
    // "routes" and "printerOptions" only when there are some.
    boost::json::object toJson() const;

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

} // namespace quorvel
