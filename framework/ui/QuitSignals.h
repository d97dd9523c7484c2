#pragma once

#include <functional>

namespace tarvelle {

// SIGTERM and SIGINT end an application through its orderly quit, run on the
// main thread (a self-pipe watched by the event loop). A second signal while
// the first is handled ends the process at once with status 255. No other
// signal is taken.
class QuitSignals {
public:
    // Main thread, once an application object exists. False when the pipe or
    // the handlers cannot be set up.
    static bool install(std::function<void()> orderlyQuit);
    // Whether a quit signal has arrived.
    static bool received();
};

}  // namespace tarvelle
