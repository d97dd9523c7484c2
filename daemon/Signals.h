#pragma once

#include <atomic>
#include <chrono>
#include <csignal>

namespace tarvelle {

// Written by the signal handler only; read by the main thread, the rule-change
// callback and the process watch.
extern std::atomic<int> gSignalRcvd;
extern std::atomic<int> gShuttingDown;

// The daemon's signals. The handler only records the first SIGINT, SIGTERM,
// SIGUSR1 or SIGBUS; a second one ends the process with status 255 at once,
// whatever the daemon is doing. The main thread is the one thread that acts
// on a recorded signal: it looks once per step, or earlier when woken.
namespace DaemonSignals {

// Installs the handler (SIGXFSZ ignored: a write past the file-size limit
// fails with EFBIG instead of ending the daemon) and the main thread's wake pipe.
void install();
// Ends the main thread's current wait (any thread; never blocks).
void wakeMain();
// The main thread's wait: up to step, or until woken. True when a signal has
// been recorded.
bool wait(std::chrono::milliseconds step);

}  // namespace DaemonSignals

}  // namespace tarvelle
