/*
 * Starts coroutines that nobody awaits and checks where their failures end up: in a reporter the
 * caller passes, or by default in a Qt warning. It also checks that timer handles control their
 * timers, even when dropped inside the callback. The work waits on timers, so a test sets it up,
 * runs the event loop through settle and then reads what was recorded.
 */
#include "common/error.h"
#include "common/start_detached.h"
#include "common/timers.h"
#include "support/run_task.h"

#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <memory>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

void settle(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

QCoro::Task<int> later(std::chrono::milliseconds delay, bool fail) {
    co_await QCoro::sleepFor(delay);
    if (fail) throw Error(QStringLiteral("the disk is full"));
    co_return 7;
}

TEST(StartDetached, AFailureAfterAWaitIsReportedWithWhatFailed) {
    QStringList reports;
    const StrayErrorReporter report = [&](const QString& what, std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const Error& e) {
            reports << what + QStringLiteral(": ") + e.message();
        }
    };
    startDetached(later(20ms, true), QStringLiteral("Saving"), report);
    startDetached(later(20ms, false), QStringLiteral("Counting"), report);
    // Both tasks are still in their 20 ms sleep here. Afterwards the one that returns 7 must leave
    // no entry.
    EXPECT_TRUE(reports.isEmpty()) << "started, not awaited";
    settle(100ms);
    EXPECT_EQ(reports, QStringList{QStringLiteral("Saving: the disk is full")});
}

TEST(StartDetached, TheDefaultReportIsAWarning) {
    // Qt takes a plain function pointer as handler, so the lambda cannot capture and the list has
    // to be static. It outlives the test, hence the clear.
    static QStringList warnings;
    warnings.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (type == QtWarningMsg) warnings << message;
        });
    startDetached(later(0ms, true), QStringLiteral("Saving"));
    settle(50ms);
    qInstallMessageHandler(previous);
    EXPECT_EQ(warnings, QStringList{QStringLiteral("Saving failed: the disk is full")});
}

TEST(QtTimersTest, OnceFiresOnceAndADroppedTimerNever) {
    QtTimers timers;
    int fired = 0;
    int dropped = 0;
    auto kept = timers.once(10ms, [&] { ++fired; });
    timers.once(10ms, [&] { ++dropped; }).reset();
    settle(60ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(dropped, 0);
}

TEST(QtTimersTest, ATimerMayBeDroppedFromItsOwnCallback) {
    QtTimers timers;
    int fired = 0;
    std::unique_ptr<ArmedTimer> every;
    every = timers.every(5ms, [&] {
        // The third tick destroys the timer while its callback is still running. The 80 ms wait
        // has room for further 5 ms ticks, so a timer that went on would push the count past
        // three.
        if (++fired == 3) every.reset();
    });
    settle(80ms);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(every, nullptr);
}

} // namespace
} // namespace quorvel
