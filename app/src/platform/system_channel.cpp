/*
 * Derives the channel name from the configured application identifier, so changing that identifier
 * renames the channel too.
 */
#include "platform/system_channel.h"

#include "config/environment.h"

namespace quorvel {

QString systemChannelName() {
    return appIdentifier() + QStringLiteral("/system");
}

MethodChannel systemChannel(BinaryMessenger messenger) {
    return MethodChannel(systemChannelName(), std::move(messenger));
}

} // namespace quorvel
