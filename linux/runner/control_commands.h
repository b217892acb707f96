#pragma once

#include "app_controller/app_controller.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorvel {

class ControlServer;

// The running copy's answers to the command line (command_line.h) over the control channel:
// status, printers, set-printer, pause, resume, sign-out, sign-in (the link, then the pasted
// address), route and options, on the controller `controller` returns (none while the program
// starts). With `service`, the copy runs without a window:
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

// `options QUEUE [copies=N] [sides=KEYWORD] [paper-source=KEYWORD] | options QUEUE none`: the
// job options in the words after the queue; nothing when only the queue is given (the
// command then lists what the queue offers). Throws MalformedDataError with the reason.
std::optional<JobOptions> jobOptionWords(const QStringList& words);
QString jobOptionsUsage();
// "copies=2 sides=two-sided-long-edge", or "none".
QString jobOptionsText(const JobOptions& options);

} // namespace quorvel
