#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel {

namespace detail {

// What the worker hands back. Written on the event loop only: the worker fills a local copy
// and posts it, so the two threads never touch the same fields.
template <typename Stored> struct OffLoopState {
    std::optional<Stored> value;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiter;
};

template <typename Stored> struct OffLoopAwaiter {
    std::shared_ptr<OffLoopState<Stored>> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { state->waiter = waiter; }
    void await_resume() const noexcept {}
};

} // namespace detail

// Runs blocking `work` on `pool` (the global pool when none is given) and resumes the
// awaiting coroutine on the event loop with its result, or rethrows there the exception it
// threw, with its type intact. The one way this code base leaves the event loop.
// `work` must own everything it touches: the awaiting coroutine may be long gone when it
// runs, and nothing it captures may be shared with the loop without a lock.
// The result comes back as a posted event, never from inside the call that starts the work:
// QCoro 0.8's QFuture awaiter may resume its coroutine from inside its own suspension when
// the future is already finished, which sanitizers catch as a call on a dead watcher.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work&>> runOffLoop(Work work, QThreadPool* pool = nullptr) {
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    using State = detail::OffLoopState<Stored>;

    auto state = std::make_shared<State>();
    (pool ? pool : QThreadPool::globalInstance())->start([work = std::move(work), state]() mutable {
        auto outcome = std::make_shared<State>();
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                outcome->value.emplace(true);
            } else {
                outcome->value.emplace(work());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [state = std::move(state), outcome = std::move(outcome)] {
                state->value = std::move(outcome->value);
                state->error = outcome->error;
                state->done = true;
                if (const auto waiter = std::exchange(state->waiter, {})) waiter.resume();
            },
            Qt::QueuedConnection);
    });
    co_await detail::OffLoopAwaiter<Stored>{state};
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*state->value);
}

} // namespace quorvel
