#pragma once

#include <QString>

namespace quorvel {

// "Quorvel-Desktop/<version> (Linux <kernel version>)", the User-Agent of every request.
QString desktopUserAgent();

// The same text for a given operating-system version text (the kernel version on Linux).
QString desktopUserAgent(const QString& osVersionText);

// The leftmost run of ASCII digits with every directly following ".digits" group
// ("6.1.0-18-amd64" gives "6.1.0"); "unknown" when the text holds no digit.
QString parseOsVersion(const QString& text);

} // namespace quorvel
