/*
 * Turns the controller's state into terminal lines and settles the printer at start. Both classes
 * listen to the same changed signal, which does not say what changed, and also run update() once
 * on construction to catch what is already there. TerminalMirror compares each value with the copy
 * it last saw and writes only differences, then goes through the event log. PrinterPreselection
 * waits until the controller is ready, then acts or gives a hint once.
 */
#include "terminal_mirror.h"

#include "common/start_detached.h"
#include "ui/event_text.h"

#include <algorithm>

namespace quorvel {

TerminalMirror::TerminalMirror(AppController* controller,
                               std::function<void(const QString&)> writeLine,
                               std::function<Instant()> now, QObject* parent)
    : QObject(parent)
    , _controller(controller)
    , _writeLine(std::move(writeLine))
    , _now(std::move(now))
    , _startedAt(_now()) {
    connect(controller, &AppController::changed, this, &TerminalMirror::update);
    update();
}

void TerminalMirror::update() {
    if (!_controller) return;
    const AppController& c = *_controller;

    if (c.statusText != _status) {
        _status = c.statusText;
        _writeLine(QStringLiteral("Status: %1").arg(_status));
    }
    if (c.ready && _signedIn != c.signedIn) {
        _signedIn = c.signedIn;
        // Remembered here so that the next block stays quiet when the account is known at once. If
        // it is not, "Signed in" is written now and "Signed in as ..." follows when the label
        // arrives.
        _account = c.signedIn ? c.accountLabel() : std::nullopt;
        if (c.signedIn)
            _writeLine(QStringLiteral("Signed in%1")
                           .arg(_account ? QStringLiteral(" as ") + *_account : QString()));
        else
            _writeLine(QStringLiteral("Signed out"));
    }
    // The account's address comes with the receiving numbers, after the sign-in.
    if (c.ready && c.signedIn && c.accountLabel() && c.accountLabel() != _account) {
        _account = c.accountLabel();
        _writeLine(QStringLiteral("Signed in as %1").arg(*_account));
    }
    // Other phases are recorded without a line, so a second attempt that returns to waiting is
    // announced again.
    if (c.signInPhase != _signInPhase) {
        _signInPhase = c.signInPhase;
        if (_signInPhase == SignInPhase::waiting)
            _writeLine(QStringLiteral("Sign-in: waiting for the browser"));
        else if (_signInPhase == SignInPhase::failed)
            _writeLine(QStringLiteral("Sign-in failed: %1").arg(c.signInError.value_or(QString())));
    }
    if (c.signInLink != _signInLink) {
        _signInLink = c.signInLink;
        if (_signInLink)
            _writeLine(QStringLiteral("The browser could not be opened. To sign in, open this "
                                      "link in a browser on this computer: %1")
                           .arg(_signInLink->toString(QUrl::FullyEncoded)));
    }
    // A cleared choice is recorded silently too; choosing the same printer afterwards writes its
    // line again.
    if (c.settings.printerId != _printerId) {
        _printerId = c.settings.printerId;
        if (_printerId)
            _writeLine(
                QStringLiteral("Printer: %1").arg(c.settings.printerName.value_or(*_printerId)));
    }
    if (c.printerNotice != _printerNotice) {
        _printerNotice = c.printerNotice;
        if (_printerNotice) _writeLine(*_printerNotice);
    }
    if (c.lastError != _lastError) {
        _lastError = c.lastError;
        if (_lastError) _writeLine(QStringLiteral("Error: %1").arg(*_lastError));
    }
    if (c.stamperProblem != _stamperProblem) {
        // Worked out before the stored value is overwritten. The good news is written only after a
        // warning, not at a start without a problem.
        const bool mended = _stamperProblem && !c.stamperProblem;
        _stamperProblem = c.stamperProblem;
        if (_stamperProblem)
            _writeLine(QStringLiteral("Warning: %1").arg(*_stamperProblem));
        else if (mended)
            _writeLine(QStringLiteral("Faxes print with the footer again"));
    }
    if (c.sessionNotice != _sessionNotice) {
        _sessionNotice = c.sessionNotice;
        if (_sessionNotice) _writeLine(*_sessionNotice);
    }

    // The log is newest first; what was not there before is written oldest first. Events of
    // earlier runs come back with the print ledger: they are marked, with their own time, so
    // that a fax printed before a restart does not read as printed again.
    // After a sign-out and a sign-in the log comes back from the ledger too: what is no newer
    // than the newest event written was written already, or is history; a journal must not
    // read it as printed again.
    const Instant now = _now();
    // Fixed before the loop, since _newestWritten moves on inside it. With 10:00 as the newest
    // written, two new events both stamped 10:05 are each compared with 10:00 and both written;
    // against the moving value the second would be dropped.
    const std::optional<Instant> written = _newestWritten;
    for (auto it = c.events.crbegin(); it != c.events.crend(); ++it) {
        // The first test covers events still in the log since the last update, the second those
        // that left it and came back.
        if (_events.contains(*it) || (written && it->time <= *written)) continue;
        const QString line = eventLine(*it, now, c.printers);
        _writeLine(it->time < _startedAt
                       ? QStringLiteral("Earlier: %1  %2").arg(historyTime(it->time, now), line)
                       : line);
        if (!_newestWritten || it->time > *_newestWritten) _newestWritten = it->time;
    }
    // Copied whole, so events the controller has dropped are forgotten here as well;
    // _newestWritten outlives them.
    _events = c.events;
}

// Cuts the time off the front of the described event by its length. Both calls therefore need the
// same event time and the same now, or the cut would fall in the wrong place. A queue that is not
// among the printers keeps its own name.
QString eventLine(const PrintEvent& event, Instant now, const QList<PrinterInfo>& printers) {
    // The event names its queue; the terminal says the printer's name where it is known.
    PrintEvent named = event;
    if (named.printerId)
        for (const PrinterInfo& p : printers)
            if (p.id == *named.printerId) named.printerId = p.name;
    return describeEvent(named, now).mid(historyTime(event.time, now).size()).trimmed();
}

PrinterPreselection::PrinterPreselection(AppController* controller,
                                         std::optional<QString> printerId,
                                         std::function<void(const QString&)> writeLine,
                                         QObject* parent)
    : QObject(parent)
    , _controller(controller)
    , _printerId(std::move(printerId))
    , _writeLine(std::move(writeLine)) {
    connect(controller, &AppController::changed, this, &PrinterPreselection::update);
    update();
}

// Runs at every change until _done is set. Without a requested queue it keeps watching, and the
// hint comes at the first change that finds the user signed in with neither a chosen nor a default
// printer. With a requested queue the matter is settled at the first ready state: a printer
// already chosen stays, and a queue installed later is not picked up.
void PrinterPreselection::update() {
    if (_done || !_controller || !_controller->ready) return;
    AppController& c = *_controller;
    if (!_printerId) {
        // The controller takes the system's default itself at sign-in.
        const bool hasDefault = std::any_of(c.printers.cbegin(), c.printers.cend(),
                                            [](const PrinterInfo& p) { return p.isDefault; });
        if (!c.signedIn || c.settings.printerId || hasDefault) return;
        _done = true;
        QStringList queues;
        for (const PrinterInfo& p : c.printers)
            queues << p.id;
        _writeLine(QStringLiteral("No printer is chosen and this computer has no default "
                                  "printer. Start again with --printer QUEUE (%1), or make one "
                                  "the default with: lpoptions -d QUEUE")
                       .arg(queues.isEmpty() ? QStringLiteral("no printer is installed yet")
                                             : QStringLiteral("installed: ") +
                                                   queues.join(QStringLiteral(", "))));
        return;
    }
    // Set before the printer is chosen, so that a change raised by that choice finds the work done
    // and does not choose again.
    _done = true;
    if (c.settings.printerId) return;
    // Matches the queue's id, not the name shown to the user.
    const auto found = std::find_if(c.printers.cbegin(), c.printers.cend(),
                                    [this](const PrinterInfo& p) { return p.id == *_printerId; });
    if (found == c.printers.cend()) {
        _writeLine(QStringLiteral("No printer \"%1\" is installed; choose one in the window.")
                       .arg(*_printerId));
        return;
    }
    startDetached(c.choosePrinter(*found), QStringLiteral("choosing the printer"));
}

} // namespace quorvel
