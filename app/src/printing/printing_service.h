#pragma once

#include "common/error.h"
#include "printing/pdf_document.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <optional>

namespace quorvel {

// The printing service itself failed (no print system reachable or answering); its message
// says what went wrong.
class PrintingServiceError : public Error {
public:
    using Error::Error;
};

// The printing service sends no notifications of its own: its users poll.
class NotificationsUnsupported : public PrintingServiceError {
public:
    using PrintingServiceError::PrintingServiceError;
};

// One printer as the printing service reports it.
struct ServicePrinter {
    QString id;   // the service's identifier, matched exactly
    QString name; // display name
    bool isDefault = false;
};

// Job options the user chose for one printer, each only where the queue offers it; absent
// ones leave the queue's own setting.
struct JobOptions {
    std::optional<int> copies;
    std::optional<QString> sides;       // an IPP "sides" keyword, e.g. "two-sided-long-edge"
    std::optional<QString> mediaSource; // an IPP "media-source" keyword, e.g. "tray-2"

    bool empty() const { return !copies && !sides && !mediaSource; }
    friend bool operator==(const JobOptions&, const JobOptions&) = default;
};

// What a queue offers of those options; an empty list (or maxCopies 1) offers nothing.
struct JobChoices {
    int maxCopies = 1;
    QStringList sides;
    QStringList mediaSources;

    // Whether every option set in `options` is one offered here.
    bool offers(const JobOptions& options) const {
        return (!options.copies || (*options.copies >= 1 && *options.copies <= maxCopies)) &&
               (!options.sides || sides.contains(*options.sides)) &&
               (!options.mediaSource || mediaSources.contains(*options.mediaSource));
    }
    friend bool operator==(const JobChoices&, const JobChoices&) = default;
};

// Where a print job is, as the scheduler reports it (IPP job-state), or that the scheduler no
// longer knows it.
enum class JobState { pending, held, processing, stopped, completed, canceled, aborted, unknown };

struct JobStatus {
    JobState state = JobState::unknown;
    QStringList reasons;          // job-state-reasons, e.g. "job-canceled-by-user"
    int impressionsCompleted = 0; // pages already printed
    QString printerMessage;       // the printer's state message while the job waits

    bool ended() const {
        return state == JobState::completed || state == JobState::canceled ||
               state == JobState::aborted || state == JobState::unknown;
    }
    // Canceled by a person (the user, an operator, or at the printer), not by the system.
    bool canceledByPerson() const;

    bool operator==(const JobStatus&) const = default;
};

// What the scheduler says of one printer.
struct PrinterStatus {
    bool found = false;
    bool stopped = false;      // printer-state stopped (the queue is disabled or halted)
    bool acceptingJobs = true; // printer-is-accepting-jobs
    QStringList reasons;       // printer-state-reasons without "none"
    QString message;           // printer-state-message

    // Jobs sent now would wait: the queue is stopped or refuses them.
    bool canTakeJobs() const { return found && !stopped && acceptingJobs; }
    // The printer reports something that keeps it from printing (media-empty, offline, ...).
    bool reportsTrouble() const;
    // Why it cannot print, in the printer's own words where it gave some; empty when it can.
    QString waitReason() const;

    bool operator==(const PrinterStatus&) const = default;
};

// What changed at the scheduler, as its own notifications tell it.
struct SchedulerChanges {
    bool printerList = false; // a printer was added, deleted or modified (e.g. renamed)
    QStringList printers;     // printers whose state changed (stopped, accepting, reasons)
    QList<int> jobs;          // jobs whose state changed, or that ended
    bool missed = false;      // some notifications were lost: look at everything again

    bool empty() const { return !printerList && printers.isEmpty() && jobs.isEmpty() && !missed; }
    bool operator==(const SchedulerChanges&) const = default;
};

// The platform printing plug-in. Owned by the host, used from the event loop only; its
// blocking work runs off that thread. Failures of the service raise PrintingServiceError.
class PrintingService {
public:
    virtual ~PrintingService() = default;
    // Every printer the service knows, in the service's order.
    virtual QCoro::Task<QList<ServicePrinter>> printers() = 0;
    // Prints `pdf` on the printer with exactly this identifier under `jobName`, without a
    // dialog, with the printer's own settings and every page fitted to its paper. The job's id
    // when the service took the document and may print it; absent when it refused it or the
    // printer is gone, so that nothing of it will print.
    virtual QCoro::Task<std::optional<int>> printPdf(QString printerId, PdfDocument pdf,
                                                     QString jobName) = 0;
    // Where the job is now; `unknown` once the scheduler has forgotten it.
    virtual QCoro::Task<JobStatus> jobStatus(int jobId) = 0;
    // The printer's state; `found` false when no printer has this identifier.
    virtual QCoro::Task<PrinterStatus> printerStatus(QString printerId) = 0;

    // printPdf with the user's job options for the printer. A service without options
    // prints as printPdf does.
    virtual QCoro::Task<std::optional<int>>
    printPdfWithOptions(QString printerId, PdfDocument pdf, QString jobName, JobOptions options) {
        (void)options;
        return printPdf(std::move(printerId), std::move(pdf), std::move(jobName));
    }
    // What the printer offers of the job options; nothing for a service without options.
    virtual QCoro::Task<JobChoices> jobChoices(QString printerId) {
        (void)printerId;
        co_return JobChoices{};
    }
    // Waits for the scheduler's next notifications, for at most about half a minute (then
    // returns none); the first call subscribes and returns at once, and nothing after it is
    // missed. Raises PrintingServiceError when the scheduler sends none now: the caller then
    // polls. One waits at a time. This default sends none (NotificationsUnsupported).
    // Inline, so that a plug-in needs no more than this header.
    virtual QCoro::Task<SchedulerChanges> nextChanges() {
        throw NotificationsUnsupported(
            QStringLiteral("The printing service sends no notifications"));
        co_return {};
    }
};

} // namespace quorvel
