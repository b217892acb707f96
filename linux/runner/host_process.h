#pragma once

#include <functional>

namespace quorvel {

// Keeps the process out of core dumps and out of reach of ptrace by the user's other
// programs: it holds the account's tokens in memory. Call first thing in main.
void keepOutOfCoreDumps();

// Ends the application through `quit`, on the event loop, at SIGINT, SIGTERM and SIGHUP. A
// burst of signals never blocks their handler; it makes one call. Once per process, from the
// main thread, with the QCoreApplication made.
void quitOnSignals(std::function<void()> quit);

} // namespace quorvel
