#pragma once

#include <QByteArray>
#include <QFile>

#include <cstring>

namespace quorvel::bench {

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB; -1 when it cannot be read.
inline long statusKilobytes(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

// Forgets the peak so far: VmHWM starts again from the current size.
inline void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

} // namespace quorvel::bench
