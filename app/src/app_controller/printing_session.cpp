/*
 * Keeps one printing session going: a poll timer drives _tick, which polls the inbox through the
 * auto printer, and a follow timer drives _follow, which looks at submitted jobs between polls.
 * open, begin, signOut and lose all go through _stop first, which ends the running session and
 * puts a fresh connection in place. Coroutines that resume later find out that they were overtaken
 * by two marks: the connection's session pointer, compared by isCurrent, and the _generation
 * counter, compared by _tick and _follow. What the user sees is derived in _updateState, and
 * onChanged then tells the owner. One-off copies made by printAgain go straight to the printer
 * adapter, beside the auto printer and its ledger.
 */
#include "app_controller/printing_session.h"

#include "api/errors.h"
#include "api/inbox_api.h"
#include "auth/auth_errors.h"
#include "common/error.h"
#include "common/start_detached.h"

#include <algorithm>
#include <coroutine>
#include <exception>
#include <utility>

namespace quorvel {

namespace {

const auto kRetrying = QStringLiteral("Could not reach Quorvel. Retrying.");

// Resumes the awaiting coroutine after `delay` on `timers`.
struct After {
    std::shared_ptr<Timers> timers;
    std::chrono::milliseconds delay;
    // Held in the awaiter, which lives in the suspended coroutine's frame, so the timer stays
    // armed until the coroutine resumes.
    std::unique_ptr<ArmedTimer> armed;

    // Suspends even for a zero delay, so the coroutine goes on from the timer and not inside the
    // co_await itself.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        armed = timers->once(delay, [waiting] { waiting.resume(); });
    }
    void await_resume() const noexcept {}
};

// Why a job of "Print again" did not print, from the scheduler's report of its end.
QString againFailure(const JobStatus& status) {
    if (status.state == JobState::unknown)
        return QStringLiteral("the printing system lost track of the job; check the printer");
    // With 3 impressions and the reasons "a" and "b" the text is "the job stopped after 3 pages
    // (a, b)"; with none completed the general sentence is used, as a count of 0 would say
    // nothing.
    QString text =
        status.impressionsCompleted > 0
            ? QStringLiteral("the job stopped after %1 pages").arg(status.impressionsCompleted)
            : QStringLiteral("the printing system did not finish the job");
    if (!status.reasons.isEmpty())
        text += QStringLiteral(" (") + status.reasons.join(QStringLiteral(", ")) + QLatin1Char(')');
    return text;
}

} // namespace

// There is no default label, so a compiler that warns about unhandled enumerators points at a
// state added later; a value outside the enum yields a null string.
QString sessionStateName(SessionState state) {
    switch (state) {
    case SessionState::starting:
        return QStringLiteral("starting");
    case SessionState::signedOut:
        return QStringLiteral("signedOut");
    case SessionState::choosePrinter:
        return QStringLiteral("choosePrinter");
    case SessionState::printerNotFound:
        return QStringLiteral("printerNotFound");
    case SessionState::paused:
        return QStringLiteral("paused");
    case SessionState::waitingForPrinter:
        return QStringLiteral("waitingForPrinter");
    case SessionState::unreachable:
        return QStringLiteral("unreachable");
    case SessionState::failed:
        return QStringLiteral("failed");
    case SessionState::printing:
        return QStringLiteral("printing");
    }
    return {};
}

// Starts nothing. The connection is first made in _stop, so open or begin has to run before code
// that dereferences _connection.
PrintingSession::PrintingSession(Inputs inputs, QObject* parent)
    : QObject(parent)
    , _in(std::move(inputs)) {}

PrintingSession::~PrintingSession() {
    // Whatever still runs on the connection fails now instead of acting for a session that
    // is gone.
    if (_connection) _connection->close();
}

void PrintingSession::log(const PrintEvent& event) {
    // Each call adds one event at the front, so dropping one from the back is enough to keep the
    // limit. While _startPrinter is still working there is no auto printer to ask, and
    // waitingCount keeps its value until the start sets it.
    events.insert(0, event);
    if (events.size() > eventLogLength) events.removeLast();
    if (_autoPrinter) waitingCount = _autoPrinter->waitingCount();
    _changed();
}

void PrintingSession::_changed() {
    if (onChanged) onChanged();
}

void PrintingSession::_detach(QCoro::Task<> task, const char* what) {
    startDetached(std::move(task), QString::fromLatin1(what));
}

bool PrintingSession::isCurrent(const Connection& connection) const {
    // Callers keep their own copy of the connection from before a wait. Once _stop has opened
    // another one the session pointers differ, and the caller must leave the members alone.
    return _connection && _connection->session == connection.session;
}

// ---------------------------------------------------------------- transitions

QCoro::Task<> PrintingSession::open(QString ledgerFile) {
    // The QPointer turns null when this object is destroyed, so it is tested after each wait
    // before a member is touched. The same pattern runs through the other coroutines here that use
    // members after waiting.
    const QPointer<PrintingSession> self(this);
    _ledgerFile = std::move(ledgerFile);
    co_await _stop();
    if (!self) co_return;
    const Connection connection = *_connection;
    bool hasSession = false;
    try {
        hasSession = co_await connection.session->hasSession();
    } catch (...) {
        // The keyring cannot say now: shown, and the next tick asks again.
        if (!self) co_return;
        _startFailure = messageOf(std::current_exception());
        // Counting as signed in keeps the retry alive: _tick starts the printer only while
        // signedIn is true, and _updateState would otherwise show "Signed out" in place of the
        // failure.
        hasSession = true;
    }
    if (!self || !isCurrent(connection)) co_return;
    signedIn = hasSession;
    _in.schedule->resetInbox(_now());
    // After a keyring failure the start is left to the tick that reschedule arms below; calling
    // _startPrinter here would clear _startFailure before it was ever shown.
    if (signedIn && !_startFailure) co_await _startPrinter();
    if (!self) co_return;
    reschedule(true);
}

QCoro::Task<> PrintingSession::begin() {
    // Takes the sign-in as given, without asking the keyring, and uses the ledger path that an
    // earlier open stored, so open has to come first.
    const QPointer<PrintingSession> self(this);
    co_await _stop();
    if (!self) co_return;
    signedIn = true;
    _in.schedule->resetInbox(_now());
    co_await _startPrinter();
    if (!self) co_return;
    reschedule(true);
}

QCoro::Task<> PrintingSession::signOut() {
    const QPointer<PrintingSession> self(this);
    co_await _stop();
    if (!self) co_return;
    const Connection connection = *_connection;
    // Kept for later because a catch handler may not contain co_await, and the recovery below has
    // to wait for open.
    std::exception_ptr failure;
    try {
        co_await connection.session->signOut();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !isCurrent(connection)) co_return;
    if (!failure) {
        signedIn = false;
        lastError.reset();
        reschedule();
        _changed();
        co_return;
    }
    // The keyring kept (some of) the tokens: still signed in, so printing goes on and the
    // user sees why the sign-out did not happen.
    co_await open(_ledgerFile);
    if (!self) co_return;
    // Set after open, whose own start may write lastError as well. The explicit _updateState is
    // needed because open has already derived the status text from the older value.
    lastError = QStringLiteral("Could not sign out: ") + messageOf(failure);
    _updateState(std::nullopt);
    _changed();
    std::rethrow_exception(failure);
}

QCoro::Task<> PrintingSession::lose() {
    // Reached from _tick and _follow when the service demands a new sign-in. Unlike signOut it
    // ends signed out whether or not the tokens could be removed.
    const QPointer<PrintingSession> self(this);
    co_await _stop();
    if (!self) co_return;
    const Connection connection = *_connection;
    try {
        co_await connection.session->signOut();
    } catch (...) {
        // Tokens the service refuses are worthless: signed out all the same. Should the
        // keyring still hold them at the next start, the first poll ends here again.
    }
    if (!self || !isCurrent(connection)) co_return;
    signedIn = false;
    lastError.reset();
    reschedule();
    _changed();
    // Called last, so that the handler finds the signed-out state, the text and the timers already
    // settled.
    if (onSessionLost) onSessionLost();
}

void PrintingSession::invalidate() {
    // Makes a running _tick or _follow return at its next check without updating anything. Such a
    // tick does not arm the next one either, so the caller must follow up with reschedule, or
    // polling stops.
    ++_generation;
}

void PrintingSession::setNotified(bool notified) {
    // A repeated value must not restart the timer, or frequent reports would keep pushing the next
    // look back.
    if (notified == _notified) return;
    _notified = notified;
    // The next look comes at the new interval.
    _followTimer.reset();
    _armFollow();
}

void PrintingSession::schedulerChanged(const SchedulerChanges& changes) {
    if (!_autoPrinter || !signedIn || _in.settings->paused || !_in.settings->printerId) return;
    // A route's printer holds faxes as the chosen one does.
    const bool routePrinter = std::any_of(
        _in.settings->routes.cbegin(), _in.settings->routes.cend(),
        [&](const RouteRule& rule) { return changes.printers.contains(rule.printerId); });
    // Missed notifications may have been about anything, so they count whatever the lists hold. A
    // change that names only jobs matters just while the auto printer has something to follow; a
    // change to a printer that is neither chosen nor named in a route is ignored.
    const bool concerns = changes.missed || changes.printerList || routePrinter ||
                          changes.printers.contains(*_in.settings->printerId) ||
                          (!changes.jobs.isEmpty() && _autoPrinter->needsFollowing());
    if (!concerns) return;
    // The look happens now, so the armed one is dropped; _follow arms the next at its end.
    _followTimer.reset();
    _detach(_follow(), "Following the print jobs");
}

QCoro::Task<> PrintingSession::_stop() {
    // Counted up before anything is taken down, so a tick or look that resumes during the wait
    // below already sees itself as overtaken. signedIn, lastError and events are left as they are:
    // the callers decide what becomes of them.
    ++_generation;
    _pollTimer.reset();
    _followTimer.reset();
    if (onEnded) onEnded();
    std::optional<AutoPrinter::PollDone> running;
    // Taken before the auto printer is released, as there is nothing left to ask afterwards.
    if (_autoPrinter) running = _autoPrinter->inFlight();
    _autoPrinter.reset();
    _printerMissing = false;
    printerStatus.reset();
    heldPrinters.clear();
    waitingCount = 0;
    _startFailure.reset();
    // Closed before the wait at the end, so that requests of the running poll fail at once and the
    // wait is short. The new connection is also in place before that wait, which makes isCurrent
    // false for older coroutines from here on.
    if (_connection) _connection->close();
    _connection = Connection::open(_in.newHttpClient, _in.tokenStore, _in.environment, _in.clock);
    // No poll of the ending session may still touch the ledger when the next one loads it.
    // The wait never raises; nothing of the session is touched after it.
    if (running) co_await *running;
}

QCoro::Task<> PrintingSession::_startPrinter() {
    const QPointer<PrintingSession> self(this);
    // A session may end while this waits (sign-out, loss of the session); an auto printer
    // built for it afterwards would print for a session that is over, so every wait is
    // followed by a check that the connection is still the one this started with.
    const Connection connection = *_connection;
    // Clears the flag on every way out, be it a co_return or an exception. _tick reads the flag so
    // as not to begin a second start beside this one; the QPointer covers a session destroyed
    // while the start was waiting.
    struct Starting {
        QPointer<PrintingSession> session;
        ~Starting() {
            if (session) session->_startingPrinter = false;
        }
    } const starting{self};
    _startingPrinter = true;
    _startFailure.reset();
    state = SessionState::starting;

    try {
        const std::optional<QString> userId = co_await connection.session->userId();
        if (!self || !isCurrent(connection)) co_return;
        const auto store = std::make_shared<const LedgerStore>(_ledgerFile);
        // The log is rebuilt for this session, so it is emptied before the load and recover can
        // add events to it.
        events.clear();
        // An unreadable file holds what was printed: nothing prints until it can be read.
        LedgerLoad load = co_await store->load(_now());
        if (!self || !isCurrent(connection)) co_return;
        if (load.rebuilt) log(PrintEvent{.time = _now(), .kind = PrintEventKind::cacheRebuilt});

        const auto ledger = std::make_shared<PrintLedger>(std::move(load.ledger));
        // For an environment named "x" and user "42" the digest is taken of "x|42", and without a
        // user id of "x|unknown". The environment is part of it, so equal user ids in two
        // environments are told apart.
        const QString identity =
            _in.environment.name() + QLatin1Char('|') + userId.value_or(QStringLiteral("unknown"));
        if (ledger->adopt(identityDigest(identity))) {
            // Written before anything can print, so the file already carries the new identity if
            // the program ends early.
            co_await store->save(*ledger);
            if (!self || !isCurrent(connection)) co_return;
        }

        const auto api = std::make_shared<HttpInboxApi>(
            _in.environment, connection.http, connection.session, requestTimeout, downloadTimeout);
        // The callbacks below capture the shared record and not the session. A poll that outlives
        // the session can still read it, and a changed setting takes effect at the next call
        // without building a new auto printer.
        const auto settings = _in.settings;
        auto printer = std::make_shared<AutoPrinter>(AutoPrinter::Inputs{
            .stamper = _in.stamper,
            .stampEnabled = [settings] { return settings->stampPages; },
            .onPrinterMissing =
                [self](bool missing) {
                    if (!self) return;
                    self->_printerMissing = missing;
                    self->_updateState(std::nullopt);
                    self->_changed();
                    if (self->onPrinterChanged) self->onPrinterChanged();
                },
            .onPrinterStatus =
                [self](const PrinterStatus& status) {
                    if (!self) return;
                    self->printerStatus = status;
                    self->_updateState(std::nullopt);
                    self->_changed();
                },
            .api = api,
            .printer = _in.printer,
            .ledger = ledger,
            .saveLedger = [store](const PrintLedger& saved) { return store->save(saved); },
            .schedule = _in.schedule,
            .printerId = [settings] { return settings->printerId; },
            .routes = [settings] { return settings->routes; },
            .jobOptions = [settings](const QString& id) { return settings->jobOptions(id); },
            .onHeldChanged =
                [self] {
                    if (!self || !self->_autoPrinter) return;
                    self->heldPrinters = self->_autoPrinter->heldPrinters();
                    self->_updateState(std::nullopt);
                    self->_changed();
                },
            .onEvent =
                [self](const PrintEvent& event) {
                    if (!self) return;
                    self->log(event);
                    const bool attention = event.kind == PrintEventKind::gaveUp ||
                                           event.kind == PrintEventKind::partlyPrinted;
                    if (attention && self->onNeedsAttention) self->onNeedsAttention(event);
                },
            .clock = _in.clock,
        });
        // Runs before _autoPrinter is set, and _tick polls nothing without it, so no poll can
        // begin until recovery is over.
        co_await printer->recover();
        if (!self || !isCurrent(connection)) co_return;

        // The log of the session: what recover and the load logged, then the latest prints.
        for (const PrintedFax& entry : ledger->printedHistory())
            events.append(PrintEvent{.time = entry.printedAt.value_or(Instant{}),
                                     .kind = PrintEventKind::printed,
                                     .pages = entry.pages,
                                     .fromNumber = entry.fromNumber,
                                     .faxId = entry.faxId,
                                     .receivedAt = entry.receivedAt,
                                     .jobId = entry.jobId});
        // Trimmed from the back, so the history gives way first: with a limit of 20, 3 events
        // logged during the start and 30 printed faxes leave those 3 and the first 17 of the
        // history.
        while (events.size() > eventLogLength)
            events.removeLast();
        waitingCount = printer->waitingCount();
        _autoPrinter = std::move(printer);
    } catch (...) {
        // Closing a connection makes its requests fail, so an ended session regularly arrives
        // here; its error must not be shown as the new session's.
        if (!self || !isCurrent(connection)) co_return;
        // Shown as the session's state, and tried again at the next tick.
        _startFailure = messageOf(std::current_exception());
        lastError = _startFailure;
    }
}

// ---------------------------------------------------------------- one-off jobs

QCoro::Task<PrintingSession::Fetched> PrintingSession::_fetch(QString faxId) {
    // Builds its own API object and does not need the auto printer, so it also works while
    // printing is paused or its start has failed. After the first wait just locals are used, which
    // is why there is no QPointer here.
    if (!signedIn || !_connection) throw Error(QStringLiteral("Sign in first"));
    const Connection connection = *_connection;
    HttpInboxApi api(_in.environment, connection.http, connection.session, requestTimeout,
                     downloadTimeout);
    const std::optional<FaxDetail> detail = co_await api.detail(faxId);
    if (!detail) throw Error(QStringLiteral("Quorvel no longer has this fax"));
    if (!detail->fax.isPrintable() || !detail->downloadUrl)
        throw Error(QStringLiteral("This fax cannot be downloaded"));
    QByteArray pdf = co_await api.fetchPdf(*detail->downloadUrl);
    co_return Fetched{detail->fax, std::move(pdf)};
}

QCoro::Task<QByteArray> PrintingSession::fetchFax(QString faxId) {
    Fetched fetched = co_await _fetch(std::move(faxId));
    co_return std::move(fetched.pdf);
}

QCoro::Task<> PrintingSession::printAgain(QString faxId) {
    const QPointer<PrintingSession> self(this);
    // Tested before the download to spare it. The printer is worked out again afterwards, because
    // the settings may change during the wait.
    if (!_in.settings->printerId) throw Error(QStringLiteral("Choose a printer first"));
    Fetched fetched = co_await _fetch(faxId);
    if (!self) co_return;
    const ReceivedFax fax = fetched.fax;
    // Again on its route's printer, as the rules stand now.
    const std::optional<QString> printerId = routePrinter(
        _in.settings->routes, _in.settings->printerId, FaxOrigin{fax.userId, fax.fromNumber});
    if (!printerId) throw Error(QStringLiteral("Choose a printer first"));
    PdfDocument pdf = fetched.pdf;
    if (_in.settings->stampPages) {
        try {
            // If stamping throws, the assignment does not take place and pdf still holds the
            // unstamped copy made above.
            pdf = co_await _in.stamper->stamp(fetched.pdf, fax.pageCount, fax.fromNumber,
                                              fax.receivedAt);
        } catch (...) {
            // As with every fax: unstamped rather than not at all.
        }
        if (!self) co_return;
    }
    const Submission sent = co_await _in.printer->printPdfWithOptions(
        *printerId, std::move(pdf), AutoPrinter::jobName(), _in.settings->jobOptions(*printerId));
    if (!self) co_return;
    if (sent.outcome == PrintOutcome::printerMissing)
        throw Error(QStringLiteral("The printer was not found"));
    if (sent.outcome != PrintOutcome::printed)
        throw Error(QStringLiteral("The printer did not take the job"));
    // Printed once the scheduler completed it, like every job; a job id is all there is to
    // follow.
    if (sent.jobId) {
        const std::shared_ptr<FaxPrinter> printer = _in.printer;
        const std::shared_ptr<Timers> timers = _in.timers;
        const std::chrono::milliseconds interval = _in.followInterval;
        std::optional<JobStatus> status;
        // The first round asks at once, later ones after the interval: at 5 s that is roughly 0, 5
        // and 10 seconds. An ended job or the destruction of this object stops the loop; a
        // sign-out does not, since the job is already with the printing system.
        for (bool first = true; !status || !status->ended(); first = false) {
            if (!first) co_await After{timers, interval, nullptr};
            if (!self) co_return;
            try {
                status = co_await printer->jobStatus(*sent.jobId);
            } catch (...) {
                status.reset(); // the scheduler does not answer now: asked again later
            }
            if (!self) co_return;
        }
        if (status->state != JobState::completed) {
            // Ends without an error and without an event, so a cancelled copy does not appear in
            // the log.
            if (status->canceledByPerson()) co_return; // their decision
            throw Error(againFailure(*status));
        }
    }
    // Reached once the job completed, or right after it was accepted when the printer gave no job
    // id to follow.
    log(PrintEvent{.time = _now(),
                   .kind = PrintEventKind::printedAgain,
                   .pages = fax.pageCount,
                   .fromNumber = fax.fromNumber,
                   .faxId = faxId,
                   .receivedAt = fax.receivedAt,
                   .printerId = printerId,
                   .jobId = sent.jobId});
}

// ---------------------------------------------------------------- ticks and timers

QCoro::Task<> PrintingSession::_tick() {
    const QPointer<PrintingSession> self(this);
    // Repeats a start that failed earlier. When it works, the same tick goes on to poll; when it
    // fails again, reschedule arms the next attempt.
    if (!_autoPrinter && signedIn && !_startingPrinter) {
        const Connection connection = *_connection;
        co_await _startPrinter();
        if (!self || !isCurrent(connection)) co_return;
        if (!_autoPrinter) {
            reschedule();
            _changed();
            co_return;
        }
    }
    // Either nobody is signed in or another start is still running. Nothing is armed here because
    // the coroutine running that start reschedules when it is done.
    if (!_autoPrinter) co_return;

    const std::uint64_t g = _generation;
    // Handed to the poll so that it can notice an overtaking change between its own steps. From
    // here on this local hides the member function of the same name.
    AutoPrinter::IsCurrent isCurrent = [self, g] { return self && self->_generation == g; };
    // This copy keeps the auto printer alive until the poll returns, even if _stop releases
    // _autoPrinter meanwhile.
    const std::shared_ptr<AutoPrinter> printer = _autoPrinter;
    std::exception_ptr failure;
    try {
        co_await printer->poll(std::move(isCurrent));
    } catch (...) {
        failure = std::current_exception();
    }
    // A tick overtaken by a pause, a printer change or the end of the session changes nothing.
    if (!self || _generation != g) co_return;

    bool sessionLost = false;
    if (!failure) {
        lastError.reset();
        // A failed poll leaves this at the last successful check.
        lastCheckedAt = _now();
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const SignInRequired&) {
            // Just noted here, since co_await is not allowed inside a handler; lose is awaited
            // further down.
            sessionLost = true;
        } catch (const ApiException& e) {
            lastError = e.message();
        } catch (const PrintingServiceError& e) {
            lastError = e.message();
        } catch (...) {
            // Errors of other types are taken as a failed connection and shown with the general
            // text, not with their own message.
            lastError = kRetrying;
        }
    }
    if (sessionLost) {
        // The poll has returned by now, which matters: lose goes through _stop, which waits for a
        // poll in flight, so a poll that awaited it would wait for itself.
        co_await lose();
        co_return;
    }
    waitingCount = printer->waitingCount();
    // Comes after lastError is settled, because reschedule derives the status text from it.
    reschedule();
    _changed();
    // Called after failed polls as well, though not after overtaken ones or a lost session.
    if (onPolled) onPolled();
}

QCoro::Task<> PrintingSession::_follow() {
    // Looks at jobs and printers without reading the inbox. It leaves lastError, lastCheckedAt and
    // the poll timer to _tick.
    const QPointer<PrintingSession> self(this);
    if (!_autoPrinter) co_return;
    const std::uint64_t g = _generation;
    AutoPrinter::IsCurrent isCurrent = [self, g] { return self && self->_generation == g; };
    const std::shared_ptr<AutoPrinter> printer = _autoPrinter;
    bool sessionLost = false;
    try {
        co_await printer->follow(std::move(isCurrent));
    } catch (const SignInRequired&) {
        sessionLost = true;
    } catch (...) {
        // The next tick reports what is wrong; following goes on.
    }
    if (!self || _generation != g) co_return;
    if (sessionLost) {
        co_await lose();
        co_return;
    }
    waitingCount = printer->waitingCount();
    _updateState(std::nullopt);
    _armFollow();
    _changed();
}

void PrintingSession::reschedule(bool immediate) {
    // An immediate poll still needs an interval from the schedule; without one nothing is armed.
    // With an interval of 60 s, immediate arms a timer of 0 ms, so the tick runs from the timer
    // and not inside the caller, while the status text is derived from the 60 s.
    _pollTimer.reset();
    const auto interval = _in.schedule->nextInterval(_now(), _in.settings->printerId.has_value(),
                                                     _in.settings->paused, signedIn);
    _updateState(interval);
    _armFollow();
    if (!interval) return;
    const QPointer<PrintingSession> self(this);
    _pollTimer = _in.timers->once(immediate ? std::chrono::milliseconds(0) : *interval, [self] {
        if (self) self->_detach(self->_tick(), "A poll");
    });
}

void PrintingSession::_armFollow() {
    const bool wanted = _autoPrinter && signedIn && !_in.settings->paused &&
                        _in.settings->printerId && _autoPrinter->needsFollowing();
    if (!wanted) {
        _followTimer.reset();
        return;
    }
    // An armed look stays as it is, so that frequent reschedules do not keep postponing it.
    // Whoever wants another interval resets the timer first, as setNotified does.
    if (_followTimer) return;
    const QPointer<PrintingSession> self(this);
    const std::chrono::milliseconds interval =
        _notified ? std::chrono::milliseconds(notifiedFollowInterval) : _in.followInterval;
    _followTimer = _in.timers->once(interval, [self] {
        if (!self) return;
        // Dropped first, so that _follow can arm the next one.
        self->_followTimer.reset();
        self->_detach(self->_follow(), "Following the print jobs");
    });
}

void PrintingSession::_updateState(std::optional<std::chrono::seconds> interval) {
    const AppSettings& settings = *_in.settings;
    // The first branch that applies wins, so their order is the ranking: paused with a missing
    // printer shows "Printer not found", and an unreachable service is hidden while paused. The
    // reason is cleared first, so states that set none do not show an old one.
    stateReason.reset();
    if (!signedIn) {
        state = SessionState::signedOut;
        statusText = QStringLiteral("Signed out");
    } else if (_startFailure) {
        state = SessionState::failed;
        stateReason = _startFailure;
        statusText = QStringLiteral("Not printing: ") + *_startFailure;
    } else if (!_autoPrinter) {
        state = SessionState::starting;
        statusText = QStringLiteral("Starting…");
    } else if (!settings.printerId) {
        state = SessionState::choosePrinter;
        statusText = QStringLiteral("Choose a printer");
    } else if (_printerMissing) {
        state = SessionState::printerNotFound;
        statusText = QStringLiteral("Printer not found — choose a printer");
    } else if (settings.paused) {
        state = SessionState::paused;
        statusText = QStringLiteral("Paused");
    } else if (printerStatus && printerStatus->found &&
               (!printerStatus->canTakeJobs() || printerStatus->reportsTrouble())) {
        state = SessionState::waitingForPrinter;
        stateReason = printerStatus->waitReason();
        statusText = QStringLiteral("Waiting for the printer: ") + *stateReason;
    } else if (!heldPrinters.isEmpty()) {
        // The other faxes print; these wait for their printer.
        state = SessionState::waitingForPrinter;
        QStringList parts;
        int faxes = 0;
        for (const AutoPrinter::HeldPrinter& held : heldPrinters) {
            // The id stands in when no route gives a name; if several routes name this printer,
            // the last one counts.
            QString name = held.printerId;
            for (const RouteRule& rule : settings.routes)
                if (rule.printerId == held.printerId && rule.printerName) name = *rule.printerName;
            parts << name + QStringLiteral(" (") + held.status.waitReason() + u')';
            faxes += held.faxes;
        }
        // Two faxes held at A and one at B read "Waiting for the printer: A (…), B (…) — 3 faxes
        // waiting", with each printer's own reason in the brackets.
        stateReason = parts.join(QStringLiteral(", "));
        statusText = QStringLiteral("Waiting for the printer: %1 — %2 %3 waiting")
                         .arg(*stateReason)
                         .arg(faxes)
                         .arg(faxes == 1 ? QStringLiteral("fax") : QStringLiteral("faxes"));
    } else if (lastError) {
        state = SessionState::unreachable;
        stateReason = lastError;
        statusText = QStringLiteral("⚠️ ") + *lastError;
    } else {
        state = SessionState::printing;
        // An absent interval compares unequal to any duration, so it passes this test and the next
        // and ends in the last branch.
        if (interval == PollSchedule::slowInterval)
            statusText = QStringLiteral("✅ Connected (idle)");
        else if (interval)
            statusText = QStringLiteral("✅ Connected");
        // Without an interval (a printer report between ticks) the text stays as it was.
        else if (!statusText.startsWith(u"✅"))
            statusText = QStringLiteral("✅ Connected");
    }
}

} // namespace quorvel
