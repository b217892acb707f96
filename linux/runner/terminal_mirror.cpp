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
        if (c.signedIn)
            _writeLine(QStringLiteral("Signed in%1")
                           .arg(c.accountLabel() ? QStringLiteral(" as ") + *c.accountLabel()
                                                 : QString()));
        else
            _writeLine(QStringLiteral("Signed out"));
    }
    if (c.signInPhase != _signInPhase) {
        _signInPhase = c.signInPhase;
        if (_signInPhase == SignInPhase::waiting)
            _writeLine(QStringLiteral("Sign-in: waiting for the browser"));
        else if (_signInPhase == SignInPhase::failed)
            _writeLine(QStringLiteral("Sign-in failed: %1").arg(c.signInError.value_or(QString())));
    }
    if (c.settings.printerId != _printerId) {
        _printerId = c.settings.printerId;
        if (_printerId)
            _writeLine(
                QStringLiteral("Printer: %1").arg(c.settings.printerName.value_or(*_printerId)));
    }
    if (c.lastError != _lastError) {
        _lastError = c.lastError;
        if (_lastError) _writeLine(QStringLiteral("Error: %1").arg(*_lastError));
    }
    if (c.sessionNotice != _sessionNotice) {
        _sessionNotice = c.sessionNotice;
        if (_sessionNotice) _writeLine(*_sessionNotice);
    }

    // The log is newest first; what was not there before is written oldest first. Events of
    // earlier runs come back with the print ledger: they are marked, so that a fax printed
    // before a restart does not read as printed again.
    const Instant now = _now();
    for (auto it = c.events.crbegin(); it != c.events.crend(); ++it) {
        if (_events.contains(*it)) continue;
        const QString line = describeEvent(*it, now);
        _writeLine(it->time < _startedAt ? QStringLiteral("Earlier: ") + line : line);
    }
    _events = c.events;
}

PrinterPreselection::PrinterPreselection(AppController* controller, QString printerId,
                                         std::function<void(const QString&)> writeLine,
                                         QObject* parent)
    : QObject(parent)
    , _controller(controller)
    , _printerId(std::move(printerId))
    , _writeLine(std::move(writeLine)) {
    connect(controller, &AppController::changed, this, &PrinterPreselection::update);
    update();
}

void PrinterPreselection::update() {
    if (_done || !_controller || !_controller->ready) return;
    _done = true;
    AppController& c = *_controller;
    if (c.settings.printerId) return;
    const auto found = std::find_if(c.printers.cbegin(), c.printers.cend(),
                                    [this](const PrinterInfo& p) { return p.id == _printerId; });
    if (found == c.printers.cend()) {
        _writeLine(QStringLiteral("No printer \"%1\" is installed; choose one in the window.")
                       .arg(_printerId));
        return;
    }
    startDetached(c.choosePrinter(*found), QStringLiteral("choosing the printer"));
}

} // namespace quorvel
