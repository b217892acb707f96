#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <optional>

namespace quorvel::control {

// The running copy's control channel: the single-instance socket, one JSON object per line.
// The client sends a request {"command": "set-printer", "arguments": ["Office"]}; the running
// copy answers with any
// number of {"say": line} (for standard output) and {"error": line} (standard error), may
// ask the user with {"ask": prompt}, to which the client sends {"answer": text}, and ends
// with {"exit": code}. The bare line "raise" of earlier versions still brings the window
// forward.

// What the program exits with, for scripts.
enum ExitCode : int {
    ok = 0,
    failed = 1,
    usage = 2,
    notRunning = 3,    // the command needs the running copy, or status found none
    noSuchPrinter = 4, // no CUPS queue of that name
};

// Longer lines are refused: the socket is only ever this user's, but a stuck client must not
// grow the running copy's memory.
constexpr qsizetype maxLineLength = 64 * 1024;

// The object as one line, newline included.
QByteArray encode(const QJsonObject& message);
// One line (with or without its newline) as an object; nothing when it is not one.
std::optional<QJsonObject> decode(const QByteArray& line);

// Whether the process at the other end of the connected local socket `fd` runs as this
// process's user (SO_PEERCRED).
bool peerIsThisUser(qintptr fd);

} // namespace quorvel::control
