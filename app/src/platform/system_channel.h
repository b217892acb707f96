#pragma once

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"

#include <QString>

namespace quorvel {

// The one channel between the library and the host: window, notification, quit and
// login-item requests one way, the system's sleep, wake, lock, unlock and activation events
// the other. Its name is the application identifier followed by "/system"; both ends use it.
QString systemChannelName();

// The system channel on `messenger`'s end of the transport.
MethodChannel systemChannel(BinaryMessenger messenger);

} // namespace quorvel
