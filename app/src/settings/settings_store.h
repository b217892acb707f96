#pragma once

#include "settings/app_settings.h"

#include <QCoroTask>
#include <QFuture>
#include <QString>

#include <memory>

namespace quorvel {

// Keeps AppSettings in one small JSON file. Lives on the event loop's thread.
class SettingsStore {
public:
    explicit SettingsStore(QString file);

    // The stored settings, or the defaults when the file is missing or unreadable in any way,
    // a folder, FIFO or device at its path included (never opened, so never waited on).
    // Never fails; a damaged file stays as it is until the next save replaces it.
    QCoro::Task<AppSettings> load() const;

    // Writes `settings` after every earlier save has finished, in call order. The record is
    // read when this write runs, not now, so pass the controller's one live record; the write
    // shares it, so neither the record's other owners nor the store need to outlive the task.
    // A failed earlier write does not stop this one; the task fails (with Error) only when
    // this write failed, and the old file is then left intact.
    QCoro::Task<> save(std::shared_ptr<const AppSettings> settings);

    const QString& file() const { return _file; }

private:
    QString _file;
    QFuture<void> _pending; // finishes when the last save started has finished; never fails
};

} // namespace quorvel
