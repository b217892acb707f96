#pragma once

#include "common/error.h"

#include <QByteArray>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quorvel {

// A PDF to print: bytes in memory (a download) or a file the value keeps open (a stamped
// fax, which may be far larger than anything worth holding in memory). Copies are cheap and
// share the same file, which closes with the last copy. Reading never moves a file offset,
// so copies may be read on different threads at once.
class PdfDocument {
public:
    PdfDocument() = default;
    PdfDocument(QByteArray bytes) // NOLINT(google-explicit-constructor): bytes are a document
        : _bytes(std::move(bytes)) {}

    // Takes over `fd`, an open, readable file whose whole content is the document.
    static PdfDocument fromFile(int fd) {
        PdfDocument document;
        document._file = std::make_shared<const File>(fd);
        return document;
    }

    bool isFile() const noexcept { return _file != nullptr; }

    // Size in bytes; throws Error when the file cannot be examined.
    qint64 size() const {
        if (!_file) return _bytes.size();
        struct stat st {};
        if (::fstat(_file->fd, &st) != 0) fail();
        return qint64(st.st_size);
    }

    // Up to `maxLength` bytes from `offset`; fewer only at the end. Throws Error on a read error.
    QByteArray read(qint64 offset, qint64 maxLength) const {
        if (!_file) return _bytes.mid(offset, maxLength);
        QByteArray out(maxLength, Qt::Uninitialized);
        qint64 done = 0;
        while (done < maxLength) {
            const ssize_t n =
                ::pread(_file->fd, out.data() + done, size_t(maxLength - done), offset + done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail();
            if (n == 0) break;
            done += n;
        }
        out.truncate(done);
        return out;
    }

    // The whole document in memory.
    QByteArray toBytes() const { return _file ? read(0, size()) : _bytes; }

private:
    struct File {
        explicit File(int descriptor)
            : fd(descriptor) {}
        ~File() { ::close(fd); }
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        int fd;
    };

    [[noreturn]] static void fail() {
        const int error = errno;
        throw Error(QStringLiteral("The PDF to print could not be read (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(error))));
    }

    QByteArray _bytes;
    std::shared_ptr<const File> _file;
};

} // namespace quorvel
