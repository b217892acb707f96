/*
 * Looks at the path twice, by name before opening and again on the open descriptor, then reads to
 * end of file into one growing buffer. A system error becomes a kind plus errno, and bytes read
 * before a failure are dropped.
 */
#include "common/regular_file.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

namespace {

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

FileContent nothingAt(int error) {
    if (error == ENOENT || error == ENOTDIR) return {FileContent::Kind::missing, {}, 0};
    return {FileContent::Kind::failed, {}, error};
}

} // namespace

FileContent readRegularFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) return nothingAt(errno);
    if (!S_ISREG(st.st_mode)) return {FileContent::Kind::special, {}, 0};

    // Non-blocking, in case something else took the file's place since it was looked at.
    const FileDescriptor file{
        ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    // errno is copied into the result before the descriptor's destructor runs, so close cannot
    // overwrite it.
    if (file.fd < 0) return nothingAt(errno);
    if (::fstat(file.fd, &st) != 0) return {FileContent::Kind::failed, {}, errno};
    if (!S_ISREG(st.st_mode)) return {FileContent::Kind::special, {}, 0};

    FileContent content{FileContent::Kind::regular, {}, 0};
    QByteArray& out = content.bytes;
    out.resize(qsizetype(st.st_size));
    qsizetype filled = 0;
    for (;;) {
        // A read into zero bytes returns 0 and would look like the end, so a full buffer grows
        // first: 10 bytes fill it, it grows to 65546, the next read gives 0 and truncate cuts it
        // back to 10.
        if (filled == out.size()) out.resize(out.size() + 65536); // the file grew since fstat
        const ssize_t n = ::read(file.fd, out.data() + filled, size_t(out.size() - filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {FileContent::Kind::failed, {}, errno};
        if (n == 0) break;
        filled += n;
    }
    out.truncate(filled);
    return content;
}

} // namespace quorvel
