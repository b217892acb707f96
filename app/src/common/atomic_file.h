#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace quorvel {

// Replaces the file at `path` with `bytes` so that it always holds either the old or the new
// content: missing parent folders are created (mode 0700, private per-user data), the bytes go
// to `path` + ".tmp" (mode 0600, which the file keeps), are flushed to disk, the temporary
// file is renamed over the target and the folder is flushed. The blocking work runs on a
// worker thread; the task completes on the caller's event loop.
// Throws Error with a readable message on any failure. The target then holds the old content,
// except when only the folder's flush failed: it holds the new content, which a crash may
// still undo.
QCoro::Task<> writeFileAtomically(QString path, QByteArray bytes);

// Creates the folder `path` and every missing ancestor, each with mode 0700; an existing folder
// is left as it is. Throws Error with a readable message when that fails or a file is in the
// way. Runs on the caller's thread (a few system calls).
void makePrivateDirectory(const QString& path);

} // namespace quorvel
