#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/ClientSettings.h"
#include "client/KernelLoader.h"
#include "client/Privileged.h"
#include "client/Transaction.h"

namespace tarvelle {

class DNSCacheEntry;

// The kernel client: one per process (getInstance). Owns the connection to the
// kernel peer, its two threads, the bounded send and receive queues and the
// handler table that routes replies to their requests.
//
// The reader thread is also the processor: it receives, decodes and runs every
// callback, one at a time in arrival order. While a callback runs nothing more
// is read, so a slow callback holds the peer back instead of filling a queue.
// Callers write to the socket themselves; the sender thread only takes over
// what the connection could not take at once.
//
// Requests: build the transaction, give it its callback, addLocalTransHandler
// when it has one, and only then addTransToSendQueue, so no answer can arrive
// before its handler exists.
//
// Process-path lookups, privileged execution, the process-wide utilities and the
// local user and group lists join this class from their own modules.
class Tarvelle {
public:
    // Production code uses getInstance(); tests make their own with short waits.
    explicit Tarvelle(ClientSettings settings = {});
    // Stops the client and joins its threads.
    ~Tarvelle();
    Tarvelle(const Tarvelle&) = delete;
    Tarvelle& operator=(const Tarvelle&) = delete;

    static Tarvelle& getInstance();
    // The settings getInstance makes the client with; false (and nothing
    // changed) once the client exists. Lets a program shorten its waits.
    static bool setInstanceSettings(const ClientSettings& settings);

    const ClientSettings& settings() const { return mSettings; }

    // start: -- connects (loading the peer when it is missing) and starts the threads.
    bool start(Authorization* auth = nullptr);
    // Always true; a client that is not started is left alone.
    bool stop();
    bool isStarted() const { return mStarted.load(); }
    // setUnloadKextOnStop: -- start: clears it again.
    void setUnloadKextOnStop(bool unload);

    // Seeds random() from the kernel's generator.
    bool initRandom();
    // Used by start: under its lock; the connection waits there for the next run.
    bool connect();
    // Shuts a running connection down (the reader then stops the client).
    bool disconnect();
    // Each start makes a new connection with the next number; this is the
    // latest one's (0 before the first). A callback learns the number of the
    // connection it runs for.
    std::uint64_t connectionNumber() const { return mGeneration.load(); }
    // Told after a connection ended (stop, disconnect or a broken stream),
    // with its number, on the thread that ended it. Set it before start.
    void onConnectionEnded(std::function<void(std::uint64_t)> handler);

    // pidToPath: -- the kernel's answer, else whichprocd's (or a "<Failed" text).
    std::string pidToPath(std::int32_t pid) { return mPaths.pidToPath(pid); }
    // pidToPathWithSock: -- the record's path, looked up and stored when it had none.
    template <class Sock>
    std::string pidToPathWithSock(Sock& sock) {
        return mPaths.pidToPathWithSock(sock);
    }

    // Queues a request: registers it first when it has a callback, so no answer
    // can arrive before its handler; a full queue takes the registration back
    // before "AddTransException" goes on to the caller.
    void queueRequest(const TransRef& trans);

    // DNS requests. The handler and the select need both object and selector
    // (otherwise nothing is sent); an entry is sent either way.
    void insertDnsLookupHandler(std::shared_ptr<void> obj, Transaction::Selector sel);
    void selectDnsEntryWithBlocking(bool blocking, std::shared_ptr<void> obj, Transaction::Selector sel);
    void insertDnsEntry(const std::shared_ptr<DNSCacheEntry>& entry, bool blocking, std::shared_ptr<void> obj,
                        Transaction::Selector sel);

    // loadKext: / unloadKext: -- through the loader; false without one.
    void setKernelLoader(std::shared_ptr<KernelLoader> loader);
    bool loadKext(Authorization* auth);
    bool unloadKext(Authorization* auth = nullptr);

    // Both raise "AddTransException" ("Queue is full") instead of blocking. The
    // reader does not use the receive queue: it dispatches what it decodes; what
    // is put there by hand it hands out before its next read.
    void addTransToSendQueue(TransRef trans);
    void addTransToRecvQueue(TransRef trans);
    TransRef getNextTransFromRecvQueue();
    TransRef getNextTransFromSendQueue();

    // Keyed by the message's transaction id; a second registration replaces the first.
    void addLocalTransHandler(const TransRef& trans);
    void delLocalTransHandler(const TransRef& trans);
    TransRef handlerById(std::int32_t id) const;
    void delAllLocalTransHandlers();
    // setDefaultHandler:callbackSel: -- gets what no handler is registered for.
    // The selector is called with a null context.
    void setDefaultHandler(std::shared_ptr<void> obj, Transaction::Selector sel);

private:
    class Semaphore;
    class TransQueue;
    struct Run;

    // addTrans:toQueue:withMaxSize:andSemaphore:
    void addTrans(TransRef trans, TransQueue& queue, std::size_t maxSize, Semaphore& sem);

    // Writes the request at once when nothing waits before it and no other
    // write is under way; false when it must be queued instead.
    bool writeNow(const TransRef& trans);
    void readLoop(Run& run);
    void sendLoop(Run& run);
    void dispatch(const TransRef& received);
    // Hands out what was put in the receive queue, on the reader.
    void dispatchQueued(const Run& run);

    // Ends run (or the current run when null). A broken stream never unloads the peer.
    void stopRun(const Run* run, bool broken);
    bool disconnectLocked();
    // Joins the threads of stopped runs, except a run the caller belongs to.
    void joinRetired();

    const ClientSettings mSettings;

    std::mutex mLock;  // serialises start and stop
    std::unique_ptr<Run> mRun;
    // Stopped runs whose threads are not joined yet.
    std::vector<std::unique_ptr<Run>> mRetired;
    std::condition_variable mJoined;
    std::atomic<bool> mStarted{false};
    std::atomic<std::uint64_t> mGeneration{0};
    std::mutex mEndedLock;
    std::function<void(std::uint64_t)> mOnEnded;
    bool mUnloadOnStop = false;
    int mControlSocket = -1;  // connected, not yet handed to a run
    std::shared_ptr<KernelLoader> mLoader;
    ProcessPathClient mPaths;
    std::mutex mLoaderLock;

    // Serialises writes to the connection, by callers and by the sender; a
    // write that went out in part leaves its rest in mUnsent for the sender.
    std::mutex mWriteLock;
    int mWriteSocket = -1;  // the current run's, -1 between runs
    Data mUnsent;

    std::unique_ptr<TransQueue> mSendQueue;
    std::unique_ptr<TransQueue> mRecvQueue;
    std::unique_ptr<Semaphore> mSendSem;
    std::unique_ptr<Semaphore> mRecvSem;
    std::atomic<bool> mRecvQueued{false};  // the receive queue may hold something

    mutable std::shared_mutex mHandlerLock;
    std::unordered_map<std::int32_t, TransRef> mHandlers;
    std::shared_ptr<void> mDefaultObj;
    Transaction::Selector mDefaultSel;
};

}  // namespace tarvelle
