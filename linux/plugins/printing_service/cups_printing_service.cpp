#include "printing_service/cups_printing_service.h"

#include "common/off_loop.h"

#include <QScopeGuard>

#include <cups/cups.h>

#include <algorithm>
#include <condition_variable>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

namespace cups {

// The notifications' subscription. Used by one call at a time on the watch thread, except
// `stopping`, which the service sets when it ends.
struct Watch {
    int subscription = 0;
    bool subscribedBefore = false;
    int nextSequence = 1;
    std::chrono::steady_clock::time_point renewAt;

    // Waits `pause`; false when the service ends meanwhile.
    bool pause(std::chrono::milliseconds pause) {
        std::unique_lock lock(_mutex);
        return !_wake.wait_for(lock, pause, [this] { return _stopping; });
    }
    bool stopped() {
        const std::lock_guard lock(_mutex);
        return _stopping;
    }
    void stop() {
        {
            const std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
};

} // namespace cups

namespace {

using namespace Qt::StringLiterals;

// ---- CUPS ----

bool schedulerUnreachable() {
    return cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
}

PrintingServiceError schedulerError() {
    // libcups' own text here is an errno string ("Bad file descriptor") that tells a user
    // nothing; what helps is knowing which service to start.
    return PrintingServiceError(
        u"The printing system is not available. Check that the CUPS service (cupsd) is running."_s);
}

// libcups would otherwise ask for a password on the terminal, if there is one.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) {
    return nullptr;
}

// A reply that does not come within the deadline ends the call.
int giveUp(http_t*, void*) {
    return 0;
}

// A connection of its own for each call, so that every request has a deadline.
struct Connection {
    explicit Connection(CupsDeadlines deadlines) {
        // Kept per thread by libcups, so set on the thread that makes the calls.
        cupsSetPasswordCB2(noPassword, nullptr);
        http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                            int(deadlines.connect.count()), nullptr);
        if (!http) throw schedulerError();
        httpSetTimeout(http, double(deadlines.reply.count()) / 1000.0, giveUp, nullptr);
    }
    ~Connection() { httpClose(http); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    http_t* http = nullptr;
};

// The scheduler's destinations, with the user's instances and options (lpoptions).
class Destinations {
public:
    explicit Destinations(http_t* http)
        : _count(cupsGetDests2(http, &_dests)) {
        // No destination at all is also how libcups reports a scheduler it cannot reach.
        if (_count == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING &&
            cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
            throw schedulerError();
    }
    ~Destinations() { cupsFreeDests(_count, _dests); }
    Destinations(const Destinations&) = delete;
    Destinations& operator=(const Destinations&) = delete;

    const cups_dest_t* begin() const { return _dests; }
    const cups_dest_t* end() const { return _dests + _count; }

private:
    cups_dest_t* _dests = nullptr;
    int _count = 0;
};

QString identifier(const cups_dest_t& dest) {
    QString id = QString::fromUtf8(dest.name);
    if (dest.instance) id += u'/' + QString::fromUtf8(dest.instance);
    return id;
}

QList<ServicePrinter> listDestinations(http_t* http) {
    const Destinations dests(http);
    QList<ServicePrinter> printers;
    for (const cups_dest_t& dest : dests) {
        const QString id = identifier(dest);
        const char* info = cupsGetOption("printer-info", dest.num_options, dest.options);
        const QString name = info && *info ? QString::fromUtf8(info) : id;
        printers.append(ServicePrinter{id, name, dest.is_default != 0});
    }
    return printers;
}

// Found in the listing, by exact identifier: CUPS itself matches queue names ignoring case,
// and its lookup of one destination falls back on calls without a deadline.
const cups_dest_t* findDestination(const Destinations& dests, const QString& printerId) {
    const cups_dest_t* const found =
        std::find_if(dests.begin(), dests.end(),
                     [&](const cups_dest_t& dest) { return identifier(dest) == printerId; });
    return found == dests.end() ? nullptr : found;
}

JobChoices queryJobChoices(http_t* http, const QString& printerId) {
    const Destinations dests(http);
    const cups_dest_t* const dest = findDestination(dests, printerId);
    if (!dest) return {};
    cups_dinfo_t* const info = cupsCopyDestInfo(http, const_cast<cups_dest_t*>(dest));
    if (!info) {
        if (schedulerUnreachable()) throw schedulerError();
        return {};
    }
    const auto releaseInfo = qScopeGuard([&] { cupsFreeDestInfo(info); });
    const auto supported = [&](const char* option) {
        return cupsFindDestSupported(http, const_cast<cups_dest_t*>(dest), info, option);
    };
    JobChoices choices;
    if (ipp_attribute_t* copies = supported(CUPS_COPIES)) {
        int upper = 1;
        (void)ippGetRange(copies, 0, &upper);
        // A fax wants a few copies at most; the queue's own limit is often 9999.
        choices.maxCopies = std::clamp(upper, 1, 99);
    }
    const auto keywords = [&](const char* option) {
        QStringList values;
        if (ipp_attribute_t* attr = supported(option))
            for (int i = 0; i < ippGetCount(attr); ++i)
                values << QString::fromUtf8(ippGetString(attr, i, nullptr));
        return values;
    };
    choices.sides = keywords(CUPS_SIDES);
    // One side only is no choice.
    if (choices.sides.size() < 2) choices.sides.clear();
    choices.mediaSources = keywords(CUPS_MEDIA_SOURCE);
    choices.mediaSources.removeAll(u"auto"_s);
    return choices;
}

std::optional<int> submitPdf(CupsDeadlines deadlines, const QString& printerId,
                             const PdfDocument& pdf, const QByteArray& title,
                             const JobOptions& chosen) {
    const Connection connection(deadlines);
    http_t* const http = connection.http;
    const Destinations dests(http);
    const cups_dest_t* const dest = findDestination(dests, printerId);
    if (!dest) return std::nullopt;

    // The destination's options carry the queue's (and the instance's) own settings, as lp
    // passes them.
    int optionCount = 0;
    cups_option_t* options = nullptr;
    const auto releaseOptions = qScopeGuard([&] { cupsFreeOptions(optionCount, options); });
    for (int i = 0; i < dest->num_options; ++i)
        optionCount =
            cupsAddOption(dest->options[i].name, dest->options[i].value, optionCount, &options);
    // The whole page on the paper, whatever the queue's own setting: a fax page is often a
    // little longer than Letter, and cropping it would cut off the footer.
    optionCount = cupsAddOption("print-scaling", "fit", optionCount, &options);
    // The user's choices for this printer over the queue's defaults.
    if (chosen.copies)
        optionCount = cupsAddOption(CUPS_COPIES, QByteArray::number(*chosen.copies).constData(),
                                    optionCount, &options);
    if (chosen.sides)
        optionCount =
            cupsAddOption(CUPS_SIDES, chosen.sides->toUtf8().constData(), optionCount, &options);
    if (chosen.mediaSource)
        optionCount = cupsAddOption(CUPS_MEDIA_SOURCE, chosen.mediaSource->toUtf8().constData(),
                                    optionCount, &options);

    const int job = cupsCreateJob(http, dest->name, title.constData(), optionCount, options);
    if (job == 0) {
        if (schedulerUnreachable()) throw schedulerError();
        return std::nullopt; // e.g. the queue rejects jobs
    }
    // A job with half a document must not print. Only when the scheduler confirms the cancel
    // is nothing printed; otherwise it may still print what it has, and reporting a failure
    // would send the fax again.
    // The cancel goes over a fresh connection: the job's own may be what broke.
    const auto unlessCancelled = [&]() -> std::optional<int> {
        try {
            const Connection fresh(deadlines);
            if (cupsCancelJob2(fresh.http, dest->name, job, 0) <= IPP_STATUS_OK_CONFLICTING)
                return std::nullopt;
        } catch (const PrintingServiceError&) {
        }
        return job;
    };
    if (cupsStartDocument(http, dest->name, job, title.constData(), CUPS_FORMAT_PDF, 1) !=
        HTTP_STATUS_CONTINUE)
        return unlessCancelled();
    // Streamed in pieces: a stamped fax may be far larger than anything worth reading whole.
    bool sent = true;
    constexpr qint64 chunk = 64 * 1024;
    try {
        for (qint64 offset = 0; sent; offset += chunk) {
            const QByteArray piece = pdf.read(offset, chunk);
            if (piece.isEmpty()) break;
            sent = cupsWriteRequestData(http, piece.constData(), size_t(piece.size())) ==
                   HTTP_STATUS_CONTINUE;
        }
    } catch (const Error&) {
        sent = false;
    }
    const ipp_status_t finished = cupsFinishDocument(http, dest->name);
    if (!sent || finished > IPP_STATUS_OK_CONFLICTING) return unlessCancelled();
    return job;
}

// One IPP request for a handful of attributes. The response, or null with cupsLastError set.
class Response {
public:
    Response(http_t* http, ipp_t* request)
        : _ipp(cupsDoRequest(http, request, "/")) {}
    ~Response() { ippDelete(_ipp); }
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    explicit operator bool() const { return _ipp && cupsLastError() <= IPP_STATUS_OK_CONFLICTING; }
    ipp_attribute_t* find(const char* name, ipp_tag_t tag) const {
        return _ipp ? ippFindAttribute(_ipp, name, tag) : nullptr;
    }
    QStringList keywords(const char* name) const {
        QStringList values;
        if (ipp_attribute_t* attr = find(name, IPP_TAG_KEYWORD)) {
            for (int i = 0; i < ippGetCount(attr); ++i) {
                const QString value = QString::fromUtf8(ippGetString(attr, i, nullptr));
                if (value != u"none") values << value;
            }
        }
        return values;
    }
    QString text(const char* name) const {
        ipp_attribute_t* attr = find(name, IPP_TAG_TEXT);
        return attr ? QString::fromUtf8(ippGetString(attr, 0, nullptr)) : QString();
    }
    ipp_t* ipp() const { return _ipp; }

private:
    ipp_t* _ipp = nullptr;
};

void requestAttributes(ipp_t* request, std::initializer_list<const char*> names) {
    const std::vector<const char*> list(names);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(list.size()), nullptr, list.data());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
}

PrinterStatus queryPrinter(http_t* http, const QString& printerId) {
    const Destinations dests(http);
    const cups_dest_t* const dest =
        std::find_if(dests.begin(), dests.end(),
                     [&](const cups_dest_t& d) { return identifier(d) == printerId; });
    if (dest == dests.end()) return PrinterStatus{.found = false};

    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    // A class lives under /classes/; the scheduler names the right URI in the listing.
    const char* listed = cupsGetOption("printer-uri-supported", dest->num_options, dest->options);
    char uri[HTTP_MAX_URI];
    if (listed)
        qstrncpy(uri, listed, sizeof uri);
    else
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                         "/printers/%s", dest->name);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    requestAttributes(request, {"printer-state", "printer-state-reasons",
                                "printer-is-accepting-jobs", "printer-state-message"});
    const Response response(http, request);
    if (!response) {
        if (schedulerUnreachable()) throw schedulerError();
        // Deleted between the listing and the question.
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return PrinterStatus{.found = false};
        throw PrintingServiceError(QString::fromUtf8(cupsLastErrorString()));
    }
    PrinterStatus status{.found = true};
    if (ipp_attribute_t* state = response.find("printer-state", IPP_TAG_ENUM))
        status.stopped = ippGetInteger(state, 0) == IPP_PSTATE_STOPPED;
    if (ipp_attribute_t* accepting = response.find("printer-is-accepting-jobs", IPP_TAG_BOOLEAN))
        status.acceptingJobs = ippGetBoolean(accepting, 0) != 0;
    status.reasons = response.keywords("printer-state-reasons");
    status.message = response.text("printer-state-message");
    return status;
}

JobStatus queryJob(http_t* http, int jobId) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/jobs/%d", jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    requestAttributes(request, {"job-state", "job-state-reasons", "job-impressions-completed",
                                "job-printer-state-message"});
    const Response response(http, request);
    if (!response) {
        if (schedulerUnreachable()) throw schedulerError();
        // Purged from the history, or the scheduler started afresh.
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return JobStatus{};
        throw PrintingServiceError(QString::fromUtf8(cupsLastErrorString()));
    }
    JobStatus status;
    if (ipp_attribute_t* state = response.find("job-state", IPP_TAG_ENUM)) {
        switch (ippGetInteger(state, 0)) {
        case IPP_JSTATE_PENDING:
            status.state = JobState::pending;
            break;
        case IPP_JSTATE_HELD:
            status.state = JobState::held;
            break;
        case IPP_JSTATE_PROCESSING:
            status.state = JobState::processing;
            break;
        case IPP_JSTATE_STOPPED:
            status.state = JobState::stopped;
            break;
        case IPP_JSTATE_CANCELED:
            status.state = JobState::canceled;
            break;
        case IPP_JSTATE_ABORTED:
            status.state = JobState::aborted;
            break;
        case IPP_JSTATE_COMPLETED:
            status.state = JobState::completed;
            break;
        default:
            status.state = JobState::unknown;
            break;
        }
    }
    status.reasons = response.keywords("job-state-reasons");
    if (ipp_attribute_t* done = response.find("job-impressions-completed", IPP_TAG_INTEGER))
        status.impressionsCompleted = std::max(ippGetInteger(done, 0), 0);
    status.printerMessage = response.text("job-printer-state-message");
    return status;
}

// ---- notifications

// Long enough that renewing it is rare; short enough that one left by a crash soon goes.
constexpr int leaseSeconds = 600;
// How long one nextChanges() waits at most for something to happen.
constexpr std::chrono::seconds watchRound{25};

PrintingServiceError notificationsError() {
    return PrintingServiceError(u"The printing system sends no notifications: "_s +
                                QString::fromUtf8(cupsLastErrorString()));
}

// Requests about the subscription name the scheduler itself: its events for every printer.
ipp_t* subscriptionRequest(ipp_op_t operation) {
    ipp_t* request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    return request;
}

void subscribe(http_t* http, cups::Watch& watch) {
    ipp_t* request = subscriptionRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                 "ippget");
    // printer-state-changed also covers accepting and rejecting jobs; printer-modified a new
    // name or description.
    const char* const events[] = {
        "printer-added",     "printer-deleted", "printer-modified", "printer-state-changed",
        "job-state-changed", "job-completed",   "job-stopped"};
    ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                  int(std::size(events)), nullptr, events);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  leaseSeconds);
    const Response response(http, request);
    ipp_attribute_t* id =
        response ? response.find("notify-subscription-id", IPP_TAG_INTEGER) : nullptr;
    if (!id) {
        if (schedulerUnreachable()) throw schedulerError();
        throw notificationsError();
    }
    watch.subscription = ippGetInteger(id, 0);
    watch.nextSequence = 1;
    watch.renewAt = std::chrono::steady_clock::now() + std::chrono::seconds(leaseSeconds / 2);
}

// False when the scheduler no longer has the subscription.
bool renew(http_t* http, cups::Watch& watch) {
    ipp_t* request = subscriptionRequest(IPP_OP_RENEW_SUBSCRIPTION);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                  watch.subscription);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  leaseSeconds);
    const Response response(http, request);
    if (!response) {
        if (schedulerUnreachable()) throw schedulerError();
        return false;
    }
    watch.renewAt = std::chrono::steady_clock::now() + std::chrono::seconds(leaseSeconds / 2);
    return true;
}

// Adds the events since the last call to `changes`. False when the scheduler no longer has
// the subscription (its lease ran out, or the scheduler started afresh).
bool fetchEvents(http_t* http, cups::Watch& watch, SchedulerChanges& changes) {
    ipp_t* request = subscriptionRequest(IPP_OP_GET_NOTIFICATIONS);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                  watch.subscription);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                  watch.nextSequence);
    const Response response(http, request);
    if (!response) {
        if (schedulerUnreachable()) throw schedulerError();
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return false;
        throw notificationsError();
    }
    std::optional<int> first;
    int last = watch.nextSequence - 1;
    for (ipp_attribute_t* attr = ippFirstAttribute(response.ipp()); attr;
         attr = ippNextAttribute(response.ipp())) {
        const char* name = ippGetName(attr);
        if (!name || ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) continue;
        const std::string_view key(name);
        if (key == "notify-sequence-number") {
            const int sequence = ippGetInteger(attr, 0);
            if (!first) first = sequence;
            last = std::max(last, sequence);
        } else if (key == "notify-subscribed-event") {
            const std::string_view event(ippGetString(attr, 0, nullptr));
            if (event == "printer-added" || event == "printer-deleted" ||
                event == "printer-modified")
                changes.printerList = true;
        } else if (key == "printer-name") {
            const QString printer = QString::fromUtf8(ippGetString(attr, 0, nullptr));
            if (!changes.printers.contains(printer)) changes.printers.append(printer);
        } else if (key == "notify-job-id") {
            const int job = ippGetInteger(attr, 0);
            if (!changes.jobs.contains(job)) changes.jobs.append(job);
        }
    }
    // The scheduler keeps a limited number of events; older ones were dropped unseen.
    if (first && *first > watch.nextSequence) changes.missed = true;
    watch.nextSequence = last + 1;
    return true;
}

SchedulerChanges waitForChanges(CupsDeadlines deadlines, cups::Watch& watch) {
    const auto end = std::chrono::steady_clock::now() + watchRound;
    SchedulerChanges changes;
    // One connection for the round: asked again every second, a new one each time would be
    // most of the work.
    const Connection connection(deadlines);
    http_t* const http = connection.http;
    while (!watch.stopped()) {
        if (watch.subscription && std::chrono::steady_clock::now() >= watch.renewAt &&
            !renew(http, watch))
            watch.subscription = 0;
        bool fresh = false;
        if (!watch.subscription) {
            subscribe(http, watch);
            // What happened between the two subscriptions went unseen.
            if (watch.subscribedBefore) changes.missed = true;
            watch.subscribedBefore = fresh = true;
        }
        if (!fetchEvents(http, watch, changes)) watch.subscription = 0;
        // The caller learns at once that the notifications work.
        if (fresh || !changes.empty() || std::chrono::steady_clock::now() >= end) break;
        if (!watch.pause(CupsPrintingService::watchEvery)) break;
    }
    return changes;
}

void unsubscribe(cups::Watch& watch) {
    if (!watch.subscription) return;
    try {
        // Quitting waits for this: a short deadline.
        const Connection connection(
            CupsDeadlines{.connect = std::chrono::seconds(1), .reply = std::chrono::seconds(1)});
        ipp_t* request = subscriptionRequest(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                      watch.subscription);
        const Response response(connection.http, request);
    } catch (const PrintingServiceError&) {
        // Its lease ends it.
    }
    watch.subscription = 0;
}

} // namespace

CupsPrintingService::CupsPrintingService(CupsDeadlines deadlines)
    : _cupsThread(std::make_unique<QThreadPool>())
    , _deadlines(deadlines)
    , _watchThread(std::make_unique<QThreadPool>())
    , _watch(std::make_shared<cups::Watch>()) {
    _cupsThread->setMaxThreadCount(1);
    _watchThread->setMaxThreadCount(1);
}

CupsPrintingService::~CupsPrintingService() {
    // Quitting must not wait out a scheduler that never answers (30 s a reply). Calls not yet
    // begun are dropped; one under way gets a moment to end, else it is left on its thread,
    // which holds nothing of this object and ends with the process.
    // A wait for notifications ends at once; the subscription is cancelled after it.
    _watch->stop();
    _cupsThread->clear();
    if (!_cupsThread->waitForDone(2000)) (void)_cupsThread.release();
    _watchThread->clear();
    _watchThread->start([watch = _watch] { unsubscribe(*watch); });
    if (!_watchThread->waitForDone(2000)) (void)_watchThread.release();
}

QCoro::Task<QList<ServicePrinter>> CupsPrintingService::printers() {
    return runOffLoop(
        [deadlines = _deadlines] {
            const Connection connection(deadlines);
            return listDestinations(connection.http);
        },
        _cupsThread.get());
}

QCoro::Task<std::optional<int>> CupsPrintingService::printPdf(QString printerId, PdfDocument pdf,
                                                              QString jobName) {
    return printPdfWithOptions(std::move(printerId), std::move(pdf), std::move(jobName), {});
}

QCoro::Task<std::optional<int>> CupsPrintingService::printPdfWithOptions(QString printerId,
                                                                         PdfDocument pdf,
                                                                         QString jobName,
                                                                         JobOptions options) {
    return runOffLoop(
        [deadlines = _deadlines, printerId = std::move(printerId), pdf = std::move(pdf),
         title = jobName.toUtf8(), options = std::move(options)] {
            return submitPdf(deadlines, printerId, pdf, title, options);
        },
        _cupsThread.get());
}

QCoro::Task<JobChoices> CupsPrintingService::jobChoices(QString printerId) {
    return runOffLoop(
        [deadlines = _deadlines, printerId = std::move(printerId)] {
            const Connection connection(deadlines);
            return queryJobChoices(connection.http, printerId);
        },
        _cupsThread.get());
}

} // namespace quorvel

namespace quorvel {

QCoro::Task<PrinterStatus> CupsPrintingService::printerStatus(QString printerId) {
    return runOffLoop(
        [deadlines = _deadlines, printerId = std::move(printerId)] {
            const Connection connection(deadlines);
            return queryPrinter(connection.http, printerId);
        },
        _cupsThread.get());
}

QCoro::Task<SchedulerChanges> CupsPrintingService::nextChanges() {
    return runOffLoop(
        [deadlines = _deadlines, watch = _watch] { return waitForChanges(deadlines, *watch); },
        _watchThread.get());
}

QCoro::Task<JobStatus> CupsPrintingService::jobStatus(int jobId) {
    return runOffLoop(
        [deadlines = _deadlines, jobId] {
            const Connection connection(deadlines);
            return queryJob(connection.http, jobId);
        },
        _cupsThread.get());
}

} // namespace quorvel
