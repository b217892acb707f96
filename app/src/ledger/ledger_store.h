#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "ledger/print_ledger.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace quorvel {

struct LedgerLoad {
    PrintLedger ledger;
    bool rebuilt = false; // a damaged file was there, and has been moved aside
};

// The ledger file is there but cannot be read now (no permission, an I/O error, too many open
// files), or a damaged one could not be moved aside. The file is left as it is and nothing may
// be saved over it: the ledger it holds is not lost, and a later load may read it.
class LedgerReadError : public Error {
public:
    using Error::Error;
};

// Keeps the print ledger in one JSON file, replaced whole and atomically on every save.
// Saves of one store must not overlap (they share the temporary file); its user awaits each.
class LedgerStore {
public:
    explicit LedgerStore(QString file);

    // A missing file gives a new ledger. A damaged one (it does not parse as a ledger, or it
    // is a folder, FIFO or other special file) is renamed to the file's name + ".damaged-" +
    // `now` in UTC (print-cache-prod.json.damaged-20261216T150102Z), so nothing is destroyed,
    // and a new ledger comes back with `rebuilt` set. Throws LedgerReadError when the file
    // cannot be read or moved aside; other failures (out of memory) pass through as they are.
    // Reading and decoding run on a worker thread.
    QCoro::Task<LedgerLoad> load(Instant now) const;

    // Serialises `ledger` now (it may change as soon as this returns a task) and writes it.
    // Throws Error when the file cannot be written; the previous file is then left in force
    // (unless only the folder's flush failed: see writeFileAtomically).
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
