#include "config/environment.h"

#include <QHostAddress>
#include <QUrl>

namespace quorvel {

namespace {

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

QString appIdentifier() {
    return QStringLiteral(QUORVEL_APP_ID);
}

QString appVersion() {
    return QStringLiteral(QUORVEL_APP_VERSION);
}

} // namespace quorvel
