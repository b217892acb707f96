#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace quorvel {

// Replaces the file at `path` with `bytes` so that it always holds either the old or the new
// content: missing parent folders are created (mode 0700, private per-user data), the bytes go
// to `path` + ".tmp", are flushed to disk, and the temporary file is renamed over the target.
// The blocking work runs on a worker thread; the task completes on the caller's event loop.
// Throws Error with a readable message on any failure; the target is then left as it was.
QCoro::Task<> writeFileAtomically(QString path, QByteArray bytes);

} // namespace quorvel
