#pragma once

#include <functional>
#include <memory>

namespace tarvelle {

// Hands work to the main thread, where every window, alert and sound change
// runs. Work runs in the order it was handed over; an exception it throws is
// reported and stops there. The hand-over goes through a queue of our own
// under a std::mutex, so what the work captured is published to the main
// thread before it runs.
class MainThread {
public:
    static bool isMainThread();
    // Queued; runs at once where no application object exists.
    static void post(std::function<void()> work);
    // Returns when the work has run (runs it at once on the main thread).
    static void runAndWait(std::function<void()> work);
    // Main thread: runs the work waiting now, for a quit path that must see
    // what it handed over finished.
    static void runPosted();
};

// Where a kernel callback (any thread) hands work to an object that lives on
// the main thread and may go away before the work runs. The owner makes it,
// keeps it for its whole life and closes it in its destructor; callbacks keep
// a shared_ptr to it, set before they are registered and never changed. Only
// the main thread reads or writes whether it is open, so a callback never
// races the owner's destruction: work posted after close, or still queued
// when it came, is dropped.
class MainThreadReceiver : public std::enable_shared_from_this<MainThreadReceiver> {
public:
    static std::shared_ptr<MainThreadReceiver> make();
    // Any thread.
    void post(std::function<void()> work);
    // Main thread only.
    void close();

private:
    MainThreadReceiver() = default;
    bool mOpen = true;  // main thread only
};

}  // namespace tarvelle
