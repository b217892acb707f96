#include "poller/auto_printer.h"

#include "api/errors.h"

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
    static QCoro::Task<> poll(std::shared_ptr<Core> self, IsCurrent isCurrent);

    Inputs in;
    std::optional<bool> _printerMissing;
    std::optional<PollDone> _inFlight;
    std::optional<Instant> _lastPrune;

private:
    QCoro::Task<> _poll(IsCurrent isCurrent);
    QCoro::Task<> _printOne(FaxRef ref, QString printerId, IsCurrent isCurrent);
    QCoro::Task<Stamped> _stamped(QByteArray pdf, ReceivedFax fax);
    QCoro::Task<> _pruneDaily();
    void _setMissing(bool missing);

    Instant _now() const { return in.clock->now(); }
    QCoro::Task<> _save() { return in.saveLedger(*in.ledger); }
    bool _samePrinter(const QString& printerId) const { return in.printerId() == printerId; }
};

AutoPrinter::AutoPrinter(Inputs inputs)
    : _core(std::make_shared<Core>(std::move(inputs))) {}

AutoPrinter::~AutoPrinter() = default;

QCoro::Task<> AutoPrinter::recover() {
    return Core::recover(_core);
}

QCoro::Task<> AutoPrinter::poll(IsCurrent isCurrent) {
    return Core::poll(_core, std::move(isCurrent));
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
    for (qsizetype i = 0; i < interrupted.size(); ++i)
        self->in.onEvent(PrintEvent{.time = t, .kind = PrintEventKind::interrupted});
}

QCoro::Task<> AutoPrinter::Core::poll(std::shared_ptr<Core> self, IsCurrent isCurrent) {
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
        co_await self->_poll(std::move(isCurrent));
    } catch (...) {
        error = std::current_exception();
    }
    // Polls never overlap, so the one in flight is this one.
    self->_inFlight.reset();
    done.complete();
    if (error) std::rethrow_exception(error);
}

QCoro::Task<> AutoPrinter::Core::_poll(IsCurrent isCurrent) {
    const std::optional<QString> id = in.printerId();
    // Without a printer the inbox is not read and the ledger not touched.
    if (!id) co_return;
    if (!isCurrent()) co_return;
    co_await _pruneDaily();
    const bool available = co_await in.printer->isAvailable(*id);
    if (!isCurrent()) co_return;
    _setMissing(!available);
    const int unread = co_await in.api->unreadCount();
    if (!isCurrent()) co_return;

    const Instant t = _now();
    if (in.schedule->needsFullList(t, unread)) {
        const bool listedBefore = in.ledger->lastSuccessfulPollAt.has_value();
        QList<ReceivedFax> faxes = co_await in.api->list(listedBefore ? listLimit : firstListLimit);
        // A full listing of 50 without one fax we know may have missed faxes that arrived
        // since the last listing: look further back.
        if (listedBefore && faxes.size() >= listLimit &&
            std::none_of(faxes.cbegin(), faxes.cend(),
                         [this](const ReceivedFax& fax) { return in.ledger->knows(fax.id); }))
            faxes = co_await in.api->list(firstListLimit);
        if (!isCurrent()) co_return;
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

    const QList<FaxRef> due = in.ledger->due(_now());
    // Faxes recorded while the printer is missing stay due until it is back.
    if (due.isEmpty() || !available) co_return;
    for (const FaxRef& ref : due) {
        if (!isCurrent()) co_return;
        if (!_samePrinter(*id)) co_return;
        co_await _printOne(ref, *id, isCurrent);
        if (_printerMissing.value_or(false)) co_return;
    }
}

QCoro::Task<> AutoPrinter::Core::_printOne(FaxRef ref, QString printerId, IsCurrent isCurrent) {
    // Fetch: detail and PDF. Any failure here but the end of the session is a failed download.
    std::optional<FaxDetail> detail;
    QByteArray downloaded;
    bool abandoned = false;
    bool fetchFailed = false;
    try {
        detail = co_await in.api->detail(ref.faxId);
        if (detail && detail->fax.status == kAbandoned) {
            abandoned = true;
        } else if (detail) {
            if (!detail->fax.isPrintable() || !detail->downloadUrl)
                throw ApiException(QStringLiteral("Fax not stored yet"));
            downloaded = co_await in.api->fetchPdf(*detail->downloadUrl);
        }
    } catch (const SignInRequired&) {
        throw;
    } catch (...) {
        fetchFailed = true;
    }

    if (abandoned) {
        // The service gave up storing the fax.
        if (!isCurrent()) co_return;
        in.ledger->markAbandoned(ref);
        in.onEvent(PrintEvent{.time = _now(),
                              .kind = PrintEventKind::gaveUp,
                              .pages = detail->fax.pageCount,
                              .gaveUpReason = GaveUpReason::download});
        // A failed save here is raised like every other: counting it as a failed download
        // would turn the fax just given up back into a retry.
        co_await _save();
        co_return;
    }
    if (fetchFailed) {
        if (!isCurrent()) co_return;
        const Instant t = _now();
        // Retries are silent; only the give-up is reported.
        if (in.ledger->markDownloadFailed(ref, t))
            in.onEvent(PrintEvent{.time = t,
                                  .kind = PrintEventKind::gaveUp,
                                  .pages = detail ? detail->fax.pageCount : std::nullopt,
                                  .gaveUpReason = GaveUpReason::download});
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
    Stamped stamped = co_await _stamped(std::move(downloaded), fax);
    // Not claimed yet: the fax stays due and the next poll prints it on the chosen printer.
    if (!isCurrent() || !_samePrinter(printerId)) co_return;

    // The claim is on disk before the job leaves, so a crash from here on never prints twice.
    in.ledger->claim(ref);
    co_await _save();
    if (!isCurrent() || !_samePrinter(printerId)) {
        in.ledger->release(ref);
        co_await _save();
        co_return;
    }

    // From here on the outcome is recorded even when the poll is no longer wanted: the job
    // may have reached the printer.
    const std::optional<int> pages = fax.pageCount;
    PrintOutcome outcome = PrintOutcome::failed;
    try {
        outcome = co_await in.printer->printPdf(printerId, std::move(stamped.pdf), jobName());
    } catch (...) {
        outcome = PrintOutcome::failed;
    }

    const Instant t = _now();
    switch (outcome) {
    case PrintOutcome::printerMissing:
        // Nothing was sent.
        in.ledger->release(ref);
        co_await _save();
        _setMissing(true);
        co_return;
    case PrintOutcome::printed:
        in.ledger->markPrinted(ref, t, fax.fromNumber, pages);
        if (stamped.problem)
            in.onEvent(PrintEvent{.time = t, .kind = *stamped.problem, .pages = pages});
        in.onEvent(PrintEvent{.time = t,
                              .kind = PrintEventKind::printed,
                              .pages = pages,
                              .fromNumber = fax.fromNumber,
                              .printerId = printerId});
        break;
    case PrintOutcome::failed:
        if (in.ledger->markPrintFailed(ref))
            in.onEvent(PrintEvent{.time = t,
                                  .kind = PrintEventKind::gaveUp,
                                  .pages = pages,
                                  .gaveUpReason = GaveUpReason::print});
        else
            in.onEvent(PrintEvent{.time = t, .kind = PrintEventKind::failed, .pages = pages});
        break;
    }
    co_await _save();
}

QCoro::Task<Stamped> AutoPrinter::Core::_stamped(QByteArray pdf, ReceivedFax fax) {
    if (!in.stampEnabled()) co_return Stamped{unstamped(std::move(pdf)), std::nullopt};
    // Stamping never stops a print: on any failure the fax goes out as it came.
    std::optional<PrintEventKind> problem;
    try {
        co_return Stamped{
            co_await in.stamper->stamp(pdf, fax.pageCount, fax.fromNumber, fax.receivedAt),
            std::nullopt};
    } catch (const TooManyPagesToStamp&) {
        problem = PrintEventKind::stampSkipped;
    } catch (...) {
        problem = PrintEventKind::stampFailed;
    }
    co_return Stamped{unstamped(std::move(pdf)), problem};
}

QCoro::Task<> AutoPrinter::Core::_pruneDaily() {
    const Instant t = _now();
    if (_lastPrune && t - *_lastPrune < pruneInterval) co_return;
    _lastPrune = t;
    if (in.ledger->prune(t) > 0) co_await _save();
}

void AutoPrinter::Core::_setMissing(bool missing) {
    if (_printerMissing == missing) return;
    _printerMissing = missing;
    in.onPrinterMissing(missing);
}

} // namespace quorvel
