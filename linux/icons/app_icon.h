#pragma once

#include <QIcon>

namespace quorvel {

// The application's icon in every size it is drawn in, built into the program.
QIcon appIcon();

} // namespace quorvel
