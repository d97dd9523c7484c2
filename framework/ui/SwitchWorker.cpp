/*
 * One jthread takes steps from mSteps in order and runs each work. It then posts that step's done
 * to the main thread and waits until the done has run before taking the next step. mUnfinished
 * counts a step from run() until its done ends. mWake wakes both the worker and finish(), which
 * runs posted main-thread work while it waits.
 */
#include "ui/SwitchWorker.h"

#include <chrono>
#include <exception>
#include <memory>

#include "base/Diagnostics.h"
#include "ui/MainThread.h"

namespace tarvelle {

SwitchWorker::SwitchWorker(QObject* parent) : QObject(parent), mMainThread(MainThreadReceiver::make()) {
    mThread = std::jthread([this](std::stop_token stop) { loop(stop); });
}

SwitchWorker::~SwitchWorker() {
    // Closing first means a done posted from now on does not run; clearing the queue means the
    // worker takes no further step.
    mMainThread->close();
    {
        std::lock_guard guard(mLock);
        mSteps.clear();
    }
    // Requesting stop and notifying wakes either wait in loop(), because their stop_token
    // overloads return once stop is requested.
    mThread.request_stop();
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
}

void SwitchWorker::run(std::function<void()> work, std::function<void(const std::string&)> done) {
    {
        std::lock_guard guard(mLock);
        mSteps.push_back({std::move(work), std::move(done)});
        ++mUnfinished;
    }
    mWake.notify_all();
}

bool SwitchWorker::busy() const {
    std::lock_guard guard(mLock);
    return mUnfinished > 0;
}

void SwitchWorker::finish() {
    for (;;) {
        // The dones come to this thread as posted work: run them here.
        MainThread::runPosted();
        std::unique_lock guard(mLock);
        if (mUnfinished == 0) return;
        // The 10 ms timeout keeps finish() polling for newly posted dones even when no notify
        // arrives.
        mWake.wait_for(guard, std::chrono::milliseconds(10));
    }
}

void SwitchWorker::loop(std::stop_token stop) {
    for (;;) {
        Step step;
        {
            std::unique_lock guard(mLock);
            mWake.wait(guard, stop, [this] { return !mSteps.empty(); });
            if (stop.stop_requested()) return;
            step = std::move(mSteps.front());
            mSteps.pop_front();
        }
        // Nothing leaves the thread body: a failure becomes the step's result.
        std::string failure;
        try {
            step.work();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (!failure.empty()) diag("SwitchWorker", "%s", failure.c_str());
        // The flag is shared with the posted lambda, so it stays valid if the worker leaves on a
        // stop request before the done runs.
        auto ran = std::make_shared<bool>(false);
        mMainThread->post([this, done = std::move(step.done), failure, ran] {
            {
                std::lock_guard guard(mLock);
                // This is decremented before done runs, so busy() called inside a done no longer
                // counts that done's own step.
                --mUnfinished;
            }
            try {
                if (done) done(failure);
            } catch (const std::exception& e) {
                diag("SwitchWorker", "%s", e.what());
            } catch (...) {
                diag("SwitchWorker", "unknown exception");
            }
            {
                std::lock_guard guard(mLock);
                *ran = true;
            }
            mWake.notify_all();
        });
        // The next step starts from what this one's done left behind.
        std::unique_lock guard(mLock);
        mWake.wait(guard, stop, [&ran] { return *ran; });
        if (stop.stop_requested()) return;
    }
}

}  // namespace tarvelle
