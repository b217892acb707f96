#pragma once

#include <QByteArray>
#include <QString>

namespace quorvel {

// What reading a file whole found at its path.
struct FileContent {
    enum class Kind {
        regular, // a regular file, read whole into `bytes`
        missing, // nothing there, or a path through something that is not a folder
        special, // a folder, FIFO, socket or device: not opened, or not read
        failed,  // there, but it could not be read now; `error` says why
    };
    Kind kind = Kind::missing;
    QByteArray bytes;
    int error = 0; // errno, when failed
};

// Reads the file at `path` whole without ever waiting on something that is not a regular
// file: opening a FIFO would wait for a writer, and opening a device can act on it. Blocking
// file I/O: off the event loop unless the file is known to be small. Never throws.
FileContent readRegularFile(const QString& path);

} // namespace quorvel
