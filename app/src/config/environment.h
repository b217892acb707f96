#pragma once

#include "common/error.h"

#include <QString>

#include <functional>

namespace quorvel {

// A base URL that cannot be used: not absolute, not https on a remote host, or carrying a
// query or fragment. Raised when the environment is built, so a bad build setting stops
// the application at start-up instead of sending a token in the clear later.
class ConfigurationError : public Error {
public:
    using Error::Error;
};

// Which inbox API and which authorization server the application talks to. There is one
// deployment, "prod"; tests build it with loopback URLs through `withUrls`, and the sandbox
// (a local stand-in for the service) is reached through QUORVEL_SERVICE_URL.
class AppEnvironment {
public:
    // The build settings (QUORVEL_API_BASE_URL, QUORVEL_AUTH_BASE_URL). Throws ConfigurationError.
    static AppEnvironment prod();

    // What the running application uses: `sandbox` at the URL in QUORVEL_SERVICE_URL when
    // `readServiceUrlOverride` accepts it, else `prod`. A refused value is ignored after one
    // line to `report` (by default stderr). Throws ConfigurationError for bad build settings.
    static AppEnvironment forProcess();
    static AppEnvironment forProcess(const QString& overrideValue,
                                     const std::function<void(const QString&)>& report);

    // A local stand-in for the service that answers both the inbox API and sign-in at
    // `baseUrl`, which must be on a loopback address. Named "sandbox", so its tokens, its
    // ledger and its ledger identity never mix with those of a real account.
    // Throws ConfigurationError.
    static AppEnvironment sandbox(const QString& baseUrl);

    // The "prod" environment pointed at other servers. A base URL must be https unless its
    // host is a loopback address (127.0.0.0/8, ::1, localhost); trailing slashes are dropped.
    // Throws ConfigurationError.
    static AppEnvironment withUrls(const QString& apiBaseUrl, const QString& authBaseUrl);

    // "prod" or "sandbox": part of keychain key names and of the ledger file's name.
    const QString& name() const { return _name; }
    // Absolute base URLs without a trailing slash; request paths are appended to them.
    const QString& apiBaseUrl() const { return _apiBaseUrl; }
    const QString& authBaseUrl() const { return _authBaseUrl; }

private:
    AppEnvironment(QString name, QString apiBaseUrl, QString authBaseUrl);

    QString _name;
    QString _apiBaseUrl;
    QString _authBaseUrl;
};

// The reverse-DNS application identifier (build setting QUORVEL_APP_ID): the system channel
// name prefix, the OAuth "software_id" and the desktop file id.
QString appIdentifier();

// The application version, e.g. "1.0.2".
QString appVersion();

// The variable that points the application at a sandbox without a rebuild.
inline constexpr char serviceUrlVariable[] = "QUORVEL_SERVICE_URL";

// The outcome of reading QUORVEL_SERVICE_URL. Only http or https on a loopback host
// (127.0.0.0/8, ::1, localhost) is accepted, so the variable cannot send a real installation's
// tokens to another machine.
struct ServiceUrlOverride {
    QString baseUrl; // the accepted URL without trailing slashes; empty when none was accepted
    QString refusal; // one line saying why a set value was ignored; empty otherwise
};
ServiceUrlOverride readServiceUrlOverride(const QString& value);

// Checks one base URL by the rule of AppEnvironment::withUrls and returns it without trailing
// slashes. `what` names the setting in the error message. Throws ConfigurationError.
QString checkedBaseUrl(const QString& url, const QString& what);

} // namespace quorvel
