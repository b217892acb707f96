/*
 * Picks the name once, on first use, falling back when the build's is empty.
 */
#include "app_name.h"

namespace quorvel {

QString appName() {
    static const QString name = appNameFrom(QStringLiteral(QUORVEL_PRODUCT_NAME));
    return name;
}

QString appNameFrom(const QString& productName) {
    return productName.isEmpty() ? QStringLiteral("Quorvel") : productName;
}

} // namespace quorvel
