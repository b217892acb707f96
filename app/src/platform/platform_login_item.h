#pragma once

#include "engine/method_channel.h"
#include "platform/login_item.h"

#include <optional>

namespace quorvel {

// The login item as the host keeps it, asked over the system channel. Holds no state; a call
// in flight does not need this object.
class PlatformLoginItem final : public LoginItem {
public:
    explicit PlatformLoginItem(MethodChannel channel)
        : _channel(std::move(channel)) {}

    // Any failure reads as `unsupported`.
    QCoro::Task<LoginItemStatus> status() override;
    // On any failure, the result of a fresh status().
    QCoro::Task<LoginItemStatus> setEnabled(bool enabled) override;
    // Every failure is ignored.
    QCoro::Task<> openSettings() override;
    // Any failure reads as false.
    QCoro::Task<bool> canOpenSettings() override;

private:
    static LoginItemStatus _parse(const std::optional<QString>& text);
    static QCoro::Task<LoginItemStatus> _status(MethodChannel channel);
    static QCoro::Task<LoginItemStatus> _setEnabled(MethodChannel channel, bool enabled);
    static QCoro::Task<> _openSettings(MethodChannel channel);
    static QCoro::Task<bool> _canOpenSettings(MethodChannel channel);

    MethodChannel _channel;
};

} // namespace quorvel
