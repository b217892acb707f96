#include "printing/scheduler_watch.h"

#include "common/start_detached.h"

#include <QPointer>

#include <optional>

namespace quorvel {

SchedulerWatch::SchedulerWatch(std::shared_ptr<FaxPrinter> printer, std::shared_ptr<Timers> timers,
                               QObject* parent)
    : QObject(parent)
    , _printer(std::move(printer))
    , _timers(std::move(timers)) {}

SchedulerWatch::~SchedulerWatch() = default;

void SchedulerWatch::start() {
    if (_started) return;
    _started = true;
    startDetached(_round(), QStringLiteral("Watching the printers"));
}

QCoro::Task<> SchedulerWatch::_round() {
    const QPointer<SchedulerWatch> self(this);
    std::optional<SchedulerChanges> changes;
    bool unsupported = false;
    try {
        // The adapter is not held across the wait (its task needs none of it): quitting
        // drops it, and the service ends the wait when it goes.
        QCoro::Task<SchedulerChanges> next = _printer->nextChanges();
        changes = co_await std::move(next);
    } catch (const NotificationsUnsupported&) {
        unsupported = true;
    } catch (...) {
        // The scheduler is away or refuses subscriptions: polled meanwhile, asked again later.
    }
    if (!self) co_return;
    _setWorking(changes.has_value());
    if (!self || unsupported) co_return;
    if (!changes) {
        _retry = _timers->once(retryAfter, [self] {
            if (self) startDetached(self->_round(), QStringLiteral("Watching the printers"));
        });
        co_return;
    }
    if (!changes->empty() && onChanges) onChanges(*changes);
    if (!self) co_return;
    // Each call waits for the next notifications: no pause needed between them.
    startDetached(_round(), QStringLiteral("Watching the printers"));
}

void SchedulerWatch::_setWorking(bool working) {
    if (working == _working) return;
    _working = working;
    if (onWorking) onWorking(working);
}

} // namespace quorvel
