#pragma once

#include <QString>

namespace quorvel {

// The application's name as the user sees it: the window title, the sender and default title
// of its notifications, the name in its menus. The product name from the build
// ("Quorvel Connect"), or "Quorvel" when the build gives none.
QString appName();

// `productName`, or "Quorvel" when it is empty.
QString appNameFrom(const QString& productName);

} // namespace quorvel
