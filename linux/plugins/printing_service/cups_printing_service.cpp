#include "printing_service/cups_printing_service.h"

#include "common/off_loop.h"

#include <QScopeGuard>

#include <cups/cups.h>

#include <algorithm>

namespace quorvel {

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

bool submitPdf(CupsDeadlines deadlines, const QString& printerId, const PdfDocument& pdf,
               const QByteArray& title) {
    const Connection connection(deadlines);
    http_t* const http = connection.http;
    // Found in the listing, by exact identifier: CUPS itself matches queue names ignoring
    // case, and its lookup of one destination falls back on calls without a deadline.
    const Destinations dests(http);
    const cups_dest_t* const found =
        std::find_if(dests.begin(), dests.end(),
                     [&](const cups_dest_t& dest) { return identifier(dest) == printerId; });
    if (found == dests.end()) return false;
    const cups_dest_t* const dest = found;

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

    const int job = cupsCreateJob(http, dest->name, title.constData(), optionCount, options);
    if (job == 0) {
        if (schedulerUnreachable()) throw schedulerError();
        return false; // e.g. the queue rejects jobs
    }
    // A job with half a document must not print. Only when the scheduler confirms the cancel
    // is nothing printed; otherwise it may still print what it has, and reporting a failure
    // would send the fax again.
    // The cancel goes over a fresh connection: the job's own may be what broke.
    const auto cancelled = [&] {
        try {
            const Connection fresh(deadlines);
            return cupsCancelJob2(fresh.http, dest->name, job, 0) <= IPP_STATUS_OK_CONFLICTING;
        } catch (const PrintingServiceError&) {
            return false;
        }
    };
    if (cupsStartDocument(http, dest->name, job, title.constData(), CUPS_FORMAT_PDF, 1) !=
        HTTP_STATUS_CONTINUE)
        return !cancelled();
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
    if (!sent || finished > IPP_STATUS_OK_CONFLICTING) return !cancelled();
    return true;
}

} // namespace

CupsPrintingService::CupsPrintingService(CupsDeadlines deadlines)
    : _cupsThread(std::make_unique<QThreadPool>())
    , _deadlines(deadlines) {
    _cupsThread->setMaxThreadCount(1);
}

CupsPrintingService::~CupsPrintingService() {
    // Quitting must not wait out a scheduler that never answers (30 s a reply). Calls not yet
    // begun are dropped; one under way gets a moment to end, else it is left on its thread,
    // which holds nothing of this object and ends with the process.
    _cupsThread->clear();
    if (!_cupsThread->waitForDone(2000)) (void)_cupsThread.release();
}

QCoro::Task<QList<ServicePrinter>> CupsPrintingService::printers() {
    return runOffLoop(
        [deadlines = _deadlines] {
            const Connection connection(deadlines);
            return listDestinations(connection.http);
        },
        _cupsThread.get());
}

QCoro::Task<bool> CupsPrintingService::printPdf(QString printerId, PdfDocument pdf,
                                                QString jobName) {
    return runOffLoop(
        [deadlines = _deadlines, printerId = std::move(printerId), pdf = std::move(pdf),
         title = jobName.toUtf8()] { return submitPdf(deadlines, printerId, pdf, title); },
        _cupsThread.get());
}

} // namespace quorvel
