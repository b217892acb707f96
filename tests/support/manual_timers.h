#pragma once

#include "common/timers.h"

#include <QList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel::test {

// Timers that fire only when the test says so. Records every timer armed, in order; a timer
// dropped by its owner is cancelled and never fires.
class ManualTimers final : public Timers {
public:
    struct Armed {
        std::chrono::milliseconds delay;
        bool periodic = false;
        std::function<void()> fire;
        bool cancelled = false;
        int fired = 0;
    };

    std::unique_ptr<ArmedTimer> once(std::chrono::milliseconds delay,
                                     std::function<void()> fire) override {
        return _arm(delay, false, std::move(fire));
    }
    std::unique_ptr<ArmedTimer> every(std::chrono::milliseconds interval,
                                      std::function<void()> fire) override {
        return _arm(interval, true, std::move(fire));
    }

    // Every timer armed so far, cancelled ones included.
    const QList<std::shared_ptr<Armed>>& all() const { return _all; }

    // The timers still pending: not cancelled, and for a one-shot not fired yet.
    QList<std::shared_ptr<Armed>> pending() const {
        QList<std::shared_ptr<Armed>> out;
        for (const auto& timer : _all)
            if (!timer->cancelled && (timer->periodic || timer->fired == 0)) out.append(timer);
        return out;
    }
    QList<std::shared_ptr<Armed>> pending(bool periodic) const {
        QList<std::shared_ptr<Armed>> out;
        for (const auto& timer : pending())
            if (timer->periodic == periodic) out.append(timer);
        return out;
    }

    // The delay of the one-shot timer armed last that is still pending; absent when none is.
    std::optional<std::chrono::milliseconds> pendingDelay() const {
        const auto onces = pending(false);
        if (onces.isEmpty()) return std::nullopt;
        return onces.last()->delay;
    }

    // Fires a timer as the event loop would.
    static void fire(const std::shared_ptr<Armed>& timer) {
        ++timer->fired;
        timer->fire();
    }

private:
    class Handle final : public ArmedTimer {
    public:
        explicit Handle(std::shared_ptr<Armed> armed)
            : _armed(std::move(armed)) {}
        ~Handle() override { _armed->cancelled = true; }

    private:
        std::shared_ptr<Armed> _armed;
    };

    std::unique_ptr<ArmedTimer> _arm(std::chrono::milliseconds delay, bool periodic,
                                     std::function<void()> fire) {
        auto armed = std::make_shared<Armed>(Armed{delay, periodic, std::move(fire)});
        _all.append(armed);
        return std::make_unique<Handle>(armed);
    }

    QList<std::shared_ptr<Armed>> _all;
};

} // namespace quorvel::test
