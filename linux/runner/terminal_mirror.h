#pragma once

#include "app_controller/app_controller.h"

#include <QObject>
#include <QPointer>
#include <QTextStream>

#include <functional>
#include <optional>

namespace quorvel {

// Writes what the window shows to a terminal, one line per change: the status, the sign-in
// (and its link when the browser could not be opened), the account, the chosen printer, errors
// and every new event of the log. The line's writer stamps each line with the date and time; an
// event's own time is added only to those from before the mirror started, marked "Earlier: ".
// A printed fax names its printer. For a machine with no display, where the window cannot be
// seen. Main thread only.
class TerminalMirror : public QObject {
    Q_OBJECT

public:
    // `now` dates the events' times (today's show without the date).
    TerminalMirror(AppController* controller, std::function<void(const QString&)> writeLine,
                   std::function<Instant()> now, QObject* parent = nullptr);

    // Writes the changes since the last call; called on every change of the controller.
    void update();

private:
    QPointer<AppController> _controller;
    std::function<void(const QString&)> _writeLine;
    std::function<Instant()> _now;
    Instant _startedAt;
    QString _status;
    std::optional<bool> _signedIn;
    std::optional<QString> _account;
    std::optional<QUrl> _signInLink;
    std::optional<QString> _printerNotice;
    SignInPhase _signInPhase = SignInPhase::idle;
    std::optional<QString> _printerId;
    std::optional<QString> _lastError;
    std::optional<QString> _sessionNotice;
    std::optional<QString> _stamperProblem;
    QList<PrintEvent> _events;
    std::optional<Instant> _newestWritten;
};

// The line of `event` without its time, for a writer that stamps lines itself; the printer
// by its name when `printers` has it, else by its queue.
QString eventLine(const PrintEvent& event, Instant now, const QList<PrinterInfo>& printers);

// For a machine with no display, where nobody can choose a printer in the window. With
// `printerId`: chooses that printer once the controller is ready, when none is chosen yet and
// it is installed; says so through `writeLine` when it is not. Without: once signed in with no
// printer chosen and none the controller could take as the system's default, says once how to
// choose one.
class PrinterPreselection : public QObject {
    Q_OBJECT

public:
    PrinterPreselection(AppController* controller, std::optional<QString> printerId,
                        std::function<void(const QString&)> writeLine, QObject* parent = nullptr);

    void update();

private:
    QPointer<AppController> _controller;
    std::optional<QString> _printerId;
    std::function<void(const QString&)> _writeLine;
    bool _done = false;
};

} // namespace quorvel
