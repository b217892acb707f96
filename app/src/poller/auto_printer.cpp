#include "poller/auto_printer.h"

#include "api/errors.h"
#include "common/error.h"

#include <QSet>

#include <algorithm>
#include <exception>
#include <utility>

namespace quorvel {

namespace {

const auto kAbandoned = QStringLiteral("download_abandoned");

// The time a listing is recorded under. The ledger compares it with the service's received
// times, so the service's own clock is used when its answer gave it.
Instant listingTime(const InboxApi& api, Instant localTime) {
    return api.lastServiceTime().value_or(localTime);
}

// The download as the printer takes it, when it goes out without the footer.
AutoPrinter::Pdf unstamped(QByteArray downloaded) {
    return downloaded;
}

struct Stamped {
    AutoPrinter::Pdf pdf;
    std::optional<PrintEventKind> problem; // stampSkipped or stampFailed
    std::optional<QString> reason;         // why it failed
};

} // namespace

QString AutoPrinter::jobName() {
    return QStringLiteral("Quorvel received fax");
}

// The state a poll runs on. The entry points take a shared_ptr to it and keep it in their
// frame, so a poll outlives the AutoPrinter that started it; the private steps run only
// while such a frame awaits them.
class AutoPrinter::Core {
public:
    explicit Core(Inputs inputs)
        : in(std::move(inputs)) {}

    static QCoro::Task<> recover(std::shared_ptr<Core> self);
    static QCoro::Task<> poll(std::shared_ptr<Core> self, IsCurrent isCurrent, bool readInbox);

    Inputs in;
    std::optional<bool> _printerMissing;
    std::optional<PrinterStatus> _printerStatus;
    std::optional<PollDone> _inFlight;
    std::optional<Instant> _lastPrune;
    QList<HeldPrinter> _held;

private:
    // Printers' states within one poll, each asked once.
    using Statuses = QHash<QString, PrinterStatus>;

    QCoro::Task<> _poll(IsCurrent isCurrent, bool readInbox);
    QCoro::Task<> _readInbox(IsCurrent isCurrent);
    QCoro::Task<> _followJobs(IsCurrent isCurrent);
    QCoro::Task<> _settle(FaxRef ref, JobStatus status);
    QCoro::Task<> _printOne(FaxRef ref, Statuses& statuses, IsCurrent isCurrent);
    QCoro::Task<PrinterStatus> _statusOf(const QString& printerId, Statuses& statuses);
    std::optional<QString> _route(const FaxRef& ref) const;
    void _setHeld(QList<HeldPrinter> held);
    void _setStatus(const PrinterStatus& status);
    PrintEvent _faxEvent(PrintEventKind kind, const FaxRef& ref, Instant t) const;
    QCoro::Task<Stamped> _stamped(QByteArray pdf, ReceivedFax fax);
    QCoro::Task<> _pruneDaily();
    void _setMissing(bool missing);

    Instant _now() const { return in.clock->now(); }
    QCoro::Task<> _save() { return in.saveLedger(*in.ledger); }
    // Whether the fax still goes to `printerId`: the rules or the chosen printer may have
    // changed while it was fetched.
    bool _samePrinter(const FaxRef& ref, const QString& printerId) const {
        return in.printerId() && _route(ref) == printerId;
    }

    // Who sent each fax and to which inbox, from the listings and details: what the sender
    // rules need before a download. Only faxes that are due are kept.
    QHash<QString, FaxOrigin> _origins;
    // The printer each fax's job went to, for its events.
    QHash<QString, QString> _jobPrinters;
};

AutoPrinter::AutoPrinter(Inputs inputs)
    : _core(std::make_shared<Core>(std::move(inputs))) {}

AutoPrinter::~AutoPrinter() = default;

QCoro::Task<> AutoPrinter::recover() {
    return Core::recover(_core);
}

QCoro::Task<> AutoPrinter::poll(IsCurrent isCurrent) {
    return Core::poll(_core, std::move(isCurrent), true);
}

QCoro::Task<> AutoPrinter::follow(IsCurrent isCurrent) {
    return Core::poll(_core, std::move(isCurrent), false);
}

bool AutoPrinter::needsFollowing() const {
    if (!_core->in.ledger->jobsUnderWay().isEmpty()) return true;
    if (!_core->_held.isEmpty()) return true;
    const auto& status = _core->_printerStatus;
    return status && status->found && !status->canTakeJobs() &&
           !_core->in.ledger->due(_core->in.clock->now()).isEmpty();
}

int AutoPrinter::waitingCount() const {
    return _core->in.ledger->waitingCount();
}

std::optional<PrinterStatus> AutoPrinter::printerStatus() const {
    return _core->_printerStatus;
}

QList<AutoPrinter::HeldPrinter> AutoPrinter::heldPrinters() const {
    return _core->_held;
}

std::optional<AutoPrinter::PollDone> AutoPrinter::inFlight() const {
    return _core->_inFlight;
}

QCoro::Task<> AutoPrinter::Core::recover(std::shared_ptr<Core> self) {
    const Instant t = self->_now();
    const QList<QString> interrupted = self->in.ledger->recoverInterruptedClaims(t);
    self->_lastPrune = t;
    const int removed = self->in.ledger->prune(t);
    if (!interrupted.isEmpty() || removed > 0) co_await self->_save();
    for (const QString& faxId : interrupted)
        self->in.onEvent(
            PrintEvent{.time = t, .kind = PrintEventKind::interrupted, .faxId = faxId});
}

QCoro::Task<> AutoPrinter::Core::poll(std::shared_ptr<Core> self, IsCurrent isCurrent,
                                      bool readInbox) {
    // Another poll may have started while this one waited, so look again each time. The
    // awaited poll's failure belongs to its own caller.
    while (self->_inFlight) {
        const PollDone running = *self->_inFlight;
        co_await running;
    }
    PollDone done;
    self->_inFlight = done;
    std::exception_ptr error;
    try {
        co_await self->_poll(std::move(isCurrent), readInbox);
    } catch (...) {
        error = std::current_exception();
    }
    // Polls never overlap, so the one in flight is this one.
    self->_inFlight.reset();
    done.complete();
    if (error) std::rethrow_exception(error);
}

QCoro::Task<> AutoPrinter::Core::_poll(IsCurrent isCurrent, bool readInbox) {
    const std::optional<QString> id = in.printerId();
    // Without a printer the inbox is not read and the ledger not touched.
    if (!id) co_return;
    if (!isCurrent()) co_return;
    co_await _pruneDaily();
    const PrinterStatus status = co_await in.printer->printerStatus(*id);
    if (!isCurrent()) co_return;
    _setStatus(status);
    co_await _followJobs(isCurrent);
    if (!isCurrent()) co_return;
    if (readInbox) co_await _readInbox(isCurrent);
    if (!isCurrent()) co_return;

    const QList<FaxRef> due = in.ledger->due(_now());
    QSet<QString> dueIds;
    for (const FaxRef& ref : due)
        dueIds.insert(ref.faxId);
    _origins.removeIf([&](const auto& item) { return !dueIds.contains(item.key()); });

    // Faxes wait while their printer is missing or its queue cannot take jobs (stopped,
    // rejecting): no job goes out, so no retry is spent, and they print once it is back.
    // Each fax's printer is its route's, so one printer that cannot print holds only its own.
    Statuses statuses{{*id, status}};
    QHash<QString, int> held;
    for (const FaxRef& ref : due) {
        if (!isCurrent()) co_return;
        if (in.printerId() != id) co_return;
        // Unknown before the fax's detail says who sent it; _printOne routes it then.
        if (const std::optional<QString> printer = _route(ref)) {
            const PrinterStatus target = co_await _statusOf(*printer, statuses);
            if (!isCurrent()) co_return;
            if (!target.canTakeJobs()) {
                ++held[*printer];
                continue;
            }
        }
        co_await _printOne(ref, statuses, isCurrent);
        // Its detail named a printer that cannot print: held there too.
        const LedgerEntry* entry = in.ledger->at(ref);
        const std::optional<QString> printer = _route(ref);
        const bool waits =
            entry && (entry->state == LedgerState::pending || entry->state == LedgerState::retry);
        if (printer && waits && statuses.contains(*printer) &&
            !statuses.value(*printer).canTakeJobs())
            ++held[*printer];
    }
    QList<HeldPrinter> nowHeld;
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        if (it.key() != *id) nowHeld.append({it.key(), statuses.value(it.key()), it.value()});
    std::sort(nowHeld.begin(), nowHeld.end(),
              [](const HeldPrinter& a, const HeldPrinter& b) { return a.printerId < b.printerId; });
    _setHeld(std::move(nowHeld));
}

QCoro::Task<PrinterStatus> AutoPrinter::Core::_statusOf(const QString& printerId,
                                                        Statuses& statuses) {
    if (const auto it = statuses.constFind(printerId); it != statuses.cend()) co_return *it;
    const PrinterStatus status = co_await in.printer->printerStatus(printerId);
    statuses.insert(printerId, status);
    co_return status;
}

std::optional<QString> AutoPrinter::Core::_route(const FaxRef& ref) const {
    const std::optional<QString> chosen = in.printerId();
    if (!in.routes) return chosen;
    const auto known = _origins.constFind(ref.faxId);
    for (const RouteRule& rule : in.routes()) {
        // The ledger keys a fax by its inbox's digest, so inbox rules need no listing.
        if (rule.match == RouteMatch::inbox) {
            if (identityDigest(rule.value) == ref.owner) return rule.printerId;
            continue;
        }
        if (known == _origins.cend()) return std::nullopt;
        if (routeMatches(rule, *known)) return rule.printerId;
    }
    return chosen;
}

void AutoPrinter::Core::_setHeld(QList<HeldPrinter> held) {
    if (_held == held) return;
    _held = std::move(held);
    if (in.onHeldChanged) in.onHeldChanged();
}

QCoro::Task<> AutoPrinter::Core::_readInbox(IsCurrent isCurrent) {
    const int unread = co_await in.api->unreadCount();
    if (!isCurrent()) co_return;

    const Instant t = _now();
    if (!in.schedule->needsFullList(t, unread)) co_return;
    const bool listedBefore = in.ledger->lastSuccessfulPollAt.has_value();
    QList<ReceivedFax> faxes = co_await in.api->list(listedBefore ? listLimit : firstListLimit);
    // A full listing of 50 without one fax we know may have missed faxes that arrived
    // since the last listing: look further back.
    if (listedBefore && faxes.size() >= listLimit &&
        std::none_of(faxes.cbegin(), faxes.cend(),
                     [this](const ReceivedFax& fax) { return in.ledger->knows(fax.id); }))
        faxes = co_await in.api->list(firstListLimit);
    if (!isCurrent()) co_return;
    for (const ReceivedFax& fax : faxes)
        _origins.insert(fax.id, FaxOrigin{fax.userId, fax.fromNumber});
    in.schedule->recordFullList(t, unread);
    const Selection selection = in.ledger->select(faxes, listingTime(*in.api, t));
    co_await _save();
    if (selection.seedReason)
        in.onEvent(PrintEvent{.time = t,
                              .kind = PrintEventKind::seeded,
                              .count = selection.seededCount,
                              .seedReason = selection.seedReason});
    // New faxes keep polling quick.
    if (!selection.newlyPending.isEmpty()) in.schedule->lastActivity = t;
}

QCoro::Task<> AutoPrinter::Core::_followJobs(IsCurrent isCurrent) {
    const QList<FaxRef> underWay = in.ledger->jobsUnderWay();
    _jobPrinters.removeIf([&](const auto& item) {
        return std::none_of(underWay.cbegin(), underWay.cend(),
                            [&](const FaxRef& ref) { return ref.faxId == item.key(); });
    });
    for (const FaxRef& ref : underWay) {
        if (!isCurrent()) co_return;
        const LedgerEntry* entry = in.ledger->at(ref);
        if (!entry || !entry->jobId) continue;
        JobStatus status;
        try {
            status = co_await in.printer->jobStatus(*entry->jobId);
        } catch (...) {
            // The scheduler does not answer now: the job is asked after again next time.
            co_return;
        }
        // Settled even when the poll is no longer wanted: the ledger must say what printed.
        co_await _settle(ref, std::move(status));
    }
}

QCoro::Task<> AutoPrinter::Core::_settle(FaxRef ref, JobStatus status) {
    const LedgerEntry* entry = in.ledger->at(ref);
    if (!entry || entry->state != LedgerState::claimed || !entry->jobId) co_return;
    if (!status.ended()) co_return;
    const Instant t = _now();
    PrintEvent event = _faxEvent(PrintEventKind::printed, ref, t);
    const QString reason = status.reasons.join(QStringLiteral(", "));
    if (!reason.isEmpty()) event.reason = reason;

    switch (status.state) {
    case JobState::completed:
        in.ledger->markPrinted(ref, t, entry->fromNumber, entry->pages);
        break;
    case JobState::unknown:
        // Never "printed" on a guess.
        in.ledger->markUncertain(ref, t);
        event.kind = PrintEventKind::uncertain;
        break;
    default:
        if (status.canceledByPerson()) {
            in.ledger->markPrintStopped(ref);
            event.kind = PrintEventKind::canceled;
        } else if (status.impressionsCompleted > 0) {
            // Part of it is on paper: another whole copy is the user's call.
            in.ledger->markPrintStopped(ref);
            event.kind = PrintEventKind::partlyPrinted;
            event.count = status.impressionsCompleted;
        } else if (in.ledger->markPrintFailed(ref, t)) {
            event.kind = PrintEventKind::gaveUp;
            event.gaveUpReason = GaveUpReason::print;
        } else {
            event.kind = PrintEventKind::failed;
            if (const LedgerEntry* e = in.ledger->at(ref)) event.retryAt = e->nextAttemptAt;
        }
        break;
    }
    co_await _save();
    in.onEvent(event);
}

PrintEvent AutoPrinter::Core::_faxEvent(PrintEventKind kind, const FaxRef& ref, Instant t) const {
    PrintEvent event{.time = t, .kind = kind, .faxId = ref.faxId};
    if (const LedgerEntry* entry = in.ledger->at(ref)) {
        event.pages = entry->pages;
        event.fromNumber = entry->fromNumber;
        event.receivedAt = entry->receivedAt;
        event.jobId = entry->jobId;
    }
    const auto job = _jobPrinters.constFind(ref.faxId);
    event.printerId = job != _jobPrinters.cend() ? std::optional<QString>(*job) : in.printerId();
    return event;
}

QCoro::Task<> AutoPrinter::Core::_printOne(FaxRef ref, Statuses& statuses, IsCurrent isCurrent) {
    // Fetch: detail and PDF. Any failure here but the end of the session is a failed download.
    std::optional<FaxDetail> detail;
    QByteArray downloaded;
    bool fetchFailed = false;
    try {
        detail = co_await in.api->detail(ref.faxId);
    } catch (const SignInRequired&) {
        throw;
    } catch (...) {
        fetchFailed = true;
    }
    const bool abandoned = !fetchFailed && detail && detail->fax.status == kAbandoned;
    if (!fetchFailed && detail && !abandoned) {
        _origins.insert(ref.faxId, FaxOrigin{detail->fax.userId, detail->fax.fromNumber});
        // Its printer is known now: one that cannot print holds it before the download. A
        // scheduler that does not answer raises, as for the chosen printer.
        const std::optional<QString> target = _route(ref);
        if (!target) co_return;
        const PrinterStatus status = co_await _statusOf(*target, statuses);
        if (!isCurrent() || !status.canTakeJobs()) co_return;
        try {
            if (!detail->fax.isPrintable() || !detail->downloadUrl)
                throw ApiException(QStringLiteral("Fax not stored yet"));
            downloaded = co_await in.api->fetchPdf(*detail->downloadUrl);
        } catch (const SignInRequired&) {
            throw;
        } catch (...) {
            fetchFailed = true;
        }
    }

    if (abandoned) {
        // The service gave up storing the fax.
        if (!isCurrent()) co_return;
        in.ledger->markAbandoned(ref);
        PrintEvent event = _faxEvent(PrintEventKind::gaveUp, ref, _now());
        event.pages = detail->fax.pageCount;
        event.gaveUpReason = GaveUpReason::download;
        event.fromNumber = detail->fax.fromNumber;
        event.reason = QStringLiteral("Quorvel could not store the fax");
        in.onEvent(event);
        // A failed save here is raised like every other: counting it as a failed download
        // would turn the fax just given up back into a retry.
        co_await _save();
        co_return;
    }
    if (fetchFailed) {
        if (!isCurrent()) co_return;
        const Instant t = _now();
        // Retries are silent; only the give-up is reported.
        if (in.ledger->markDownloadFailed(ref, t)) {
            PrintEvent event = _faxEvent(PrintEventKind::gaveUp, ref, t);
            event.pages = detail ? detail->fax.pageCount : std::nullopt;
            event.gaveUpReason = GaveUpReason::download;
            if (detail) event.fromNumber = detail->fax.fromNumber;
            in.onEvent(event);
        }
        co_await _save();
        co_return;
    }

    // Print.
    if (!isCurrent()) co_return;
    if (!detail) {
        // The service no longer has the fax.
        in.ledger->markGone(ref);
        co_await _save();
        co_return;
    }
    const ReceivedFax fax = detail->fax;
    const std::optional<QString> routed = _route(ref);
    if (!routed) co_return;
    const QString printerId = *routed;
    Stamped stamped = co_await _stamped(std::move(downloaded), fax);
    // Not claimed yet: the fax stays due and the next poll prints it on its printer.
    if (!isCurrent() || !_samePrinter(ref, printerId)) co_return;

    // The claim is on disk before the job leaves, so a crash from here on never prints twice.
    in.ledger->claim(ref);
    co_await _save();
    if (!isCurrent() || !_samePrinter(ref, printerId)) {
        in.ledger->release(ref);
        co_await _save();
        co_return;
    }

    // From here on the outcome is recorded even when the poll is no longer wanted: the job
    // may have reached the printer.
    const std::optional<int> pages = fax.pageCount;
    Submission submission;
    std::optional<QString> refusal;
    try {
        submission = co_await in.printer->printPdfWithOptions(
            printerId, std::move(stamped.pdf), jobName(),
            in.jobOptions ? in.jobOptions(printerId) : JobOptions{});
    } catch (const Error& e) {
        refusal = e.message();
    } catch (...) {
    }

    const Instant t = _now();
    _jobPrinters.insert(ref.faxId, printerId);
    switch (submission.outcome) {
    case PrintOutcome::printerMissing:
        // Nothing was sent. The printer's other faxes of this poll wait too.
        in.ledger->release(ref);
        co_await _save();
        statuses.insert(printerId, PrinterStatus{});
        if (in.printerId() == printerId) _setMissing(true);
        co_return;
    case PrintOutcome::printed: {
        if (stamped.problem)
            in.onEvent(PrintEvent{.time = t,
                                  .kind = *stamped.problem,
                                  .pages = pages,
                                  .faxId = ref.faxId,
                                  .reason = stamped.reason});
        if (!submission.jobId) {
            // A job without an id cannot be followed; the service said it took it.
            in.ledger->markPrinted(ref, t, fax.fromNumber, pages);
            PrintEvent event = _faxEvent(PrintEventKind::printed, ref, t);
            co_await _save();
            in.onEvent(event);
            co_return;
        }
        // Recorded before anything else, so that a restart follows the job instead of
        // guessing; printed only once the scheduler says it completed.
        in.ledger->recordJob(ref, *submission.jobId, fax.fromNumber, pages);
        co_await _save();
        std::optional<JobStatus> status;
        try {
            status = co_await in.printer->jobStatus(*submission.jobId);
        } catch (...) {
            // Asked again at the next look.
        }
        if (status) co_await _settle(ref, std::move(*status));
        co_return;
    }
    case PrintOutcome::failed: {
        const bool gaveUp = in.ledger->markPrintFailed(ref, t);
        PrintEvent event =
            _faxEvent(gaveUp ? PrintEventKind::gaveUp : PrintEventKind::failed, ref, t);
        event.pages = pages;
        event.fromNumber = fax.fromNumber;
        event.reason = refusal.value_or(QStringLiteral("the printing system refused the job"));
        if (gaveUp)
            event.gaveUpReason = GaveUpReason::print;
        else if (const LedgerEntry* e = in.ledger->at(ref))
            event.retryAt = e->nextAttemptAt;
        co_await _save();
        in.onEvent(event);
        co_return;
    }
    }
}

QCoro::Task<Stamped> AutoPrinter::Core::_stamped(QByteArray pdf, ReceivedFax fax) {
    if (!in.stampEnabled()) co_return Stamped{unstamped(std::move(pdf)), std::nullopt};
    // Stamping never stops a print: on any failure the fax goes out as it came.
    std::optional<PrintEventKind> problem;
    std::optional<QString> reason;
    try {
        co_return Stamped{
            co_await in.stamper->stamp(pdf, fax.pageCount, fax.fromNumber, fax.receivedAt),
            std::nullopt};
    } catch (const TooManyPagesToStamp&) {
        problem = PrintEventKind::stampSkipped;
    } catch (...) {
        problem = PrintEventKind::stampFailed;
        reason = messageOf(std::current_exception());
    }
    co_return Stamped{unstamped(std::move(pdf)), problem, reason};
}

QCoro::Task<> AutoPrinter::Core::_pruneDaily() {
    const Instant t = _now();
    if (_lastPrune && t - *_lastPrune < pruneInterval) co_return;
    _lastPrune = t;
    if (in.ledger->prune(t) > 0) co_await _save();
}

void AutoPrinter::Core::_setStatus(const PrinterStatus& status) {
    // Stored first: whoever hears of the missing printer reads the state it goes with.
    const bool changed = _printerStatus != status;
    _printerStatus = status;
    _setMissing(!status.found);
    if (changed && in.onPrinterStatus) in.onPrinterStatus(status);
}

void AutoPrinter::Core::_setMissing(bool missing) {
    if (_printerMissing == missing) return;
    _printerMissing = missing;
    in.onPrinterMissing(missing);
}

} // namespace quorvel
