#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <utility>

namespace quorvel {

// Receives the failure of work started without waiting: `what` names the work.
using StrayErrorReporter = std::function<void(const QString& what, std::exception_ptr error)>;

// Writes the failure as a warning (qWarning): a stray failure is a fault to be seen, never
// one to drop.
void reportStrayError(const QString& what, std::exception_ptr error);

namespace detail {
template <typename T>
QCoro::Task<> watchDetached(QCoro::Task<T> task, QString what, StrayErrorReporter report) {
    try {
        co_await std::move(task);
    } catch (...) {
        (report ? report : reportStrayError)(what, std::current_exception());
    }
}
} // namespace detail

// Starts `task` without waiting for it: the one way to do so wherever the design says "without
// waiting". The task runs to its end on its own; an exception it ends with goes to `report`
// (reportStrayError by default) instead of being dropped. Its result, if any, is ignored.
// Event-loop thread only.
template <typename T>
void startDetached(QCoro::Task<T> task, QString what, StrayErrorReporter report = {}) {
    // A QCoro task runs on when its handle is dropped; the watcher is such a task too.
    auto watcher = detail::watchDetached(std::move(task), std::move(what), std::move(report));
}

} // namespace quorvel
