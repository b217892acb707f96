#include "common/atomic_file.h"

#include "common/error.h"
#include "common/off_loop.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel {

namespace {

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Creates `dir` and every missing ancestor, each with mode 0700. Returns errno or 0.
int makeDirectories(const QString& dir) {
    const QByteArray native = QFile::encodeName(dir);
    struct stat st {};
    if (::stat(native.constData(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    const QString parent = QFileInfo(dir).path();
    if (parent != dir) {
        if (const int error = makeDirectories(parent)) return error;
    }
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

int writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        left -= written;
    }
    return 0;
}

// Runs on a worker thread. Returns an empty text on success, else what went wrong.
QString replaceFile(const QString& path, const QByteArray& bytes) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QString dir = QFileInfo(absolute).path();
    if (const int error = makeDirectories(dir))
        return QStringLiteral("Could not save %1: the folder %2 cannot be created (%3)")
            .arg(absolute, dir, systemError(error));

    const QString tmp = absolute + QStringLiteral(".tmp");
    const QByteArray nativeTmp = QFile::encodeName(tmp);
    const QByteArray nativeTarget = QFile::encodeName(absolute);
    // Only the user may read what the application keeps (the ledger holds senders' numbers).
    // The mode is set again because a temporary file left by an older run keeps its own.
    const int fd = ::open(nativeTmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("Could not save %1: %2 cannot be written (%3)")
            .arg(absolute, tmp, systemError(errno));

    int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (error == 0) error = writeAll(fd, bytes);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) {
        ::unlink(nativeTmp.constData());
        return QStringLiteral("Could not save %1: %2 cannot be written (%3)")
            .arg(absolute, tmp, systemError(error));
    }
    if (::rename(nativeTmp.constData(), nativeTarget.constData()) != 0) {
        error = errno;
        ::unlink(nativeTmp.constData());
        return QStringLiteral("Could not save %1: it cannot be replaced (%2)")
            .arg(absolute, systemError(error));
    }
    // The rename is durable only once the folder is flushed. Until then a crash may bring the
    // old file back, so the caller must not act as if the new content were kept.
    const int dirFd =
        ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error = dirFd < 0 ? errno : 0;
    if (dirFd >= 0) {
        if (::fsync(dirFd) != 0) error = errno;
        ::close(dirFd);
    }
    if (error != 0)
        return QStringLiteral("Could not save %1: the folder %2 cannot be flushed to disk (%3)")
            .arg(absolute, dir, systemError(error));
    return {};
}

} // namespace

void makePrivateDirectory(const QString& path) {
    if (path.isEmpty()) throw Error(QStringLiteral("Could not create a folder: no path was given"));
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (const int error = makeDirectories(absolute))
        throw Error(QStringLiteral("The folder %1 cannot be created (%2)")
                        .arg(absolute, systemError(error)));
}

QCoro::Task<> writeFileAtomically(QString path, QByteArray bytes) {
    if (path.isEmpty()) throw Error(QStringLiteral("Could not write a file: no path was given"));
    const QString failure =
        co_await runOffLoop([path, bytes = std::move(bytes)] { return replaceFile(path, bytes); });
    if (!failure.isEmpty()) throw Error(failure);
}

} // namespace quorvel
