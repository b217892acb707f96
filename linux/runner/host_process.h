#pragma once

#include <functional>

namespace quorvel {

// Ends the application through `quit`, on the event loop, at SIGINT, SIGTERM and SIGHUP. A
// burst of signals never blocks their handler; it makes one call. Once per process, from the
// main thread, with the QCoreApplication made.
void quitOnSignals(std::function<void()> quit);

} // namespace quorvel
