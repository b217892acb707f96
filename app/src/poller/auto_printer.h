#pragma once

#include "api/inbox_api.h"
#include "auth/one_shot.h"
#include "common/clock.h"
#include "ledger/print_ledger.h"
#include "poller/poll_schedule.h"
#include "poller/print_event.h"
#include "printing/fax_printer.h"
#include "printing/page_stamp.h"
#include "routing/route_rules.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// Runs one poll-and-print cycle at a time for the signed-in account: unread count, listing,
// selection, then for each due fax download, stamp, claim (saved), print, outcome (saved).
//
// Ownership: everything it works with is shared, and a running poll holds its own references,
// so the owner may drop the AutoPrinter while a poll is in flight and then await the copy of
// inFlight() it took before; the poll stops at its next isCurrent check. Event-loop thread only.
class AutoPrinter {
public:
    // The document handed to the printer: the download, stamped or as it came.
    using Pdf = PdfDocument;
    // Whether the poll is still wanted; asked after every wait.
    using IsCurrent = std::function<bool()>;
    // Writes the ledger as it is at the call; the ledger may change once it returns the task.
    using SaveLedger = std::function<QCoro::Task<>(const PrintLedger&)>;
    // Completes when its poll has ended, however it ended; never raises (the poll's failure
    // goes to poll()'s caller). Any number of copies may await it.
    using PollDone = OneShot<void>;

    static constexpr int firstListLimit = 500;
    static constexpr int listLimit = 50;
    // Pruned again once at least this much has passed (24 hours).
    static constexpr Micros pruneInterval{86'400'000'000};
    static QString jobName(); // "Quorvel received fax"

    struct Inputs {
        std::shared_ptr<PageStamper> stamper;
        std::function<bool()> stampEnabled;         // asked before every stamping
        std::function<void(bool)> onPrinterMissing; // only when the availability changes
        // The chosen printer's state, whenever it changes (optional).
        std::function<void(const PrinterStatus&)> onPrinterStatus;
        std::shared_ptr<InboxApi> api;
        std::shared_ptr<FaxPrinter> printer;
        std::shared_ptr<PrintLedger> ledger;
        SaveLedger saveLedger;
        std::shared_ptr<PollSchedule> schedule;            // shared with the controller
        std::function<std::optional<QString>()> printerId; // the chosen printer, asked anew
        // Tried in order before the chosen printer, asked anew (optional: none).
        std::function<QList<RouteRule>()> routes;
        // The job options the user chose for a printer, asked for each job (optional: none).
        std::function<JobOptions(const QString& printerId)> jobOptions;
        // A route printer that holds faxes, or no longer does (optional).
        std::function<void()> onHeldChanged;
        std::function<void(const PrintEvent&)> onEvent;
        std::shared_ptr<const Clock> clock;
    };

    explicit AutoPrinter(Inputs inputs);
    ~AutoPrinter();
    AutoPrinter(const AutoPrinter&) = delete;
    AutoPrinter& operator=(const AutoPrinter&) = delete;

    // Once, before the first poll: claims left by an interrupted run before their job was
    // recorded become printedUncertain (one `interrupted` event each), and the first prune.
    // Claims whose job was recorded are followed by the polls. Raises a save error.
    QCoro::Task<> recover();

    // One poll; a poll started while another is in flight waits for it first. Raises
    // SignInRequired, the errors of the unread count, the listing and the printer check, and
    // save errors; a failure of one fax's download or print job is recorded, not raised.
    QCoro::Task<> poll(IsCurrent isCurrent);

    // Without the inbox: the printer's state, the jobs under way, and, when the printer has
    // come back, the faxes already due. Serialised with poll(); raises as poll() does.
    QCoro::Task<> follow(IsCurrent isCurrent);
    // Whether anything waits on the scheduler: a job under way, or due faxes held back by a
    // printer that cannot print. The owner then follows more often than it polls.
    bool needsFollowing() const;
    // Faxes waiting to print: due, retrying after a failure, or sent and not yet ended.
    int waitingCount() const;
    // The chosen printer's state at the last look, if any.
    std::optional<PrinterStatus> printerStatus() const;

    // A printer of a routing rule, other than the chosen one, that is missing or cannot take
    // jobs, with the faxes it held at the last look. Only its faxes wait; the rest print.
    struct HeldPrinter {
        QString printerId;
        PrinterStatus status;
        int faxes = 0;
        bool operator==(const HeldPrinter&) const = default;
    };
    QList<HeldPrinter> heldPrinters() const;

    // The poll in progress, if any.
    std::optional<PollDone> inFlight() const;

private:
    class Core;
    std::shared_ptr<Core> _core;
};

} // namespace quorvel
