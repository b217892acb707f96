#pragma once

#include <QString>

#include <boost/json/object.hpp>

#include <optional>

namespace quorvel {

// Where the sign-in tokens are kept: the desktop keyring, or a file of the user's own that the
// admin chose for a machine without a keyring.
enum class TokenStorage { keyring, file };

// The user's settings. The controller holds one instance and changes its fields in place.
struct AppSettings {
    std::optional<QString> printerId;   // absent: no printer chosen, so no polling
    std::optional<QString> printerName; // shown while the printer is not installed
    bool paused = false;
    bool stampPages = true;
    bool loginItemDefaulted = false;
    TokenStorage tokenStorage = TokenStorage::keyring;

    // Reads the settings file's object. Only the literal true turns "paused" and
    // "loginItemDefaulted" on, only the literal false turns "stampPages" off, and only the text
    // "file" under "tokenStore" keeps the tokens in a file; unknown keys are ignored. Throws
    // MalformedDataError when "printerId" or "printerName" is present but not a string, so that the
    // whole file is rejected.
    static AppSettings fromJson(const boost::json::object& json);

    // Keys in file order; the printer keys only when present, "tokenStore" only for a file.
    boost::json::object toJson() const;

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

} // namespace quorvel
