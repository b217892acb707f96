#pragma once

#include "app_controller/app_controller.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quorvel {

class ControlServer;

// The running copy's answers to the command line (command_line.h) over the control channel:
// status, printers, set-printer, pause, resume, sign-out and sign-in (as far as giving the
// sign-in link), on the controller `controller`
// returns (none while the program starts). With `service`, the copy runs without a window:
// a launch that asks it to show one is told so. Main thread only.
void addStationCommands(ControlServer& server, std::function<AppController*()> controller,
                        bool service);

// The lines of `status` for a running copy.
QStringList statusLines(const AppController& controller, bool service, Instant now);

// A time for the terminal: "2026-03-05 17:24:53", local time.
QString terminalTime(Instant time);

// One printer a line for `printers`: "QUEUE<tab>Name", then "<tab>chosen", "<tab>default"
// or both as "<tab>chosen,default".
QString printerLine(const QString& queue, const QString& name, bool chosen, bool isDefault);

} // namespace quorvel
