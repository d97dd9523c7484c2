#include "ui/MainThread.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "base/Diagnostics.h"

namespace tarvelle {

namespace {

void guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        diag("MainThread", "%s", e.what());
    } catch (...) {
        diag("MainThread", "unknown exception");
    }
}

// Work waiting for the main thread. Qt's event queue only wakes the main
// thread; the work itself passes through here, under a lock every thread sees.
struct Inbox {
    std::mutex lock;
    std::deque<std::function<void()>> work;
    bool wakePosted = false;
};

Inbox& inbox() {
    static Inbox box;
    return box;
}

// Runs what was waiting when it started; work posted meanwhile wakes it again,
// so a chain of posts never holds the event loop.
void drainInbox() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(inbox().lock);
        batch.swap(inbox().work);
        inbox().wakePosted = false;
    }
    for (const auto& work : batch) guarded(work);
}

// Wakes the main thread. Called by name, so Qt makes and frees the queued
// call itself; only the inbox carries our data across threads.
class Waker : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void drain() { drainInbox(); }
};

// Made on the main thread as the application object is made, before any
// other thread can post: Qt reads it on the main thread through its own
// queue, which no race checker sees.
std::atomic<Waker*> gWaker{nullptr};

void makeWaker() {
    if (gWaker.load()) return;
    auto* made = new Waker();
    if (QCoreApplication* app = QCoreApplication::instance()) made->moveToThread(app->thread());
    Waker* none = nullptr;
    if (!gWaker.compare_exchange_strong(none, made)) delete made;
}
Q_COREAPP_STARTUP_FUNCTION(makeWaker)

Waker* waker() {
    makeWaker();  // made with the application object already; this guards static set-up order
    return gWaker.load();
}

}  // namespace

bool MainThread::isMainThread() {
    if (QCoreApplication* app = QCoreApplication::instance()) return QThread::currentThread() == app->thread();
    return gettid() == getpid();
}

void MainThread::post(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        guarded(work);
        return;
    }
    bool wake = false;
    {
        std::lock_guard guard(inbox().lock);
        inbox().work.push_back(std::move(work));
        wake = !std::exchange(inbox().wakePosted, true);
    }
    if (wake) QMetaObject::invokeMethod(waker(), "drain", Qt::QueuedConnection);
}

void MainThread::runAndWait(std::function<void()> work) {
    if (!QCoreApplication::instance() || isMainThread()) {
        guarded(work);
        return;
    }
    struct Waiter {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    auto waiter = std::make_shared<Waiter>();
    // Fires when the work has run, or when it is dropped unrun (the
    // application went away first), so the caller never waits forever.
    std::shared_ptr<void> finished(nullptr, [waiter](void*) {
        std::lock_guard guard(waiter->lock);
        waiter->done = true;
        waiter->cv.notify_one();
    });
    post([&work, finished]() mutable {
        guarded(work);
        finished.reset();
    });
    finished.reset();
    std::unique_lock guard(waiter->lock);
    waiter->cv.wait(guard, [&] { return waiter->done; });
}

void MainThread::runPosted() {
    if (isMainThread()) drainInbox();
}

std::shared_ptr<MainThreadReceiver> MainThreadReceiver::make() {
    return std::shared_ptr<MainThreadReceiver>(new MainThreadReceiver());
}

void MainThreadReceiver::post(std::function<void()> work) {
    MainThread::post([self = shared_from_this(), w = std::move(work)] {
        if (self->mOpen) w();
    });
}

void MainThreadReceiver::close() { mOpen = false; }

}  // namespace tarvelle

#include "MainThread.moc"
