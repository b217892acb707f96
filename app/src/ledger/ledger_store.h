#pragma once

#include "ledger/print_ledger.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace quorvel {

struct LedgerLoad {
    PrintLedger ledger;
    bool rebuilt = false; // a file existed and could not be read
};

// Keeps the print ledger in one JSON file, replaced whole and atomically on every save.
// Saves of one store must not overlap (they share the temporary file); its user awaits each.
class LedgerStore {
public:
    explicit LedgerStore(QString file);

    // A missing file gives a new ledger; any failure to read it gives a new ledger with
    // `rebuilt` set and leaves the file untouched. Never fails. Reading and decoding run on a
    // worker thread.
    QCoro::Task<LedgerLoad> load() const;

    // Serialises `ledger` now (it may change as soon as this returns a task) and writes it.
    // Throws Error when the file cannot be written; the previous file is then left in force.
    QCoro::Task<> save(const PrintLedger& ledger) const;

    // The file's text: compact JSON on one line, no trailing newline.
    static QByteArray encode(const PrintLedger& ledger);
    // Throws MalformedDataError (LedgerFormatError from the format's reader) on a bad text.
    static PrintLedger decode(const QByteArray& text);

    const QString& file() const { return _file; }

private:
    QString _file;
};

} // namespace quorvel
