// quorvel-stamper: keeps or renders a fax's pages and writes the stamped PDF, in a process of its
// own so that a document that hangs, crashes or exhausts memory while rendering takes only this
// process with it. Started by PageStamper, which sets its limits and reads its exit status
// (printing/stamper_protocol.h).

#include "fax_image_pages.h"
#include "poppler_page_source.h"
#include "printing/stamper_protocol.h"
#include "stamp_engine.h"

#include <QList>

#include <malloc.h>
#include <poppler/cpp/poppler-global.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

using namespace quorvel;
namespace protocol = quorvel::stamper_protocol;

namespace {

[[noreturn]] void outOfMemory() {
    static constexpr char message[] = "Stamping needs more memory than it may use\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, message, sizeof message - 1);
    ::_exit(protocol::failed);
}

} // namespace

#if !defined(__SANITIZE_ADDRESS__) && !(defined(__has_feature) && __has_feature(address_sanitizer))
// Over the memory limit (an address space limit PageStamper sets) an allocation fails. poppler
// then leaves out what it could not allocate and goes on rendering a page that is not the
// fax's, for as long as the rest takes; a renderer should rather stop at once, as browsers'
// renderers do. The sanitizer builds have their own allocator and a resident memory limit
// that stops the process itself.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    if (!p && size) outOfMemory();
    return p;
}
void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    if (!p && count && size) outOfMemory();
    return p;
}
void* realloc(void* old, std::size_t size) {
    void* p = __libc_realloc(old, size);
    if (!p && size) outOfMemory();
    return p;
}
}
#endif

namespace {

// Process-wide settings, made once before any work.
void tuneProcess() {
    // A damaged fax would otherwise fill stderr with parser complaints; counted, they tell
    // a damaged image from a sound one.
    countPopplerErrors();
    // poppler allocates every page's buffer afresh (about 4 MB for a grey Letter page at
    // 200 dpi); with glibc's default thresholds each one is mapped, faulted in and unmapped
    // again. Served from the heap and kept there, the next page reuses the same memory.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

int report(int status, const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return status;
}

// The cores this process may run on (taskset and cgroups narrow them).
int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

template <typename T> bool parseNumber(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// From the start, whatever the descriptor's offset.
bool readAll(int fd, QByteArray& out) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, n);
    }
}

// Whether poppler reads back the PDF written to `fd` without a complaint, with every page.
bool opensCleanly(int fd) {
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    return pdfOpensCleanly(path.toStdString());
}

// The footer's details from standard input (see stamper_protocol.h).
bool readDetails(StampJob& job) {
    QByteArray details;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        details.append(buffer, n);
        if (details.size() > protocol::maxDetailsBytes) return false;
    }
    for (const QByteArray& line : details.split('\n')) {
        if (line.startsWith("from ")) {
            job.fromNumber = QString::fromUtf8(line.mid(5));
        } else if (line.startsWith("received ")) {
            qint64 ms = 0;
            if (!parseNumber(std::string_view(line.constData() + 9, std::size_t(line.size() - 9)),
                             ms))
                return false;
            job.receivedAt = Instant(std::chrono::milliseconds(ms));
        } else if (!line.isEmpty()) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    tuneProcess();

    int inputFd = -1;
    int outputFd = -1;
    StampJob job;
    // More threads than this gain little on a fax; the memory budget may allow fewer.
    job.threads = std::min(usableCores(), 4);
    if (const char* threads = std::getenv("QUORVEL_STAMPER_THREADS"))
        if (!parseNumber(std::string_view(threads), job.threads) || job.threads <= 0)
            return report(protocol::usage, QStringLiteral("QUORVEL_STAMPER_THREADS is malformed"));
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string_view value = argv[i + 1];
        bool ok = true;
        if (name == "--input-fd") {
            ok = parseNumber(value, inputFd);
        } else if (name == "--output-fd") {
            ok = parseNumber(value, outputFd);
        } else if (name == "--dpi") {
            ok = parseNumber(value, job.dpi) && job.dpi > 0;
        } else if (name == "--max-pages") {
            ok = parseNumber(value, job.maxPages);
        } else if (name == "--threads") {
            ok = parseNumber(value, job.threads) && job.threads > 0;
        } else if (name == "--page-seconds") {
            int seconds = 0;
            ok = parseNumber(value, seconds) && seconds > 0;
            job.pageTime = std::chrono::seconds(seconds);
        } else {
            ok = false;
        }
        if (!ok) return report(protocol::usage, QStringLiteral("Unknown or malformed argument"));
    }
    if (argc % 2 == 0 || inputFd < 0 || outputFd < 0)
        return report(protocol::usage, QStringLiteral("--input-fd and --output-fd are needed"));
    if (!readDetails(job))
        return report(protocol::usage, QStringLiteral("The footer's details are malformed"));
    // A large page's bands and the page-sized images drawn beside them fill the render
    // budget: kept in the heap once freed, the next band's buffers would land beside rather
    // than in them (the data limit counts both). Mapped apart, each goes back when freed.
    job.largePages = [] {
        mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
        malloc_trim(0);
    };
    // poppler cannot be stopped in the middle of a page: a page over its time ends the helper.
    job.pageTimedOut = [](int page, std::chrono::milliseconds limit) {
        report(protocol::failed, QStringLiteral("Page %1 took longer than %2 seconds to stamp")
                                     .arg(page)
                                     .arg(double(limit.count()) / 1000));
        ::_exit(protocol::failed);
    };

    try {
        auto pdf = std::make_shared<QByteArray>();
        if (!readAll(inputFd, *pdf))
            return report(protocol::failed, QStringLiteral("The fax could not be read"));
        ::close(inputFd);
        std::FILE* out = ::fdopen(outputFd, "wb");
        if (!out) return report(protocol::failed, QStringLiteral("The output cannot be written"));
        std::shared_ptr<const QByteArray> bytes = std::move(pdf);
        const auto sources = [&] { return std::make_unique<PopplerPageSource>(bytes); };
        const FaxImagePages images(bytes);
        const int kept = stampPages(sources, job, out, &images);
        // Should the document with the fax's own images not open cleanly, every page is
        // rendered instead. Rendered pages are the helper's own JPEGs: nothing of the fax
        // reaches the output to be checked (the program checks the file's structure anyway).
        if (kept > 0 && !opensCleanly(outputFd)) {
            if (::ftruncate(outputFd, 0) != 0 || std::fseek(out, 0, SEEK_SET) != 0)
                return report(protocol::failed, QStringLiteral("The output cannot be written"));
            stampPages(sources, job, out);
            if (!opensCleanly(outputFd))
                return report(protocol::failed,
                              QStringLiteral("The stamped PDF does not open cleanly"));
        }
        std::fclose(out);
        return report(protocol::stamped, QStringLiteral("stamped"));
    } catch (const PageLimitExceeded& e) {
        return report(protocol::tooManyPages, e.message());
    } catch (const Error& e) {
        return report(protocol::failed, e.message());
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& e) {
        return report(protocol::failed, QString::fromLocal8Bit(e.what()));
    }
}
