#pragma once

#include "app_controller/app_controller.h"

#include <QObject>
#include <QPointer>
#include <QTextStream>

#include <functional>
#include <optional>

namespace quorvel {

// Writes what the window shows to a terminal, one line per change: the status, the sign-in,
// the account, the chosen printer, errors and every new event of the log (those from before it
// started marked "Earlier: "). For a machine with no display, where the window cannot be seen.
// Main thread only.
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
    SignInPhase _signInPhase = SignInPhase::idle;
    std::optional<QString> _printerId;
    std::optional<QString> _lastError;
    std::optional<QString> _sessionNotice;
    QList<PrintEvent> _events;
};

// Chooses the printer named `printerId` once the controller is ready, when none is chosen
// yet and it is installed; says so through `writeLine` when it is not. For a machine with no
// display, where nobody can choose one in the window.
class PrinterPreselection : public QObject {
    Q_OBJECT

public:
    PrinterPreselection(AppController* controller, QString printerId,
                        std::function<void(const QString&)> writeLine, QObject* parent = nullptr);

    void update();

private:
    QPointer<AppController> _controller;
    QString _printerId;
    std::function<void(const QString&)> _writeLine;
    bool _done = false;
};

} // namespace quorvel
