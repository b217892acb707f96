#include "common/timers.h"

#include <QTimer>

namespace quorvel {

namespace {

class QtArmedTimer final : public ArmedTimer {
public:
    QtArmedTimer(std::chrono::milliseconds interval, bool singleShot, std::function<void()> fire)
        : _timer(new QTimer) {
        _timer->setSingleShot(singleShot);
        // A coarse timer may fire up to 5% early (over 20 s, up to half a second): a deadline
        // or a poll interval must never end before its time.
        _timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(_timer, &QTimer::timeout, _timer, std::move(fire));
        _timer->start(interval);
    }
    // The callback may be what drops this timer, while the timer is still emitting: stop it
    // now and delete it once the event loop is back.
    ~QtArmedTimer() override {
        _timer->stop();
        _timer->deleteLater();
    }

private:
    QTimer* _timer;
};

} // namespace

std::unique_ptr<ArmedTimer> QtTimers::once(std::chrono::milliseconds delay,
                                           std::function<void()> fire) {
    return std::make_unique<QtArmedTimer>(delay, true, std::move(fire));
}

std::unique_ptr<ArmedTimer> QtTimers::every(std::chrono::milliseconds interval,
                                            std::function<void()> fire) {
    return std::make_unique<QtArmedTimer>(interval, false, std::move(fire));
}

} // namespace quorvel
