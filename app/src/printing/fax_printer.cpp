/*
 * Adapts the platform printing service to the application's printer interface, and turns the
 * states the scheduler reports into decisions and wording. Both ways of sending a job run through
 * one path: list the printers, match the identifier exactly, submit, and translate the optional
 * job id into an outcome. Status, choices and notifications are passed straight through from the
 * service. The test for trouble and the text that explains a wait share the same helpers, so they
 * agree on which reasons count.
 */
#include "printing/fax_printer.h"

#include <algorithm>

namespace quorvel {

PrintingPackagePrinter::PrintingPackagePrinter(PrintingService& service)
    : _service(service) {}

QCoro::Task<QList<PrinterInfo>> PrintingPackagePrinter::listPrinters() {
    const QList<ServicePrinter> found = co_await _service.printers();
    QList<PrinterInfo> printers;
    printers.reserve(found.size());
    for (const ServicePrinter& printer : found)
        printers.append(PrinterInfo{printer.id, printer.name, printer.isDefault});
    co_return printers;
}

QCoro::Task<PrinterStatus> PrintingPackagePrinter::printerStatus(QString printerId) {
    return _service.printerStatus(std::move(printerId));
}

QCoro::Task<JobStatus> PrintingPackagePrinter::jobStatus(int jobId) {
    return _service.jobStatus(jobId);
}

// Returns the service's own task instead of awaiting it here. A coroutine would keep this
// adapter's pointer in its frame, and the caller may drop the adapter while the task waits.
QCoro::Task<SchedulerChanges> PrintingPackagePrinter::nextChanges() {
    return _service.nextChanges();
}

QCoro::Task<SchedulerChanges> FaxPrinter::nextChanges() {
    // The co_return below is never reached, but it makes this function a coroutine: the exception
    // is stored in the task and raised where the caller awaits it, not at the call itself.
    throw NotificationsUnsupported(QStringLiteral("The printers send no notifications"));
    co_return {};
}

QCoro::Task<Submission> PrintingPackagePrinter::printPdf(QString printerId, PdfDocument pdf,
                                                         QString jobName) {
    // The base class forwards the other way, from printPdfWithOptions to printPdf. Without this
    // class's own printPdfWithOptions the two would call each other without end.
    return printPdfWithOptions(std::move(printerId), std::move(pdf), std::move(jobName), {});
}

QCoro::Task<JobChoices> PrintingPackagePrinter::jobChoices(QString printerId) {
    return _service.jobChoices(std::move(printerId));
}

QCoro::Task<Submission> PrintingPackagePrinter::printPdfWithOptions(QString printerId,
                                                                    PdfDocument pdf,
                                                                    QString jobName,
                                                                    JobOptions options) {
    // A fresh listing every time: the printer may have been removed since the last look, and
    // the service may match names more loosely than the exact identifier the user chose.
    const QList<PrinterInfo> printers = co_await listPrinters();
    // The iterator points into the local list, which lives in the coroutine frame, so chosen->id
    // stays valid across the await below.
    const auto chosen =
        std::find_if(printers.cbegin(), printers.cend(),
                     [&](const PrinterInfo& printer) { return printer.id == printerId; });
    if (chosen == printers.cend()) co_return Submission{PrintOutcome::printerMissing, {}};
    const std::optional<int> job = co_await _service.printPdfWithOptions(
        chosen->id, std::move(pdf), std::move(jobName), std::move(options));
    // Tests whether an id is present, not its value, so a job numbered 0 would still count as
    // taken.
    co_return job ? Submission{PrintOutcome::printed, job} : Submission{PrintOutcome::failed, {}};
}

// ---- job and printer states

bool JobStatus::canceledByPerson() const {
    // Any canceled job without one of the system reasons below counts as canceled by a person,
    // including one that carries no reasons at all.
    if (state != JobState::canceled) return false;
    // The scheduler cancels a job itself only with a reason that says so; a job canceled on
    // request often keeps no more than "processing-to-stop-point" once it has ended.
    return std::none_of(reasons.cbegin(), reasons.cend(), [](const QString& reason) {
        return reason == u"aborted-by-system" || reason == u"job-aborted-by-system" ||
               reason == u"job-canceled-after-timeout";
    });
}

namespace {

// A reason without its severity suffix ("media-empty-error" -> "media-empty").
QString bareReason(const QString& reason) {
    // At most one suffix is removed, and a reason without any of them comes back unchanged.
    for (const auto suffix : {u"-error", u"-warning", u"-report"}) {
        if (reason.endsWith(suffix))
            return reason.chopped(qsizetype(std::u16string_view(suffix).size()));
    }
    return reason;
}

bool isTrouble(const QString& reason) {
    // Warnings (toner-low, ...) do not keep a printer from printing.
    if (reason.endsWith(u"-warning")) return false;
    static const QStringList blocking = {QStringLiteral("media-empty"),
                                         QStringLiteral("media-jam"),
                                         QStringLiteral("media-needed"),
                                         QStringLiteral("toner-empty"),
                                         QStringLiteral("marker-supply-empty"),
                                         QStringLiteral("offline"),
                                         QStringLiteral("paused"),
                                         QStringLiteral("door-open"),
                                         QStringLiteral("cover-open"),
                                         QStringLiteral("input-tray-missing"),
                                         QStringLiteral("output-area-full"),
                                         QStringLiteral("shutdown"),
                                         QStringLiteral("stopped")};
    // An unlisted reason still counts when its severity is error: "fuser-error" is trouble,
    // "fuser-report" is not. A listed one counts with no suffix or with "-report" too.
    return blocking.contains(bareReason(reason)) || reason.endsWith(u"-error");
}

} // namespace

bool PrinterStatus::reportsTrouble() const {
    return std::any_of(reasons.cbegin(), reasons.cend(), isTrouble);
}

QString PrinterStatus::waitReason() const {
    // Checked first because the other fields describe a printer that is there.
    if (!found) return QStringLiteral("printer not found");
    QStringList parts;
    if (stopped) parts << QStringLiteral("stopped");
    if (!acceptingJobs) parts << QStringLiteral("not accepting jobs");
    for (const QString& reason : reasons) {
        const QString bare = bareReason(reason);
        // The stopped flag and a "stopped" reason give the same word, so duplicates are dropped.
        // With stopped set and the reasons "stopped" and "media-empty-error", parts ends up as
        // "stopped", "media-empty"; with the message "Load paper" the result is "Load paper
        // (stopped, media-empty)".
        if (isTrouble(reason) && !parts.contains(bare)) parts << bare;
    }
    // An empty result means nothing holds the printer back; its message alone is not treated as a
    // reason to wait.
    if (parts.isEmpty()) return {};
    // The printer's own words say most; the states stand in when it said nothing.
    if (!message.isEmpty()) return message + QStringLiteral(" (") + parts.join(u", ") + u')';
    return parts.join(QStringLiteral(", "));
}

} // namespace quorvel
