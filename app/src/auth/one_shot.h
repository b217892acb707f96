#pragma once

#include <QCoroTask>
#include <QTimer>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

// An outcome that arrives once (a value or an error) and that any number of coroutines can
// co_await. Copies share the same outcome. Waiters resume from the event loop, never inside
// complete() or fail(), so whoever completes it finishes its own step first. Event-loop
// thread only.
template <typename T> class OneShot {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    OneShot()
        : _state(std::make_shared<State>()) {}

    bool isDone() const { return _state->done; }

    // The first outcome wins; later ones are ignored (returns false).
    bool complete(Stored value = Stored{}) {
        if (_state->done) return false;
        _state->value = std::move(value);
        _finish();
        return true;
    }
    bool fail(std::exception_ptr error) {
        if (_state->done) return false;
        _state->error = std::move(error);
        _finish();
        return true;
    }

    // Identifies a listener for removeListener; 0 for one that already ran.
    using ListenerId = std::uint64_t;

    // Runs `listener` once the outcome is set (at once when it already is). A listener
    // must not hold a copy of this same OneShot (that would keep it alive forever). A
    // listener holds what it captured until it runs or is removed.
    ListenerId onDone(std::function<void()> listener) const {
        if (_state->done) {
            listener();
            return 0;
        }
        const ListenerId id = ++_state->lastListenerId;
        _state->listeners.push_back({id, std::move(listener)});
        return id;
    }
    // Drops a listener that has not run, and what it captured.
    void removeListener(ListenerId id) const {
        std::erase_if(_state->listeners, [id](const auto& entry) { return entry.first == id; });
    }

    // Passes this outcome on to `other` once it is set.
    void forwardTo(OneShot other) const {
        std::weak_ptr<State> weak = _state;
        onDone([weak, other]() mutable {
            if (auto state = weak.lock()) {
                if (state->error)
                    other.fail(state->error);
                else
                    other.complete(*state->value);
            }
        });
    }

    // Awaitable: yields the value or rethrows the error.
    bool await_ready() const noexcept { return _state->done; }
    void await_suspend(std::coroutine_handle<> waiter) const { _state->waiters.push_back(waiter); }
    T await_resume() const {
        if (_state->error) std::rethrow_exception(_state->error);
        if constexpr (!std::is_void_v<T>) return *_state->value;
    }

private:
    struct State {
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        std::vector<std::pair<ListenerId, std::function<void()>>> listeners;
        ListenerId lastListenerId = 0;
    };

    void _finish() {
        auto state = _state;
        state->done = true;
        for (auto waiter : std::exchange(state->waiters, {}))
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
        for (auto& [id, listener] : std::exchange(state->listeners, {}))
            listener();
    }

    std::shared_ptr<State> _state;
};

namespace detail {
template <typename T> QCoro::Task<> settle(QCoro::Task<T> operation, OneShot<T> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            outcome.complete();
        } else {
            outcome.complete(co_await std::move(operation));
        }
    } catch (...) {
        outcome.fail(std::current_exception());
    }
}
} // namespace detail

// The operation's result, unless `stop` completes first: then `onStop` is raised at once and
// the operation goes on unobserved (its result or failure is dropped when it ends). Nothing
// is left listening on `stop` once this returns, so `stop` holds nothing of the result.
template <typename T>
QCoro::Task<T> race(QCoro::Task<T> operation, OneShot<void> stop, std::exception_ptr onStop) {
    OneShot<T> outcome;
    struct Unlisten {
        OneShot<void> stop;
        OneShot<void>::ListenerId id;
        ~Unlisten() { stop.removeListener(id); }
    } const unlisten{stop, stop.onDone([outcome, onStop]() mutable { outcome.fail(onStop); })};
    auto running = detail::settle(std::move(operation), outcome);
    co_return co_await outcome;
}

} // namespace quorvel
