/*
 * Builds the User-Agent text from the application version and the first version number in the
 * kernel's version string.
 */
#include "config/user_agent.h"

#include "config/environment.h"

#include <QRegularExpression>
#include <QSysInfo>

namespace quorvel {

QString parseOsVersion(const QString& text) {
    // [0-9], not \d: QRegularExpression's \d also matches non-ASCII digits.
    static const QRegularExpression version(QStringLiteral("[0-9]+(\\.[0-9]+)+|[0-9]+"));
    // The dotted alternative stands first because the first one that matches wins: the other way
    // round, "6.1.0" would give "6".
    const QRegularExpressionMatch match = version.match(text);
    return match.hasMatch() ? match.captured(0) : QStringLiteral("unknown");
}

QString desktopUserAgent(const QString& osVersionText) {
    return QStringLiteral("Quorvel-Desktop/") + appVersion() + QStringLiteral(" (Linux ") +
           parseOsVersion(osVersionText) + QStringLiteral(")");
}

QString desktopUserAgent() {
    return desktopUserAgent(QSysInfo::kernelVersion());
}

} // namespace quorvel
