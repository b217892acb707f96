#pragma once

#include "auth/one_shot.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>

#include <exception>
#include <functional>

namespace quorvel::test {

// What a scripted fake does as each of its named operations starts: records the call, tells
// onCall, waits for the operation's gate when the test set one, and raises the operation's
// error when one is set (as it was when the call started).
struct ScriptedCalls {
    QHash<QString, std::exception_ptr> errors;
    QHash<QString, OneShot<void>> gates;
    std::function<void(const QString& operation)> onCall;
    QList<QString> calls;

    QCoro::Task<> enter(QString operation) {
        calls.append(operation);
        if (onCall) onCall(operation);
        const std::exception_ptr error = errors.value(operation);
        if (gates.contains(operation)) {
            const OneShot<void> gate = gates.value(operation);
            co_await gate;
        }
        if (error) std::rethrow_exception(error);
    }
};

} // namespace quorvel::test
