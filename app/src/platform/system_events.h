#pragma once

#include "engine/method_channel.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace quorvel {

// What the application does on each of the host's system events. Each is called once per
// event and must not throw; one that starts asynchronous work starts it without waiting (the
// event is answered at once). An empty handler ignores its event.
struct SystemEventHandlers {
    std::function<void()> onSleep;     // "sleep": the computer is about to sleep
    std::function<void()> onWake;      // "wake": the computer woke up
    std::function<void()> onLock;      // "locked": the screen was locked
    std::function<void()> onUnlock;    // "unlocked": the screen was unlocked
    std::function<void()> onActivated; // "activated": the application became active
    // "printAgain" {"faxId": id}: the user chose "Print again" on a notification of that fax.
    std::function<void(QString faxId)> onPrintAgain;
};

// The library's side of the system channel for window, notification and quit requests, and
// the receiver of the host's system events.
class SystemEvents {
public:
    // Installs the receiver of the host's events on `channel` at once, replacing any earlier
    // one. The receiver answers every call with success and no value, whatever its name; it
    // stays installed, holding `handlers`, until replaced or until the transport closes.
    SystemEvents(MethodChannel channel, SystemEventHandlers handlers);

    // Each sends its request and completes once the host has answered. A host that does not
    // handle it is ignored; any other failure (an error reply raises PlatformError, an
    // unreadable reply MalformedDataError) propagates.
    static QCoro::Task<> showWindow(MethodChannel channel);
    // `printAgainFaxId`, when set, asks for a "Print again" action on the notification; the
    // host sends "printAgain" when the user chooses it.
    static QCoro::Task<> notify(MethodChannel channel, QString title, QString body,
                                std::optional<QString> printAgainFaxId = std::nullopt);
    static QCoro::Task<> quit(MethodChannel channel);
};

} // namespace quorvel
