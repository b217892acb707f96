#pragma once

#include "common/timers.h"
#include "printing/fax_printer.h"
#include "printing/printing_service.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace quorvel {

// Follows the scheduler's own notifications from start() for as long as it lives, and says
// whether they work; while they do not, the owner polls instead. A printer adapter that sends
// none is not asked again; a scheduler that fails is asked again after `retryAfter`.
//
// Event-loop thread only; it may be destroyed while it waits.
class SchedulerWatch : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds retryAfter{60};

    SchedulerWatch(std::shared_ptr<FaxPrinter> printer, std::shared_ptr<Timers> timers,
                   QObject* parent = nullptr);
    ~SchedulerWatch() override;

    // Each batch of changes, as it comes.
    std::function<void(const SchedulerChanges&)> onChanges;
    // The notifications started or stopped working.
    std::function<void(bool working)> onWorking;

    void start();
    bool working() const { return _working; }

private:
    QCoro::Task<> _round();
    void _setWorking(bool working);

    std::shared_ptr<FaxPrinter> _printer;
    std::shared_ptr<Timers> _timers;
    std::unique_ptr<ArmedTimer> _retry;
    bool _started = false;
    bool _working = false;
};

} // namespace quorvel
