/*
 * Decides which servers the application talks to and refuses base URLs that would send plain http
 * off the machine. Both environments rest on checkedBaseUrl, which throws. readServiceUrlOverride
 * wraps it for the environment variable, turns the exception into a refusal line and narrows the
 * rule to loopback hosts. forProcess then picks the sandbox for an accepted URL and the build
 * settings otherwise.
 */
#include "config/environment.h"

#include <QHostAddress>
#include <QTextStream>
#include <QUrl>

namespace quorvel {

namespace {

// The name is compared as text and setAddress parses numeric addresses only, so no DNS lookup
// happens and a name such as "example.com" counts as remote.
bool isLoopbackHost(const QString& host) {
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

} // namespace

QString checkedBaseUrl(const QString& text, const QString& what) {
    QString trimmed = text.trimmed();
    while (trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const QUrl url(trimmed, QUrl::StrictMode);
    const auto refuse = [&](const QString& why) {
        return ConfigurationError(what + QStringLiteral(" \"") + text + QStringLiteral("\" ") +
                                  why);
    };
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw refuse(QStringLiteral("is not an absolute URL"));
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        throw refuse(QStringLiteral("must not carry a query, a fragment or user information"));
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https") return trimmed;
    if (scheme == u"http" && isLoopbackHost(url.host())) return trimmed;
    throw refuse(QStringLiteral("must use https (plain http only on a loopback address)"));
}

AppEnvironment::AppEnvironment(QString name, QString apiBaseUrl, QString authBaseUrl)
    : _name(std::move(name))
    , _apiBaseUrl(std::move(apiBaseUrl))
    , _authBaseUrl(std::move(authBaseUrl)) {}

AppEnvironment AppEnvironment::withUrls(const QString& apiBaseUrl, const QString& authBaseUrl) {
    return AppEnvironment(
        QStringLiteral("prod"),
        checkedBaseUrl(apiBaseUrl, QStringLiteral("The inbox API base URL")),
        checkedBaseUrl(authBaseUrl, QStringLiteral("The sign-in server base URL")));
}

AppEnvironment AppEnvironment::prod() {
    return withUrls(QStringLiteral(QUORVEL_API_BASE_URL), QStringLiteral(QUORVEL_AUTH_BASE_URL));
}

// A URL coming from forProcess has been accepted once already; checking it again gives the same
// text, and direct callers get the same loopback rule.
AppEnvironment AppEnvironment::sandbox(const QString& baseUrl) {
    const ServiceUrlOverride accepted = readServiceUrlOverride(baseUrl);
    if (accepted.baseUrl.isEmpty())
        throw ConfigurationError(QStringLiteral("The sandbox URL \"") + baseUrl +
                                 QStringLiteral("\" is not on a loopback address"));
    return AppEnvironment(QStringLiteral("sandbox"), accepted.baseUrl, accepted.baseUrl);
}

AppEnvironment AppEnvironment::forProcess() {
    return forProcess(qEnvironmentVariable(serviceUrlVariable),
                      [](const QString& line) { QTextStream(stderr) << line << Qt::endl; });
}

AppEnvironment AppEnvironment::forProcess(const QString& overrideValue,
                                          const std::function<void(const QString&)>& report) {
    const ServiceUrlOverride found = readServiceUrlOverride(overrideValue);
    if (!found.refusal.isEmpty()) report(found.refusal);
    // Empty for a blank value as well as a refused one; only the refused one has been reported by
    // now.
    if (found.baseUrl.isEmpty()) return prod();
    return sandbox(found.baseUrl);
}

ServiceUrlOverride readServiceUrlOverride(const QString& value) {
    if (value.trimmed().isEmpty()) return {};
    // Only the message uses this copy: a line break shows as "?", while the check below still sees
    // the value as it was given.
    QString shown = value; // kept on one line whatever the variable holds
    for (QChar& c : shown)
        if (c.category() == QChar::Other_Control) c = u'?';
    const QString refusal = QLatin1String(serviceUrlVariable) + QStringLiteral(" ignored: \"") +
                            shown +
                            QStringLiteral("\" is not an http(s) URL on a loopback address "
                                           "(127.0.0.0/8, ::1, localhost)");
    QString checked;
    try {
        checked = checkedBaseUrl(value, QLatin1String(serviceUrlVariable));
    } catch (const ConfigurationError&) {
        return {{}, refusal};
    }
    const QUrl url(checked, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if ((scheme != u"http" && scheme != u"https") || !isLoopbackHost(url.host()))
        return {{}, refusal};
    return {checked, {}};
}

QString appIdentifier() {
    return QStringLiteral(QUORVEL_APP_ID);
}

QString appVersion() {
    return QStringLiteral(QUORVEL_APP_VERSION);
}

} // namespace quorvel
