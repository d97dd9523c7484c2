// Runs the firewall switch's slow steps -- the waits, the privileged commands
// (a password prompt among them) and the connection's retries -- on a thread of
// its own, so that the windows stay live meanwhile. Owner: an application's
// controller, on the main thread.
//
// Threads: run() and every done() are on the main thread; each work() is on the
// worker, one after the other in the order given. Lock: mLock guards the queue.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarvelle {

class MainThreadReceiver;

class SwitchWorker : public QObject {
    Q_OBJECT
public:
    explicit SwitchWorker(QObject* parent = nullptr);
    // Waits for the step that runs; the steps still waiting are dropped.
    ~SwitchWorker() override;

    // work on the worker, then done on the main thread with the text of the
    // exception work ended with (empty when none); the next step's work starts
    // only after that done. A done of a worker that is gone by then does not run.
    void run(std::function<void()> work, std::function<void(const std::string& failure)> done);
    // Some step waits, runs or has its done still to come (a done that runs
    // counts as finished, so it sees whether more steps follow).
    bool busy() const;
    // Blocks until every step given has run, its done included (they run
    // here). For the quit path, which must not race a running switch.
    void finish();

private:
    struct Step {
        std::function<void()> work;
        std::function<void(const std::string&)> done;
    };
    void loop(std::stop_token stop);

    mutable std::mutex mLock;
    std::condition_variable_any mWake;
    std::deque<Step> mSteps;
    int mUnfinished = 0;  // given, and the done not yet run
    // Carries the dones; closed first when the worker goes.
    const std::shared_ptr<MainThreadReceiver> mMainThread;
    std::jthread mThread;
};

}  // namespace tarvelle
