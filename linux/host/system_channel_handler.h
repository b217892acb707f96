#pragma once

#include "desktop_notifier.h"
#include "engine/method_channel.h"
#include "platform/login_item.h"
#include "system_event_observer.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// Shows a desktop notification; returns without waiting for it. `printAgain`, when set, is
// what its "Print again" action does.
using NotifyAction = std::function<void(const QString& title, const QString& body,
                                        std::function<void()> printAgain)>;

// Notifications through `notifier` (none when it is null), "Print again" as their action where
// the desktop shows actions.
NotifyAction notifyThrough(std::shared_ptr<DesktopNotifier> notifier);

// What the host does for the library's requests on the system channel.
struct HostActions {
    // Shows the main window and brings it to the front.
    std::function<void()> showWindow;
    NotifyAction notify;
    // Ends the application (through the normal shutdown).
    std::function<void()> quit;
};

// The host's side of the system channel: answers the library's requests and sends it the
// desktop's events. Until open() events are dropped; after it they go to the library without
// waiting for an answer. Main thread only.
class SystemChannelHandler {
public:
    // `appName` titles a notification that comes without one. Requests in flight keep what
    // they need, so this object may go while one is being answered.
    SystemChannelHandler(QString appName, std::shared_ptr<LoginItem> loginItem,
                         HostActions actions);
    // Removes the handler from the channel.
    ~SystemChannelHandler();
    SystemChannelHandler(const SystemChannelHandler&) = delete;
    SystemChannelHandler& operator=(const SystemChannelHandler&) = delete;

    // Installs the handler on `channel`, the host's end of the system channel. Call once.
    void open(MethodChannel channel);

    // Sends the event's name to the library, fire and forget; dropped before open(). A
    // notification the library asked for with a fax to print again ("printAgain": its id)
    // sends "printAgain" {"faxId": id} the same way when the user chooses that action.
    void sendEvent(SystemEvent event) const;

private:
    struct Shared;
    static QCoro::Task<MethodReply> _handle(std::shared_ptr<Shared> shared, MethodCall call);

    std::shared_ptr<Shared> _shared;
};

} // namespace quorvel
