// Waits that keep serving the main thread, where queued signals, timers and
// bus messages are delivered.
#pragma once

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <thread>

namespace tarvelle::test {

// Serves the main thread until cond holds or the time is up.
template <class Cond>
bool serveUntil(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Serves the main thread for a while (to see that something does not come).
inline void serveFor(std::chrono::milliseconds time = std::chrono::milliseconds(50)) {
    serveUntil([] { return false; }, time);
}

// Counts the turns of a 10 ms timer on the main thread: whether it went on
// serving events while something ran.
class MainThreadTicks {
public:
    MainThreadTicks() {
        QObject::connect(&mTimer, &QTimer::timeout, [this] { ++mTicks; });
        mTimer.start(10);
    }
    // The turns since the last call.
    int take() {
        const int n = mTicks;
        mTicks = 0;
        return n;
    }

private:
    QTimer mTimer;
    int mTicks = 0;
};

}  // namespace tarvelle::test
