/*
 * Asks the host about the login item over the system channel and turns each reply, or failure,
 * into a plain result. The public methods only forward to static coroutines that take the channel
 * by value: their frames own all they need, so a suspended call survives the destruction of this
 * object.
 */
#include "platform/platform_login_item.h"

#include <array>

namespace quorvel {

QCoro::Task<LoginItemStatus> PlatformLoginItem::status() {
    return _status(_channel);
}

QCoro::Task<LoginItemStatus> PlatformLoginItem::setEnabled(bool enabled) {
    return _setEnabled(_channel, enabled);
}

QCoro::Task<> PlatformLoginItem::openSettings() {
    return _openSettings(_channel);
}

QCoro::Task<bool> PlatformLoginItem::canOpenSettings() {
    return _canOpenSettings(_channel);
}

// Matching is exact and case-sensitive: "notFound" gives notFound, while "NotFound" or an absent
// text gives unsupported.
LoginItemStatus PlatformLoginItem::_parse(const std::optional<QString>& text) {
    if (!text) return LoginItemStatus::unsupported;
    constexpr std::array all{LoginItemStatus::enabled, LoginItemStatus::notRegistered,
                             LoginItemStatus::requiresApproval, LoginItemStatus::notFound,
                             LoginItemStatus::unsupported};
    for (const LoginItemStatus status : all)
        if (*text == loginItemStatusText(status)) return status;
    return LoginItemStatus::unsupported;
}

QCoro::Task<LoginItemStatus> PlatformLoginItem::_status(MethodChannel channel) {
    try {
        co_return _parse(co_await channel.invoke(QStringLiteral("loginItemStatus")));
    } catch (...) {
        co_return LoginItemStatus::unsupported;
    }
}

QCoro::Task<LoginItemStatus> PlatformLoginItem::_setEnabled(MethodChannel channel, bool enabled) {
    try {
        co_return _parse(co_await channel.invoke(
            QStringLiteral("setLoginItem"), ArgumentMap{{QStringLiteral("enabled"), enabled}}));
    } catch (...) {
    }
    // Reached only when the request threw, because co_await is not allowed inside a catch block. A
    // reply with unknown text does not throw, so it returns unsupported without this second query.
    co_return co_await _status(std::move(channel));
}

QCoro::Task<> PlatformLoginItem::_openSettings(MethodChannel channel) {
    try {
        co_await channel.invoke(QStringLiteral("openLoginItemsSettings"));
    } catch (...) {
    }
}

QCoro::Task<bool> PlatformLoginItem::_canOpenSettings(MethodChannel channel) {
    try {
        co_return co_await channel.invoke(QStringLiteral("canOpenLoginItemsSettings")) ==
            QStringLiteral("yes");
    } catch (...) {
        co_return false;
    }
}

} // namespace quorvel
