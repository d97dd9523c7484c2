#pragma once

// ConnectionLogService: the log handler rule whose events become lines in
// the per-rule day files, and the log reads: a day file read back, newest
// line first, for whoever asks through the kernel.
//
// Who owns what:
//   mLogrFhCache  the open day files (its own lock; each file has a lock
//                 that a write and a read's size look take).
//   mLogReadLock  mLogReads (requests waiting for the reader),
//                 mLogReadsStopped, mConnEpoch (raised when a connection ends,
//                 so no reply of the old one is queued afterwards).
// Threads: the log reader, started with the handler, answering one request
// at a time so the processor thread keeps serving the kernel. The log lines
// are written on the client's processor thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "client/Tarvelle.h"
#include "daemon/ConnectionLog.h"
#include "daemon/DaemonSettings.h"
#include "daemon/KernelRequests.h"

namespace tarvelle {

class ConnectionLogService {
public:
    using Ctx = Transaction::Context;

    ConnectionLogService(Tarvelle& client, const DaemonSettings& settings, std::stop_token stop);
    ~ConnectionLogService();
    ConnectionLogService(const ConnectionLogService&) = delete;
    ConnectionLogService& operator=(const ConnectionLogService&) = delete;

    // The log handler rule and the log read handler; starts the reader.
    bool registerLogrHandler();
    void connLogrCallback(const TransRef& received, const Ctx& ctx);
    void connLogrHandlerCallback(const TransRef& received, const Ctx& ctx);
    // connLogrFileHandle:name: -- the rule folder's open day file, or none.
    std::shared_ptr<LogrFh> connLogrFileHandle(const std::string& dirName, const std::string& dayName);
    // The log handler rule that the kernel sends the logged socket events to.
    static RuleRef logHandlerRule();

    // The connection ended: its waiting reads are dropped, its replies not queued.
    void dropConnection();
    // Ends the reader.
    void stopLogReads();

private:
    std::shared_ptr<void> self() { return mSelf; }
    void logReadLoop();
    // epoch: of the connection the request came on.
    void serveLogRead(const TransRef& request, std::uint64_t epoch);
    // Queues one reply, waiting (bounded) for room; false when it was not queued.
    // Nothing is queued once the request's connection has ended (epoch changed).
    bool queueLogReply(const TransRef& reply, std::uint64_t epoch);

    Tarvelle& mClient;
    KernelRequests mRequests;
    const DaemonSettings& mSettings;
    const std::stop_token mStop;
    std::shared_ptr<void> mSelf;  // non-owning: the callback object

    LogrFhCache mLogrFhCache;
    std::mutex mLogReadLock;
    std::condition_variable mLogReadWake;
    std::deque<TransRef> mLogReads;
    bool mLogReadsStopped = false;
    std::atomic<std::uint64_t> mConnEpoch{0};
    std::jthread mLogReadThread;

    std::mutex mPauseLock;
    std::condition_variable_any mPause;
};

}  // namespace tarvelle
