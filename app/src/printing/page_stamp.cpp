/*
 * Stamps a fax by running a separate helper process under resource limits and checking what it
 * wrote. The PDF goes in and out through two nameless scratch files whose descriptors the helper
 * inherits; the sender and time go in on standard input, and the outcome comes back as an exit
 * status with an optional line of text. The steps depend on their order: check the helper, fill
 * the input file, start, send the details, wait, read the outcome, then verify the PDF. File work
 * runs off the event loop. Start failures are also kept in a shared problem state that outlives a
 * single fax.
 */
#include "printing/page_stamp.h"

#include "common/off_loop.h"
#include "printing/stamper_protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <qcoro/qcoroprocess.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <coroutine>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Compilers announce the sanitizer in different ways, and one may do both; defining the macro
// twice with the same value is allowed.
#define QUORVEL_ASAN 1
#endif

namespace quorvel {

namespace {

namespace protocol = stamper_protocol;

[[noreturn]] void failScratch(const char* what) {
    // Read before anything else, since building the message could change errno. For the same
    // reason callers must come here directly after the call that failed.
    const int error = errno;
    throw Error(QStringLiteral("The stamped PDF could not be written: %1 (%2)")
                    .arg(QString::fromUtf8(what), QString::fromLocal8Bit(std::strerror(error))));
}

// A file without a name in the temporary directory: it vanishes when the last descriptor
// closes, also if a process dies. Opened close-on-exec; the helper gets it on purpose.
class ScratchFile {
public:
    ScratchFile() {
        const QByteArray dir = QFile::encodeName(QDir::tempPath());
        _fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // ENOTDIR means the temporary path is no directory, so a named file could not be created
        // there either.
        if (_fd < 0 && errno != ENOTDIR) {
            // No O_TMPFILE on this file system: a private named file, unlinked at once.
            QByteArray name = dir + "/quorvel-stamp-XXXXXX";
            // mkostemp writes the chosen name over the X characters, and the unlink below needs
            // that name.
            _fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (_fd >= 0) ::unlink(name.constData());
        }
        if (_fd < 0) failScratch("no scratch file");
    }
    ~ScratchFile() {
        if (_fd >= 0) ::close(_fd);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    int fd() const noexcept { return _fd; }
    // Gives up ownership: the caller must now close the descriptor, and the destructor sees -1 and
    // leaves it alone.
    int release() noexcept { return std::exchange(_fd, -1); }

    void write(const QByteArray& bytes) {
        for (qint64 done = 0; done < bytes.size();) {
            // Writing at an explicit offset leaves the file position at 0. The helper shares that
            // position through the inherited descriptor, so it starts reading at the beginning. A
            // short write continues from where it stopped.
            const ssize_t n =
                ::pwrite(_fd, bytes.constData() + done, std::size_t(bytes.size() - done), done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failScratch("the fax could not be handed over");
            done += n;
        }
    }

private:
    int _fd = -1;
};

struct Scratch {
    ScratchFile input;
    ScratchFile output;
};

// Only a whole PDF counts: a header at the start, and at the end a startxref whose offset
// leads to the cross-reference table the helper writes.
bool looksLikeAPdf(const PdfDocument& pdf) {
    const qint64 size = pdf.size();
    if (size < 64 || !pdf.read(0, 5).startsWith("%PDF-")) return false;
    const qint64 tailSize = std::min<qint64>(size, 1024);
    const QByteArray tail = pdf.read(size - tailSize, tailSize);
    // The last startxref is the one that counts, since a PDF updated by appending holds earlier
    // ones too.
    const qsizetype at = tail.lastIndexOf("startxref");
    if (at < 0 || !tail.trimmed().endsWith("%%EOF")) return false;
    bool ok = false;
    // For a tail ending in "startxref", "1234" and "%%EOF" on separate lines, this leaves "1234".
    // The offset must leave room inside the file, and the four bytes there must read "xref"; a
    // file that has a cross-reference stream instead is refused.
    const qint64 offset = tail.mid(at + 9).replace("%%EOF", "").trimmed().toLongLong(&ok);
    return ok && offset > 0 && offset < size - 9 && pdf.read(offset, 4) == "xref";
}

// QCoro's waitForStarted listens only for started(): a program the system cannot run (one built
// for another machine) would wait out the whole start time. Leaving Starting either way, or the
// time running out, ends this wait.
class LeftStarting {
public:
    LeftStarting(QProcess& process, std::chrono::milliseconds timeout)
        : _process(process)
        , _timeout(timeout) {}

    // A start that has already failed or succeeded must not suspend, because no further state
    // change might come to resume it.
    bool await_ready() const { return _process.state() != QProcess::Starting; }
    void await_suspend(std::coroutine_handle<> waiting) {
        _timer.setSingleShot(true);
        // Resumed from the loop, not from inside QProcess's own signal.
        const auto resume = [this, waiting] {
            // Both connections go before the resume is queued, so a state change and a timeout
            // close together cannot resume the coroutine twice.
            QObject::disconnect(_stateChanged);
            QObject::disconnect(_timedOut);
            _timer.stop();
            // The timer is the context object and lives in this awaiter, so a queued call is
            // dropped if the awaiter is destroyed first.
            QMetaObject::invokeMethod(
                &_timer, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        };
        _stateChanged = QObject::connect(&_process, &QProcess::stateChanged, &_timer, resume);
        _timedOut = QObject::connect(&_timer, &QTimer::timeout, &_timer, resume);
        _timer.start(_timeout);
    }
    void await_resume() const {}

private:
    QProcess& _process;
    std::chrono::milliseconds _timeout;
    QTimer _timer;
    QMetaObject::Connection _stateChanged;
    QMetaObject::Connection _timedOut;
};

QString seconds(std::chrono::milliseconds time) {
    return QString::number(double(time.count()) / 1000.0);
}

} // namespace

TooManyPagesToStamp::TooManyPagesToStamp(int limit)
    : Error(QStringLiteral("More than %1 pages: printed without the stamp").arg(limit))
    , _limit(limit) {}

PageStamper::PageStamper(QString helperPath, StampLimits limits, double dpi, int maxPages)
    : _helperPath(std::move(helperPath))
    , _limits(limits)
    , _dpi(dpi)
    , _maxPages(maxPages) {}

QCoro::Task<PdfDocument> PageStamper::stamp(QByteArray pdf, std::optional<int> pageCount,
                                            std::optional<QString> fromNumber,
                                            std::optional<Instant> receivedAt) {
    // Refuses early when the count is known. Without a count, or with one that is too low, the
    // helper applies the same limit and reports it through its exit status.
    if (pageCount && *pageCount > _maxPages) throw TooManyPagesToStamp(_maxPages);
    // Copied: the stamper may go while the helper runs.
    const QString helper = _helperPath;
    const StampLimits limits = _limits;
    const double dpi = _dpi;
    const int maxPages = _maxPages;
    const std::shared_ptr<ProblemState> problem = _problem;

    // Checked first, and each with its own reason: QProcess says only that it failed.
    if (const std::optional<QString> why = helperProblem(helper)) {
        problem->set(QStringLiteral("faxes print without the footer: %1").arg(*why));
        throw Error(QStringLiteral("The page renderer could not be started: %1").arg(*why));
    }

    // Shared: the helper's files must outlive the wait, whichever side ends first.
    const std::shared_ptr<Scratch> scratch = co_await runOffLoop([pdf = std::move(pdf)] {
        auto files = std::make_shared<Scratch>();
        files->input.write(pdf);
        return files;
    });

    // Descriptor numbers stay the same across fork and exec, so the parent's numbers are valid in
    // the helper once close-on-exec is cleared below.
    const QStringList arguments{
        QStringLiteral("--input-fd"),     QString::number(scratch->input.fd()),
        QStringLiteral("--output-fd"),    QString::number(scratch->output.fd()),
        QStringLiteral("--dpi"),          QString::number(dpi),
        QStringLiteral("--max-pages"),    QString::number(maxPages),
        QStringLiteral("--page-seconds"), QString::number(limits.pageTime.count())};
    QByteArray details;
    // simplified() turns line breaks into spaces, so a sender text cannot add a line of its own:
    // "A", a line break and "received 5" arrive as the single line "from A received 5".
    if (fromNumber) details += "from " + fromNumber->simplified().toUtf8() + '\n';
    if (receivedAt)
        details += "received " +
                   QByteArray::number(std::chrono::floor<std::chrono::milliseconds>(*receivedAt)
                                          .time_since_epoch()
                                          .count()) +
                   '\n';
    details.truncate(protocol::maxDetailsBytes);

    QProcess process;
    process.setProgram(helper);
    process.setArguments(arguments);
    // Its one line of result comes on standard output; anything on standard error (a
    // sanitizer's report) is passed on.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
#ifdef QUORVEL_ASAN
    // The address space limit would stop the sanitizer's own reservations; its resident
    // memory limit stands in.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Appended to the existing value, so options already set still reach the helper. The default
    // of 512 << 20 bytes gives ":hard_rss_limit_mb=512".
    environment.insert(
        QStringLiteral("ASAN_OPTIONS"),
        environment.value(QStringLiteral("ASAN_OPTIONS")) +
            QStringLiteral(":hard_rss_limit_mb=%1").arg(limits.memoryBytes / (1024 * 1024)));
    process.setProcessEnvironment(environment);
    constexpr bool limitAddressSpace = false;
#else
    constexpr bool limitAddressSpace = true;
#endif
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier(
        [input = scratch->input.fd(), output = scratch->output.fd(),
         cpu = rlim_t(limits.cpuTime.count()), memory = rlim_t(limits.memoryBytes),
         data = rlim_t(limits.dataBytes), files = rlim_t(limits.fileBytes)] {
            ::fcntl(input, F_SETFD, 0);
            ::fcntl(output, F_SETFD, 0);
            // Orphaned, it would go on rendering for nobody.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // At the soft limit the kernel sends SIGXCPU, which is reported below as too much
            // processor time; one second later the hard limit kills. With both equal, the helper
            // could die by SIGKILL and that reason would be lost.
            const rlimit cpuLimit{cpu, cpu + 1};
            ::setrlimit(RLIMIT_CPU, &cpuLimit);
            if (limitAddressSpace) {
                // Over the memory limits allocations fail rather than raise a signal, so the
                // helper ends with its own error or a crash.
                const rlimit memoryLimit{memory, memory};
                ::setrlimit(RLIMIT_AS, &memoryLimit);
                const rlimit dataLimit{data, data};
                ::setrlimit(RLIMIT_DATA, &dataLimit);
            }
            // Over it a write raises SIGXFSZ, which ends the helper.
            const rlimit fileLimit{files, files};
            ::setrlimit(RLIMIT_FSIZE, &fileLimit);
            // A crash then writes no core file, which could hold the fax's contents.
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
        });

    auto running = qCoro(process);
    process.start(QIODevice::ReadWrite);
    co_await LeftStarting(process, limits.startTime);
    // Two cases arrive here: the system refused to run the program, or it was still starting when
    // the time ran out. Both are recorded as a lasting problem, since the next fax would probably
    // meet the same.
    if (process.state() != QProcess::Running) {
        const QString why =
            process.error() == QProcess::FailedToStart
                ? QStringLiteral("%1 could not be run: %2").arg(helper, process.errorString())
                : QStringLiteral("it did not start within %1 seconds")
                      .arg(seconds(limits.startTime));
        process.kill();
        problem->set(QStringLiteral("faxes print without the footer: %1").arg(why));
        throw Error(QStringLiteral("The page renderer could not be started: %1").arg(why));
    }
    // Cleared as soon as the helper runs; failures from here on concern this fax alone.
    problem->set(std::nullopt);
    process.write(details);
    // The channel closes only after the buffered details are written, and the helper then sees the
    // end of its input.
    process.closeWriteChannel();

    if (!co_await running.waitForFinished(limits.wallTime)) {
        process.kill();
        // Gives the killed process time to be reaped while the loop runs. The QProcess destructor
        // would otherwise block until it is gone.
        co_await running.waitForFinished(std::chrono::seconds(10));
        throw Error(QStringLiteral("Stamping took longer than %1 seconds: stopped")
                        .arg(seconds(limits.wallTime)));
    }

    const QString line = QString::fromUtf8(process.readAllStandardOutput().left(1024))
                             .section(u'\n', 0, 0)
                             .trimmed();
    if (process.exitStatus() == QProcess::CrashExit) {
        // After a crash on Unix, Qt keeps the signal number in the exit code.
        const int signal = process.exitCode();
        if (signal == SIGXCPU)
            throw Error(QStringLiteral("Stamping used more than %1 seconds of processor time: "
                                       "stopped")
                            .arg(limits.cpuTime.count()));
        if (signal == SIGXFSZ)
            throw Error(QStringLiteral("The stamped fax would take more than %1 MB: stopped")
                            .arg(limits.fileBytes / (1024 * 1024)));
        throw Error(
            QStringLiteral("The page renderer stopped unexpectedly (signal %1)").arg(signal));
    }
    switch (process.exitCode()) {
    case protocol::stamped:
        break;
    case protocol::tooManyPages:
        throw TooManyPagesToStamp(maxPages);
    default:
        // The helper's first output line, cut to 1024 bytes, becomes the error text; the exit
        // status stands in when it printed nothing.
        throw Error(line.isEmpty() ? QStringLiteral("The page renderer failed (exit status %1)")
                                         .arg(process.exitCode())
                                   : line);
    }

    // The descriptor passes to the document, so the scratch file no longer closes it. The input
    // file is still closed with the last share of scratch.
    const PdfDocument stamped = PdfDocument::fromFile(scratch->output.release());
    // A good exit status is not enough on its own; the check reads the file, so it also runs off
    // the loop.
    co_return co_await runOffLoop([stamped] {
        if (!looksLikeAPdf(stamped))
            throw Error(QStringLiteral("The page renderer wrote something that is no PDF"));
        return stamped;
    });
}

std::optional<QString> PageStamper::problem() const {
    return _problem->problem;
}

void PageStamper::setProblemListener(std::function<void()> listener) {
    // Replaces any earlier listener and does not call the new one for a problem already set, so
    // read problem() once after registering.
    _problem->listener = std::move(listener);
}

void PageStamper::ProblemState::set(std::optional<QString> value) {
    // Many faxes failing for the same reason notify once. The new value is stored before the call,
    // so a listener that reads problem() sees it.
    if (value == problem) return;
    problem = std::move(value);
    if (listener) listener();
}

std::optional<QString> helperProblem(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    // Any failure of stat, not just an absent file, is reported as missing.
    if (path.isEmpty() || ::stat(name.constData(), &info) != 0)
        return QStringLiteral("%1 is missing").arg(path);
    if (!S_ISREG(info.st_mode) || ::access(name.constData(), X_OK) != 0)
        return QStringLiteral("%1 is not executable").arg(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("%1 cannot be read").arg(path);
    const QByteArray magic = file.read(4);
    // The literal is split because E is a hex digit and would be read as part of the escape. A
    // program built for another machine passes this test and is caught when it fails to start.
    if (magic != QByteArrayLiteral("\x7f"
                                   "ELF") &&
        !magic.startsWith("#!"))
        return QStringLiteral("%1 is not a program").arg(path);
    return std::nullopt;
}

} // namespace quorvel
