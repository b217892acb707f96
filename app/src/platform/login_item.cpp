/*
 * Turns a login item status into the exact text that PlatformLoginItem::_parse compares host
 * replies against, so changing a string here also changes which replies are recognised.
 */
#include "platform/login_item.h"

namespace quorvel {

QString loginItemStatusText(LoginItemStatus status) {
    switch (status) {
    case LoginItemStatus::enabled:
        return QStringLiteral("enabled");
    case LoginItemStatus::notRegistered:
        return QStringLiteral("notRegistered");
    case LoginItemStatus::requiresApproval:
        return QStringLiteral("requiresApproval");
    case LoginItemStatus::notFound:
        return QStringLiteral("notFound");
    case LoginItemStatus::unsupported:
        break;
    }
    return QStringLiteral("unsupported");
}

} // namespace quorvel
