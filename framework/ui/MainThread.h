#pragma once

#include <functional>

namespace tarvelle {

// Hands work to the main thread, where every window, alert and sound change
// runs. Work runs in the order it was handed over; an exception it throws is
// reported and stops there.
class MainThread {
public:
    static bool isMainThread();
    // Queued; runs at once where no application object exists.
    static void post(std::function<void()> work);
    // Returns when the work has run (runs it at once on the main thread).
    static void runAndWait(std::function<void()> work);
};

}  // namespace tarvelle
