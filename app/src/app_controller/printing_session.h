#pragma once

#include "auth/connection.h"
#include "auth/token_store.h"
#include "common/clock.h"
#include "common/timers.h"
#include "config/environment.h"
#include "ledger/ledger_store.h"
#include "poller/auto_printer.h"
#include "poller/poll_schedule.h"
#include "poller/print_event.h"
#include "printing/fax_printer.h"
#include "printing/page_stamp.h"
#include "settings/app_settings.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// Where printing for the account stands, as the window and the tray show it.
enum class SessionState {
    starting,          // before start-up, or while the session's ledger is being opened
    signedOut,         // no account: the way out is signing in
    choosePrinter,     // signed in, no printer chosen yet
    printerNotFound,   // the chosen printer is not installed: choose another
    paused,            // the user paused printing
    waitingForPrinter, // the queue is stopped, refuses jobs or the printer reports trouble
    unreachable,       // the inbox could not be read; retried at every tick
    failed,            // the session could not start (e.g. the ledger); retried at every tick
    printing,          // polling and printing
};

// "signedOut", "waitingForPrinter", ...
QString sessionStateName(SessionState state);

// The printing session: the one owner of the connection to the service, the ledger and the
// auto printer working on it, and the poll and follow timers. Every command and event is one
// transition that ends in a named state (`state`, with `stateReason` where there is one); an
// error either shows in that state and is tried again at the next tick, or ends signed out.
//
// Event-loop thread only. It may be destroyed while its coroutines wait: they check after
// every wait that it still exists, and a running poll holds what it uses.
class PrintingSession : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds defaultFollowInterval{5};

    struct Inputs {
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<Timers> timers;
        AppEnvironment environment;
        std::shared_ptr<TokenStore> tokenStore;
        Connection::NewHttpClient newHttpClient;
        std::shared_ptr<FaxPrinter> printer;
        std::shared_ptr<PageStamper> stamper;
        std::shared_ptr<const AppSettings> settings; // read anew each time
        std::shared_ptr<PollSchedule> schedule;
        // How often a job under way, or a printer that cannot print, is looked at again
        // while the scheduler's notifications do not work.
        std::chrono::milliseconds followInterval = defaultFollowInterval;
    };

    static constexpr qsizetype eventLogLength = 20;
    // While the notifications work they say when to look; this only guards against one lost.
    static constexpr std::chrono::seconds notifiedFollowInterval{60};
    static constexpr std::chrono::seconds requestTimeout{30};
    static constexpr std::chrono::seconds downloadTimeout{120};

    explicit PrintingSession(Inputs inputs, QObject* parent = nullptr);
    ~PrintingSession() override;

    // --- what the screens read
    SessionState state = SessionState::starting;
    std::optional<QString> stateReason;
    QString statusText = QStringLiteral("Starting…");
    std::optional<QString> lastError;
    std::optional<Instant> lastCheckedAt;
    bool signedIn = false;
    QList<PrintEvent> events; // newest first, at most 20
    int waitingCount = 0;     // faxes due or under way
    std::optional<PrinterStatus> printerStatus;
    // Routing rules' printers that hold their faxes (missing or cannot take jobs).
    QList<AutoPrinter::HeldPrinter> heldPrinters;

    // --- set once by the owner
    std::function<void()> onChanged;
    // The service ended the session: printing has stopped and the tokens are cleared. The
    // owner shows it and starts a sign-in.
    std::function<void()> onSessionLost;
    // The session ended or a new one began: receiving numbers and the like are stale.
    std::function<void()> onEnded;
    // A given-up or partly printed fax, for the desktop notification.
    std::function<void(const PrintEvent&)> onNeedsAttention;
    // The chosen printer was found or lost: the printer list may have changed.
    std::function<void()> onPrinterChanged;
    // A poll of the inbox ended (also when it failed).
    std::function<void()> onPolled;

    // --- transitions
    // At start-up: a session from the stored tokens, or signed out. `ledgerFile` is where this
    // account's ledger lives. Never raises; a keyring or ledger error ends in `failed`.
    QCoro::Task<> open(QString ledgerFile);
    // After a successful sign-in on connection(): a fresh connection and the new account's
    // printer. Never raises; an error ends in `failed`, retried at every tick.
    QCoro::Task<> begin();
    // Sign-out: printing stops and the tokens are removed. When the keyring keeps them, the
    // session goes on as it was, with the error shown; raises that error.
    QCoro::Task<> signOut();
    // The service no longer accepts the tokens: printing stops, the tokens are removed as far
    // as the keyring lets them, and the session is signed out. Never raises.
    QCoro::Task<> lose();

    // A command changed what the running poll works for (printer, pause): its result is
    // discarded and the timer re-armed.
    void invalidate();

    // --- the scheduler's notifications
    // Whether they work; while they do not, jobs and the printer are followed every
    // `followInterval`.
    void setNotified(bool notified);
    // What the scheduler reported: the chosen printer or the jobs are looked at now when it
    // may concern them.
    void schedulerChanged(const SchedulerChanges& changes);

    // --- one-off jobs for a fax of the Recent list; the ledger is never touched
    // Fetches the fax from the service again (detail, then download) and sends it to the
    // chosen printer, stamped as the setting says, as the user's own choice, and follows the
    // job to its end: logged as `printedAgain` once the scheduler completed it. Raises Error
    // (or what the service raises) when it cannot, or when the job ended without printing;
    // a job a person canceled ends it quietly.
    QCoro::Task<> printAgain(QString faxId);
    // Fetches the fax from the service again: its PDF as downloaded. Raises as printAgain.
    QCoro::Task<QByteArray> fetchFax(QString faxId);
    // Re-arms the poll timer for the schedule's interval (or at once) and updates the state.
    void reschedule(bool immediate = false);
    void log(const PrintEvent& event);

    // The connection of this session; a new one after every begin(), lose() and signOut().
    // There is none before open().
    bool hasConnection() const { return _connection.has_value(); }
    const Connection& connection() const { return *_connection; }
    bool isCurrent(const Connection& connection) const;
    // The poll schedule, shared with the owner's sleep, wake and lock handlers.
    const std::shared_ptr<PollSchedule>& schedule() const { return _in.schedule; }
    // The auto printer, while the session prints; for the one-off jobs of the Recent list.
    std::shared_ptr<AutoPrinter> autoPrinter() const { return _autoPrinter; }

private:
    friend struct AppControllerTestAccess;

    struct Fetched {
        ReceivedFax fax;
        QByteArray pdf;
    };
    QCoro::Task<Fetched> _fetch(QString faxId);
    QCoro::Task<> _tick();
    QCoro::Task<> _follow();
    QCoro::Task<> _startPrinter();
    QCoro::Task<> _stop();
    void _updateState(std::optional<std::chrono::seconds> interval);
    void _armFollow();
    void _changed();
    void _detach(QCoro::Task<> task, const char* what);
    Instant _now() const { return _in.clock->now(); }

    Inputs _in;
    QString _ledgerFile;
    std::optional<Connection> _connection;
    std::shared_ptr<AutoPrinter> _autoPrinter;
    std::uint64_t _generation = 0;
    std::unique_ptr<ArmedTimer> _pollTimer;
    std::unique_ptr<ArmedTimer> _followTimer;
    bool _printerMissing = false;
    // Why the session's printer could not be set up; tried again at every tick.
    std::optional<QString> _startFailure;
    bool _startingPrinter = false;
    bool _notified = false;
};

} // namespace quorvel
