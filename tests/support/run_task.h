#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quorvel::test {

namespace detail {
template <typename T> struct RunState {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value = co_await std::move(task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}
} // namespace detail

// Runs the event loop until the task finishes or `limit` passes; rethrows the task's
// exception (QCoro::waitFor would hang on one). Tests only: production code never nests loops.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto state = std::make_shared<detail::RunState<T>>();
    auto driver = detail::drive(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(limit, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
    if (!state->done)
        throw std::runtime_error("runTask: the task did not finish in time");
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

} // namespace quorvel::test
