#pragma once

#include "common/error.h"
#include "ledger/print_ledger.h"

#include <QCoroTask>
#include <QList>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel::test {

// Ledger saves kept in memory: each successful save keeps a copy of the ledger as it was at
// the call, as the real store writes it. A save fails with `failure` while failWhen answers
// true for the ledger being saved. onSave runs at each call, before the outcome.
class FakeLedgerSaves : public std::enable_shared_from_this<FakeLedgerSaves> {
public:
    QList<PrintLedger> saved;
    int attempts = 0;
    std::function<bool(const PrintLedger&)> failWhen;
    QString failure = QStringLiteral("No space left on device");
    std::function<void(const PrintLedger&)> onSave;

    // The save function to hand over; it keeps these records alive.
    std::function<QCoro::Task<>(const PrintLedger&)> function() {
        return
            [self = shared_from_this()](const PrintLedger& ledger) { return self->save(ledger); };
    }

    // What the file says now.
    const PrintLedger* onDisk() const { return saved.isEmpty() ? nullptr : &saved.last(); }

    QCoro::Task<> save(PrintLedger ledger) {
        ++attempts;
        if (onSave) onSave(ledger);
        if (failWhen && failWhen(ledger)) throw Error(failure);
        saved.append(std::move(ledger));
        co_return;
    }
};

} // namespace quorvel::test
