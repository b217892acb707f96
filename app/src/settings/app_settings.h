#pragma once

#include <QString>

#include <boost/json/object.hpp>

#include <optional>

namespace quorvel {

// The user's settings. The controller holds one instance and changes its fields in place.
struct AppSettings {
    std::optional<QString> printerId;   // absent: no printer chosen, so no polling
    std::optional<QString> printerName; // shown while the printer is not installed
    bool paused = false;
    bool stampPages = true;
    bool loginItemDefaulted = false;

    // Reads the settings file's object. Only the literal true turns "paused" and
    // "loginItemDefaulted" on and only the literal false turns "stampPages" off; unknown keys
    // are ignored. Throws MalformedDataError when "printerId" or "printerName" is present but
    // not a string, so that the whole file is rejected.
    static AppSettings fromJson(const boost::json::object& json);

    // Keys in file order; the printer keys only when present.
    boost::json::object toJson() const;

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

} // namespace quorvel
