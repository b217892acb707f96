#pragma once

#include <QTimer>

#include <coroutine>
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

    // Runs `listener` once the outcome is set (at once when it already is). A listener
    // must not hold a copy of this same OneShot (that would keep it alive forever).
    void onDone(std::function<void()> listener) const {
        if (_state->done)
            listener();
        else
            _state->listeners.push_back(std::move(listener));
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
        std::vector<std::function<void()>> listeners;
    };

    void _finish() {
        auto state = _state;
        state->done = true;
        for (auto waiter : std::exchange(state->waiters, {}))
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
        for (auto& listener : std::exchange(state->listeners, {}))
            listener();
    }

    std::shared_ptr<State> _state;
};

} // namespace quorvel
