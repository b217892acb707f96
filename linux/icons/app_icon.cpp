#include "app_icon.h"

namespace quorvel {

QIcon appIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1/app_icon.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace quorvel
