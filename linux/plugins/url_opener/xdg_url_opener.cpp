#include "xdg_url_opener.h"

#include <QProcess>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace quorvel {

namespace {

// Starts a launcher and resumes the awaiting coroutine with whether it succeeded: false when
// it cannot be started or exits with a failure, true when it exits cleanly or is still
// running after `patience`.
class Launch {
public:
    Launch(QString program, QStringList arguments, std::chrono::milliseconds patience)
        : _program(std::move(program))
        , _arguments(std::move(arguments))
        , _patience(patience) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiter) {
        auto state = _state;
        state->waiter = waiter;
        const auto settle = [state](bool opened) {
            if (state->settled) return;
            state->settled = true;
            state->opened = opened;
            // Resumed from the event loop, never from inside QProcess's own signals.
            QTimer::singleShot(0, [waiter = state->waiter] { waiter.resume(); });
        };
        // Owned by nobody: deleting a running QProcess would kill it, and with it the browser
        // xdg-open may be waiting for. It deletes itself once it ends.
        auto* process = new QProcess();
        QObject::connect(process, &QProcess::finished, process,
                         [process, settle](int code, QProcess::ExitStatus status) {
                             settle(status == QProcess::NormalExit && code == 0);
                             process->deleteLater();
                         });
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [process, settle](QProcess::ProcessError error) {
                             if (error != QProcess::FailedToStart) return;
                             settle(false);
                             process->deleteLater();
                         });
        QTimer::singleShot(_patience, process, [settle] { settle(true); });
        process->setProgram(_program);
        process->setArguments(_arguments);
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start();
    }

    bool await_resume() const { return _state->opened; }

private:
    struct State {
        std::coroutine_handle<> waiter;
        bool settled = false;
        bool opened = false;
    };

    QString _program;
    QStringList _arguments;
    std::chrono::milliseconds _patience;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace

XdgUrlOpener::XdgUrlOpener(QString program, std::chrono::milliseconds patience)
    : _program(std::move(program))
    , _patience(patience) {}

QCoro::Task<bool> XdgUrlOpener::open(QUrl url) {
    if (!url.isValid() || url.isRelative()) co_return false;
    co_return co_await Launch(_program, {QString::fromUtf8(url.toEncoded())}, _patience);
}

} // namespace quorvel
