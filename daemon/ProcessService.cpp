// The process table: filled from the kernel's process reports, kept current
// by the process watch, and the first place a process-path question looks.
#include <utility>

#include "base/Diagnostics.h"
#include "client/TarvelleException.h"
#include "daemon/ProcessService.h"
#include "daemon/Signals.h"

namespace tarvelle {

namespace {

// Upper bound on the events taken from one wait of the watch; keventLoop passes it as maxEvents.
constexpr std::size_t kMaxEvents = 100;

// Gives the transaction's body as a process record. It returns null when the transaction is null
// or its body is another type, so each callback can stop on either case with one check.
std::shared_ptr<TarvelleProc> procBody(const TransRef& t) {
    return t ? std::dynamic_pointer_cast<TarvelleProc>(t->body()) : nullptr;
}

// A path counts as found only when it is non-empty and does not begin with "<Failed". For example,
// "/usr/bin/sh" is found, while "" or "<Failed...>" leads to a kNoProcessPath reply.
bool foundPath(const std::string& path) { return !path.empty() && path.rfind("<Failed", 0) != 0; }

}  // namespace

// mSelf wraps this with a deleter that does nothing. Handler registrations get a shared_ptr to the
// service, but releasing it never deletes the service.
ProcessTableService::ProcessTableService(Tarvelle& client, const DaemonSettings& settings, std::stop_token stop)
    : mClient(client), mSettings(settings), mStop(std::move(stop)), mSelf(this, [](void*) {}) {}

// Stopping here joins the watch thread before the members it reads (mWatch, mProcs and the locks)
// are destroyed.
ProcessTableService::~ProcessTableService() { keventStop(); }

bool ProcessTableService::registerProcLookup() {
    TarvelleProc::insertProcLookupHandler(self(), Transaction::selector(&ProcessTableService::procLookupCallback),
                                          &mClient);
    return true;
}

// Answers a kernel path question. It tries the table first, then the client's pidToPath, and
// always replies through the send queue: success with the path, or kNoProcessPath with no body.
void ProcessTableService::procLookupCallback(const TransRef& received, const Ctx&) {
    const MesgRef& m = received ? received->mesg() : nullptr;
    auto proc = procBody(received);
    if (!m || !proc) return;
    // A record without a pid becomes 0, and pid 0 skips the pidToPath fallback below.
    const std::uint32_t pid = proc->pid().value_or(0);
    std::string path;
    {
        std::lock_guard guard(mProcsLock);
        // Only the copy of the path is taken under the lock; the record itself stays shared.
        if (auto it = mProcs.find(pid); it != mProcs.end() && it->second->path()) path = *it->second->path();
    }
    // Never under the table lock: this may wait for whichprocd.
    if (path.empty() && pid != 0 && pid <= static_cast<std::uint32_t>(INT32_MAX))
        path = mClient.pidToPath(static_cast<std::int32_t>(pid));
    if (foundPath(path)) {
        proc->setPath(path);
        m->setAct3(Act3::kSuccess);
        // On success, a nonzero arg1 is copied into the reply's tran field.
        if (m->arg1() != 0) m->setTran(m->arg1());
    } else {
        m->setAct3(Act3::kNoProcessPath);
        // The reply is still sent, just marked as having no body.
        received->setNoBody(true);
    }
    try {
        // A failed send is only logged, and the question then goes unanswered.
        mClient.addTransToSendQueue(received);
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::procLookupCallback", "%s %s", e.name().c_str(), e.reason().c_str());
    }
}

bool ProcessTableService::keventStart() {
    // Start and stop are serialised, so a stop waits for a start already under way and then tears
    // down what that start opened.
    std::lock_guard serial(mKeventLock);
    // A reconnection that comes second to stop opens nothing.
    if (mStop.stop_requested()) return false;
    std::shared_ptr<ProcessWatcher> watch;
    try {
        // A watcher factory in the settings (such as one making a fake watcher) takes precedence
        // over the Linux watcher. The Linux watcher polls every watchPass.
        if (mSettings.processWatcher) {
            watch = mSettings.processWatcher();
        } else {
            LinuxProcessWatcher::Options o;
            o.pollPeriod = mSettings.watchPass;
            watch = LinuxProcessWatcher::open(o);
        }
    } catch (const std::exception& e) {
        diag("TarvelleDaemon::keventStart", "%s", e.what());
    }
    // A factory that threw or returned null ends the start with false, before any handler is
    // registered.
    if (!watch) {
        diag("TarvelleDaemon::keventStart", "the process watch did not open");
        return false;
    }
    if (watch->forkSource() == ForkSource::None)
        diag("TarvelleDaemon::keventStart", "no source of fork reports, forks go unseen");
    {
        std::lock_guard guard(mWatchLock);
        // When the watch is already open, the new watch is dropped and start reports success
        // without starting a second thread.
        if (mWatchOpen) return true;
        mWatch = watch;
        mWatchOpen = true;
    }
    // The thread starts after mWatchOpen is set, so the loop's first open() check passes.
    mWatchThread = std::jthread([this] { keventLoop(); });
    // The change handler keeps the table current as the kernel inserts and deletes processes.
    // selectProc asks for the current listing, whose replies reach procSelectCallback and get
    // registered.
    TarvelleProc::insertProcChangeHandler(self(), Transaction::selector(&ProcessTableService::procChangeCallback),
                                          nullptr, &mClient);
    TarvelleProc::selectProc(nullptr, self(), Transaction::selector(&ProcessTableService::procSelectCallback), nullptr,
                             &mClient);
    return true;
}

bool ProcessTableService::keventStop() {
    std::lock_guard serial(mKeventLock);
    std::shared_ptr<ProcessWatcher> watch;
    {
        std::lock_guard guard(mWatchLock);
        // Clearing mWatchOpen first makes keventAddPid refuse new registrations and makes the
        // loop's open() fail after its current wait.
        mWatchOpen = false;
        watch = mWatch;
    }
    // Waking ends the loop's current wait, so the join does not sit out a whole watchPass.
    if (watch) watch->wake();
    // The loop is the only waiter: the watch closes only once it has ended.
    if (mWatchThread.joinable() && mWatchThread.get_id() != std::this_thread::get_id()) mWatchThread.join();
    {
        std::lock_guard guard(mWatchLock);
        watch.reset();
        mWatch.reset();
    }
    // The table is emptied last; entries left behind would answer lookups with no watch to report
    // their exits.
    std::lock_guard guard(mProcsLock);
    mProcs.clear();
    return true;
}

bool ProcessTableService::keventAddPid(const std::shared_ptr<TarvelleProc>& proc) {
    if (!proc) return false;
    const std::uint32_t pid = proc->pid().value_or(0);
    // Registering under the watch lock: keventStop cannot close the watch meanwhile.
    std::lock_guard watchGuard(mWatchLock);
    if (!mWatchOpen || !mWatch) return false;
    {
        std::lock_guard guard(mProcsLock);
        // The entry goes in before add(). If the process exited right after add() and the loop
        // handled that exit first, a later insert would leave a stale entry.
        mProcs[pid] = proc;
    }
    if (mWatch->add(pid, proc)) return true;
    // Nothing will report this process's exit: an entry kept now would answer
    // for the next process that gets its pid.
    forgetProc(pid, proc);
    return false;
}

// Comparing the record stops an exit report of an older registration from erasing a newer record
// for a reused pid.
void ProcessTableService::forgetProc(std::uint32_t pid, const std::shared_ptr<TarvelleProc>& proc) {
    std::lock_guard guard(mProcsLock);
    if (auto it = mProcs.find(pid); it != mProcs.end() && it->second == proc) mProcs.erase(it);
}

void ProcessTableService::keventLoop() {
    // The loop keeps its own reference, so the watch outlives keventStop's reset until the loop
    // returns.
    std::shared_ptr<ProcessWatcher> watch;
    {
        std::lock_guard guard(mWatchLock);
        watch = mWatch;
    }
    if (!watch) return;
    // This check runs before and after each wait. A stop, the stop token or a global shutdown each
    // end the loop.
    auto open = [this] {
        std::lock_guard guard(mWatchLock);
        return mWatchOpen && !mStop.stop_requested() && !gShuttingDown;
    };
    while (open()) {
        std::optional<std::vector<ProcEvent>> events;
        try {
            events = watch->wait(mSettings.watchPass, kMaxEvents);
        } catch (const std::exception& e) {
            diag("TarvelleDaemon::keventLoop", "%s", e.what());
        }
        // A failed wait, whether nullopt or a throw, ends the loop; mWatchOpen is left as it is.
        if (!events || !open()) break;
        for (const ProcEvent& ev : *events) {
            if (!ev.record) continue;
            try {
                // An exit drops the table entry only if it is still the same record. A fork hands
                // the parent's record to insertProc. Errors are caught per event, so one bad event
                // does not lose the rest of the batch.
                if (ev.exited)
                    forgetProc(ev.record->pid().value_or(0), ev.record);
                else if (ev.forked)
                    TarvelleProc::insertProc(ev.record, nullptr, nullptr, nullptr, &mClient);
            } catch (const TarvelleException& e) {
                diag("TarvelleDaemon::keventLoop", "%s %s", e.name().c_str(), e.reason().c_str());
            } catch (const std::exception& e) {
                diag("TarvelleDaemon::keventLoop", "%s", e.what());
            }
        }
    }
}

void ProcessTableService::procSelectCallback(const TransRef& received, const Ctx&) {
    const MesgRef& m = received ? received->mesg() : nullptr;
    auto proc = procBody(received);
    // Only successful listing replies are registered with the watch.
    if (m && proc && m->act3() == Act3::kSuccess) keventAddPid(proc);
}

void ProcessTableService::procChangeCallback(const TransRef& received, const Ctx&) {
    const MesgRef& m = received ? received->mesg() : nullptr;
    auto proc = procBody(received);
    // Only change requests and change successes are acted on.
    if (!m || !proc || (m->act3() != Act3::kRequest && m->act3() != Act3::kSuccess)) return;
    if (m->act2() == Act2::kInsert) {
        keventAddPid(proc);
    } else if (m->act2() == Act2::kDelete) {
        // The kernel says the process is gone, whichever record the table holds for it.
        std::lock_guard guard(mProcsLock);
        // The entry is erased by pid alone, unlike forgetProc.
        mProcs.erase(proc->pid().value_or(0));
    }
}

std::shared_ptr<TarvelleProc> ProcessTableService::watchedProc(std::uint32_t pid) {
    std::lock_guard guard(mProcsLock);
    auto it = mProcs.find(pid);
    // Null when the pid has no entry.
    return it == mProcs.end() ? nullptr : it->second;
}

std::size_t ProcessTableService::watchedCount() {
    std::lock_guard guard(mProcsLock);
    return mProcs.size();
}

bool ProcessTableService::isWatching() {
    std::lock_guard guard(mWatchLock);
    return mWatchOpen;
}

}  // namespace tarvelle
