#pragma once

#include "platform/status_item.h"

#include <QIcon>
#include <QString>

namespace quorvel {

// The application's icon in every size it is drawn in, built into the program.
QIcon appIcon();

// The icon theme's name of the tray icon for `tone`: "<appId>-symbolic",
// "<appId>-attention-symbolic" or "<appId>-error-symbolic".
QString trayIconName(const QString& appId, StatusTone tone);

// The tray icon for `tone`. From the icon theme when it has the entry: the tray then hands the
// panel its name, and the panel draws the symbolic icon in its own colour. Otherwise the
// built-in pictures, given a light outline so that the dark shape shows on light and dark
// panels alike.
QIcon trayIcon(const QString& appId, StatusTone tone);

// The built-in pictures of trayIcon(), outlined.
QIcon builtInTrayIcon(StatusTone tone);

} // namespace quorvel
