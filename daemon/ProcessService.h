#pragma once

// ProcessTableService: the table of processes the kernel reported (pid to
// record), kept current by the process watch, and the answers to the kernel's
// process-path questions.
//
// Who owns what:
//   mKeventLock  one keventStart or keventStop at a time.
//   mWatchLock   mWatch and mWatchOpen; held while a pid is registered, so
//                the watch cannot close meanwhile.
//   mProcsLock   mProcs.
// Threads: the watch loop, from keventStart to keventStop (joined before the
// watch closes). The callbacks run on the client's processor thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "client/Tarvelle.h"
#include "daemon/DaemonSettings.h"
#include "daemon/ProcessWatcher.h"
#include "records/TarvelleProc.h"

namespace tarvelle {

class ProcessTableService {
public:
    using Ctx = Transaction::Context;

    ProcessTableService(Tarvelle& client, const DaemonSettings& settings, std::stop_token stop);
    ~ProcessTableService();
    ProcessTableService(const ProcessTableService&) = delete;
    ProcessTableService& operator=(const ProcessTableService&) = delete;

    bool registerProcLookup();
    void procLookupCallback(const TransRef& received, const Ctx& ctx);

    // Opens the watch, starts its loop and asks for the process listing.
    bool keventStart();
    // Ends the loop (joined before the watch closes) and empties the table.
    bool keventStop();
    bool keventAddPid(const std::shared_ptr<TarvelleProc>& proc);
    void keventLoop();
    void procSelectCallback(const TransRef& received, const Ctx& ctx);
    void procChangeCallback(const TransRef& received, const Ctx& ctx);

    std::shared_ptr<TarvelleProc> watchedProc(std::uint32_t pid);
    std::size_t watchedCount();
    bool isWatching();

private:
    std::shared_ptr<void> self() { return mSelf; }
    // Removes pid's entry only while it is still this record.
    void forgetProc(std::uint32_t pid, const std::shared_ptr<TarvelleProc>& proc);

    Tarvelle& mClient;
    const DaemonSettings& mSettings;
    const std::stop_token mStop;
    std::shared_ptr<void> mSelf;  // non-owning: the callback object

    std::mutex mProcsLock;
    std::unordered_map<std::uint32_t, std::shared_ptr<TarvelleProc>> mProcs;
    std::mutex mKeventLock;
    std::mutex mWatchLock;
    std::shared_ptr<ProcessWatcher> mWatch;
    bool mWatchOpen = false;
    std::jthread mWatchThread;
};

}  // namespace tarvelle
