#pragma once

// TarvelleDaemon: the root daemon. It mirrors the kernel's rule list, keeps it
// in the rule file and puts it back into the kernel at start-up; it writes the
// connection logs, keeps the process table and answers the kernel's list,
// process-path and host-name questions. Each of those is a service that owns
// its state, its lock and its thread (see each service's header); this class
// only starts, stops and connects them.
//
// Who owns what here:
//   main thread        the signals: it looks for a recorded signal once per
//                      step (or when a service wakes it) and carries out the
//                      orderly shutdown, the only place that ends the process
//                      with status 0. The second signal ends it with 255 from
//                      the handler.
//   connection thread  watches the connection to the kernel peer; when it ends,
//                      drops what belonged to it and connects again, at once
//                      when a peer makes its socket (mPeerWatch). It is the
//                      only thread that runs startServices after start.
//   mStop              the daemon's stop, seen by every service's waits.
//
// Start order: client, services (name; hang-up, user and group handlers; rule
// change handler; fixed rule and start-up listing; DNS feed; process-path
// handler; log handler; process watch), save loop, connection thread. Stop:
// connection thread, log reads, process watch, list waits, DNS feed, client,
// save loop and merge, list loader.
//
// The services register themselves with the client as plain pointers: the
// daemon must outlive the client's running (stop() or the destructor stops
// the client and drops every handler).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/DNSCache.h"
#include "client/Tarvelle.h"
#include "client/UserGroupLists.h"
#include "daemon/AccountService.h"
#include "daemon/DaemonSettings.h"
#include "daemon/DnsService.h"
#include "daemon/KernelRequests.h"
#include "daemon/LogService.h"
#include "daemon/PeerSocketWatch.h"
#include "daemon/ProcessService.h"
#include "daemon/RuleService.h"
#include "daemon/Signals.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleRule.h"

namespace tarvelle {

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

    // The main thread's loop: waits in steps and carries out the orderly
    // shutdown once a signal was recorded. Never returns.
    [[noreturn]] static void runMainLoop(std::chrono::milliseconds step);
    // Saves the marked list, stops and ends the process with status 0. Runs
    // once per process; a thread that comes second returns at once.
    void orderlyShutdown();

    // How many times the daemon connected again.
    std::uint64_t reconnections() const { return mReconnections.load(); }

    // ---- the services
    RuleMirrorService& ruleMirror() { return mRules; }
    ConnectionLogService& connectionLog() { return mLogs; }
    ProcessTableService& processTable() { return mProcs; }
    AccountListService& accountLists() { return mAccounts; }
    DnsFeedService& dnsFeed() { return mDns; }

    // ---- shortcuts into the services, for the tests
    void loadRules() { mRules.loadRules(); }
    void loadRulesSelectCallback(const TransRef& r, const Ctx& c) { mRules.loadRulesSelectCallback(r, c); }
    void ruleChangeCallback(const TransRef& r, const Ctx& c) { mRules.ruleChangeCallback(r, c); }
    void loadRulesFromDisk() { mRules.loadRulesFromDisk(); }
    std::mutex& rulesLock() { return mRules.rulesLock(); }
    std::vector<RuleRef>& rules() { return mRules.rules(); }  // under rulesLock()
    std::vector<RuleRef> rulesSnapshot() { return mRules.rulesSnapshot(); }
    bool rulesNeedSaving() const { return mRules.rulesNeedSaving(); }
    void setRulesNeedSaving(bool v) { mRules.setRulesNeedSaving(v); }
    const RuleFile& ruleFile() const { return mRules.ruleFile(); }
    bool mergeDone() const { return mRules.mergeDone(); }
    void loadUserGroupLists() { mAccounts.loadUserGroupLists(); }
    UserGroupLists& userGroupLists() { return mAccounts.userGroupLists(); }
    bool userGroupListsLoaded() const { return mAccounts.userGroupListsLoaded(); }
    std::size_t waitingListRequests() { return mAccounts.waitingListRequests(); }
    std::shared_ptr<TarvelleProc> watchedProc(std::uint32_t pid) { return mProcs.watchedProc(pid); }
    std::size_t watchedCount() { return mProcs.watchedCount(); }
    bool isWatching() { return mProcs.isWatching(); }
    void dnsChangeCallback(const DNSCacheEntryRef& entry) { mDns.dnsChangeCallback(entry); }
    static std::string executablePath() { return RuleMirrorService::executablePath(); }

private:
    std::shared_ptr<void> self() { return mSelf; }
    // What start does once the client runs, and again after every reconnection.
    // False when a registration failed.
    bool startServices();
    void systHangupCallback(const TransRef& received, const Ctx& ctx);
    // Body of the connection thread: when the client's connection has ended,
    // drops everything that belonged to it and connects again with back-off.
    void connectionLoop();
    // The connection ended: waits for its callbacks to end, then stops its
    // merge, process watch, waiting list requests, log reads, handlers and
    // queued messages, saves the mirror and carries its rules to the next merge.
    void dropConnectionState();
    // Connects again (at once when a peer is there, else when one makes its
    // socket or after the back-off) and runs the services' start; false when
    // the daemon stops first.
    bool reconnect();
    // The merge is over: the peer may decide with the saved rules now.
    void rulesIn();
    // Whether the kernel peer's socket takes connections (without loading the peer).
    static bool peerAccepts();

    Tarvelle& mClient;
    KernelRequests mRequests;
    const DaemonSettings mSettings;
    std::stop_source mStop;
    std::shared_ptr<void> mSelf;  // non-owning: the hang-up callback object

    RuleMirrorService mRules;
    ConnectionLogService mLogs;
    ProcessTableService mProcs;
    AccountListService mAccounts;
    DnsFeedService mDns;

    PeerSocketWatch mPeerWatch;
    std::atomic<std::uint64_t> mReconnections{0};
    std::jthread mConnThread;
};

}  // namespace tarvelle
