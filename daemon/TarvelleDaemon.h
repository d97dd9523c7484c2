#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/DNSCache.h"
#include "client/Tarvelle.h"
#include "client/UserGroupLists.h"
#include "daemon/ConnectionLog.h"
#include "daemon/DaemonSettings.h"
#include "daemon/KernelRequests.h"
#include "daemon/PeerStamp.h"
#include "daemon/RuleFile.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleRule.h"

namespace tarvelle {

// Written by the signal handler; read by the main loop, the rule-change
// handler and the process watch.
extern volatile std::sig_atomic_t gSignalRcvd;
extern volatile std::sig_atomic_t gShuttingDown;

// The root daemon: mirrors the kernel's rule list, keeps it in the rule file
// and puts it back into the kernel at start-up.
//
// The daemon registers itself with the client as a plain pointer: it must
// outlive the client's running (stop() or the destructor stops the client and
// drops every handler).
class TarvelleDaemon {
public:
    using Ctx = Transaction::Context;

    TarvelleDaemon(Tarvelle& client, DaemonSettings settings, std::string rulesDir);
    ~TarvelleDaemon();
    TarvelleDaemon(const TarvelleDaemon&) = delete;
    TarvelleDaemon& operator=(const TarvelleDaemon&) = delete;

    // Installs the signal handler, seeds random() from the system's generator
    // and makes this the daemon the signal path shuts down. False (and no
    // daemon for the signal path) when the seed cannot be read.
    bool init();
    // Starts the client and every service in order; false when the client
    // did not start or a registration failed.
    bool start();
    // Ends the daemon's loops and stops the client; joins the daemon's threads.
    bool stop();

    // ---- connection to the kernel peer
    // What start does once the client runs, and again after every reconnection:
    // name, handlers, fixed rule, start-up listing (and so the merge), log
    // handler, process watch. False when a registration failed.
    bool startServices();
    // Body of the connection thread: when the client's connection has ended,
    // drops everything that belonged to it and connects again with back-off.
    void connectionLoop();
    // How many times the daemon connected again.
    std::uint64_t reconnections() const { return mReconnections.load(); }

    // The main thread's loop: sleeps in steps and carries out the orderly
    // shutdown once a signal was recorded. Never returns.
    [[noreturn]] static void runMainLoop(std::chrono::milliseconds step);
    // Saves the marked list, stops and ends the process with status 0. Runs
    // once per process; a thread that comes second returns at once.
    void orderlyShutdown();
    static void installSignalHandlers();

    // ---- rule mirror and save loop
    void loadRules();
    void loadRulesSelectCallback(const TransRef& received, const Ctx& ctx);  // loadRulesSelectCallback:
    bool registerRuleChange();
    void ruleChangeCallback(const TransRef& received, const Ctx& ctx);  // ruleChangeCallback:
    void saveRulesLoop();
    // A rule listing to ruleChangeCallback (periodic and after a hang-up).
    void requestRuleListing();

    // ---- rule file
    void loadRulesFromDisk();
    void loadRuleCallback(const TransRef& received, const Ctx& ctx);  // loadRuleCallback:callbackCtx:
    // saveRules: -- the caller holds rulesLock(). Writes nothing before the
    // merge has read the file, and copies a file that was not read whole
    // away before the first save replaces it.
    void saveRules(std::vector<RuleRef>& rules);

    // ---- user and group lists, hang-up, DNS, logs and process watch
    bool registerSystUserGroupHandler();
    void systHangupCallback(const TransRef& received, const Ctx& ctx);            // systHangupCallback:
    void systUserGroupHandlerCallback(const TransRef& received, const Ctx& ctx);  // systUserGroupHandlerCallback:
    void loadUserGroupLists();
    bool loadDnsCache();
    bool registerDnsLookup();
    void hostLookupCallback(const TransRef& received, const Ctx& ctx);  // hostLookupCallback:
    void dnsChangeCallback(const DNSCacheEntryRef& entry);             // dnsChangeCallback:
    bool registerProcLookup();
    void procLookupCallback(const TransRef& received, const Ctx& ctx);  // procLookupCallback:
    bool registerLogrHandler();
    void connLogrCallback(const TransRef& received, const Ctx& ctx);         // connLogrCallback:
    void connLogrHandlerCallback(const TransRef& received, const Ctx& ctx);  // connLogrHandlerCallback:
    // connLogrFileHandle:name: -- the rule folder's open day file, or none.
    std::shared_ptr<LogrFh> connLogrFileHandle(const std::string& dirName, const std::string& dayName);
    // The log handler rule that the kernel sends the logged socket events to.
    static RuleRef logHandlerRule();

    // ---- process watch
    // Opens the watch, starts its loop and asks for the process listing.
    bool keventStart();
    // Ends the loop (joined before the watch closes) and empties the table.
    bool keventStop();
    bool keventAddPid(const std::shared_ptr<TarvelleProc>& proc);  // keventAddPid:
    void keventLoop();
    void procSelectCallback(const TransRef& received, const Ctx& ctx);  // procSelectCallback:
    void procChangeCallback(const TransRef& received, const Ctx& ctx);  // procChangeCallback:
    std::shared_ptr<TarvelleProc> watchedProc(std::uint32_t pid);
    std::size_t watchedCount();
    bool isWatching();
    std::size_t waitingListRequests();
    DNSCache* dnsCache();

    // ---- state, for the services and tests
    std::mutex& rulesLock() { return mRulesLock; }
    std::vector<RuleRef>& rules() { return mRules; }  // under rulesLock()
    std::vector<RuleRef> rulesSnapshot();
    bool rulesNeedSaving() const { return mRulesNeedSaving.load(); }
    void setRulesNeedSaving(bool v) { mRulesNeedSaving = v; }
    const RuleFile& ruleFile() const { return mRuleFile; }
    UserGroupLists& userGroupLists() { return mLists; }
    bool userGroupListsLoaded() const { return mListsLoaded.load(); }
    bool mergeDone() const { return mMergeDone.load(); }
    const PeerStampFile& peerStampFile() const { return mStampFile; }
    const DaemonSettings& settings() const { return mSettings; }
    // The fixed rule: the daemon's own TCP connections to 127.0.0.1:1033.
    static RuleRef fixedRule(const std::string& executable);
    static std::string executablePath();

private:
    struct InsertContext;

    std::shared_ptr<void> self() { return mSelf; }
    void startMerge();
    void startLoader();
    // Queues one insert of the rule's copy, waiting (bounded) for room in the
    // send queue. False when it could not be queued.
    bool queueInsert(const RuleRef& rule, std::uint64_t seq, bool wait);
    // Sleeps up to d; true when the daemon is stopping.
    bool pause(std::chrono::milliseconds d);
    // The connection ended: waits for its callbacks to end, then stops its
    // merge, process watch, waiting list requests, log reads, handlers and
    // queued messages, saves the mirror and carries its rules to the next merge.
    void dropConnectionState();
    // Connects again with back-off and runs the services' start; false when
    // the daemon stops first.
    bool reconnect();
    // Whether the kernel peer's socket takes connections (without loading the peer).
    static bool peerAccepts();
    // The merge into the kernel of rules it may lack: file order, each rule not
    // held yet inserted and appended to the mirror. Answers whether every rule
    // was queued. Stopped early, the rest go to the mirror uninserted, so the
    // next merge carries them.
    bool mergeRules(const std::vector<RuleRef>& source, std::uint64_t& seq);
    // After a merge: the stamp of the peer the rule file is now in step with.
    void recordPeerStamp(const PeerStamp& listed);
    // ---- log read service: requests are answered one at a time on a thread
    // of their own, so the processor thread keeps serving the kernel.
    void logReadLoop();
    void stopLogReads();
    // epoch: of the connection the request came on.
    void serveLogRead(const TransRef& request, std::uint64_t epoch);
    // Queues one reply, waiting (bounded) for room; false when it was not queued.
    // Nothing is queued once the request's connection has ended (epoch changed).
    bool queueLogReply(const TransRef& reply, std::uint64_t epoch);
    // Removes pid's entry only while it is still this record.
    void forgetProc(std::uint32_t pid, const std::shared_ptr<TarvelleProc>& proc);

    // List requests made before the lists are loaded: one thread answers them all.
    struct ListRequest {
        TransRef request;
        AccountKind kind;
        std::chrono::steady_clock::time_point deadline;
    };
    void waitForLists(const TransRef& request, AccountKind kind);
    void listWaitLoop();
    // True when answered (the list was there).
    bool replyWithList(const TransRef& request, AccountKind kind);
    void replyListFailed(const TransRef& request);
    void listsChanged();
    void stopListWaiting();
    // Forgets the waiting requests (their connection ended); the thread stays.
    void dropListRequests();

    Tarvelle& mClient;
    KernelRequests mRequests;
    const DaemonSettings mSettings;
    RuleFile mRuleFile;
    std::shared_ptr<void> mSelf;  // non-owning: the callback object

    std::atomic<bool> mHault{true};
    std::atomic<bool> mStopping{false};  // stop() was called: one-shot work ends early
    std::mutex mWakeLock;
    std::condition_variable mWake;

    // The mirror; its lock also covers every save and the two save gates.
    std::mutex mRulesLock;
    std::vector<RuleRef> mRules;
    std::atomic<bool> mRulesNeedSaving{false};
    bool mSaveAllowed = false;       // the merge has read (or looked for) the file
    bool mBackupBeforeSave = false;  // the file holds what the reader left behind
    bool mToldSaveHeld = false;

    std::chrono::steady_clock::time_point mLastUpdate;  // when the next periodic listing is due

    std::mutex mInstallLock;
    bool mDidInstallRules = false;
    TransRef mChangeHandler;

    std::atomic<bool> mMergeStarted{false};
    std::atomic<bool> mMergeDone{false};
    std::atomic<bool> mMergeAbort{false};    // the connection ended: the merge stops
    std::atomic<bool> mMergeRefused{false};  // the kernel refused one of its inserts
    std::atomic<std::uint64_t> mLastRepliedSeq{0};
    // The kernel peer's start stamp: of the start-up listing (written before the
    // merge thread starts), and of the peer the rule file was last brought into
    // step with (merge thread; read from the stamp file by the first merge).
    PeerStampFile mStampFile;
    PeerStamp mListedStamp;
    std::optional<PeerStamp> mLastPeer;
    bool mFileMerged = false;           // merge thread and connection thread, one at a time
    std::vector<RuleRef> mCarried;      // under mRulesLock: the mirror of a connection that ended

    std::thread mConnThread;
    std::atomic<std::uint64_t> mConnEpoch{0};  // counts ended connections; written under mLogReadLock
    std::atomic<std::uint64_t> mReconnections{0};
    std::atomic<bool> mLoaderStarted{false};
    std::atomic<bool> mListsLoaded{false};
    UserGroupLists mLists;

    LogrFhCache mLogrFhCache;
    std::mutex mLogReadLock;
    std::condition_variable mLogReadWake;
    std::deque<TransRef> mLogReads;
    bool mLogReadsStopped = false;
    std::thread mLogReadThread;
    // The process table and its watch.
    std::mutex mProcsLock;
    std::unordered_map<std::uint32_t, std::shared_ptr<TarvelleProc>> mProcs;
    std::mutex mKeventLock;  // one keventStart or keventStop at a time
    std::mutex mWatchLock;   // guards mWatch and mWatchOpen; held while registering
    std::shared_ptr<ProcessWatcher> mWatch;
    bool mWatchOpen = false;
    std::thread mWatchThread;

    std::mutex mListWaitLock;
    std::condition_variable mListWait;
    std::deque<ListRequest> mListRequests;
    bool mListWaitEnd = false;
    bool mListsChanged = false;
    std::thread mListWaitThread;

    std::unique_ptr<DNSCache> mDnsCache;

    std::thread mSaveThread;
    std::thread mMergeThread;
    std::thread mLoaderThread;
};

}  // namespace tarvelle
