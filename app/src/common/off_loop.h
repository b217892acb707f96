#pragma once

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel {

// Runs blocking `work` on `pool` (the global pool when none is given) and resumes the
// awaiting coroutine on the event loop with its result, or rethrows there the exception it
// threw, with its type intact. The one way this code base leaves the event loop.
// `work` must own everything it touches: the awaiting coroutine may be long gone when it
// runs, and nothing it captures may be shared with the loop without a lock.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work&>> runOffLoop(Work work, QThreadPool* pool = nullptr) {
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    struct Outcome {
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    auto body = [work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                outcome.value.emplace(true);
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    };
    Outcome outcome =
        co_await QtConcurrent::run(pool ? pool : QThreadPool::globalInstance(), std::move(body));
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome.value);
}

} // namespace quorvel
