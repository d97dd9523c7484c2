#include "daemon/TarvelleDaemon.h"

#include <iterator>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "client/Diagnostics.h"
#include "client/Paths.h"
#include "client/TarvelleException.h"
#include "client/Utilities.h"
#include "daemon/RuleMirror.h"
#include "records/RuleHooks.h"

namespace tarvelle {

volatile std::sig_atomic_t gSignalRcvd = 0;
volatile std::sig_atomic_t gShuttingDown = 0;

namespace {

// The daemon the signal path shuts down; set by init.
std::atomic<TarvelleDaemon*> gDaemon{nullptr};
std::atomic<bool> gShutdownClaimed{false};

extern "C" void signal_handle_exit(int) {
    if (gSignalRcvd) ::_exit(255);
    gSignalRcvd = 1;
    gShuttingDown = 1;
}

RuleRef ruleBody(const TransRef& t) { return t ? std::dynamic_pointer_cast<TarvelleRule>(t->body()) : nullptr; }

}  // namespace

// What the reply to one merged insert is matched with.
struct TarvelleDaemon::InsertContext {
    RuleRef rule;
    std::uint64_t seq = 0;
};

TarvelleDaemon::TarvelleDaemon(Tarvelle& client, DaemonSettings settings, std::string rulesDir)
    : mClient(client),
      mRequests(client),
      mSettings(settings),
      mRuleFile(std::move(rulesDir)),
      mSelf(this, [](void*) {}),
      mLastUpdate(std::chrono::steady_clock::now() + settings.firstListingDelay),
      mStampFile(Paths::peerStampFile()),
      mLogrFhCache(static_cast<std::size_t>(settings.logHandles)) {
    mRules.reserve(100);
}

TarvelleDaemon::~TarvelleDaemon() {
    stop();
    mClient.delAllLocalTransHandlers();
    TarvelleDaemon* me = this;
    gDaemon.compare_exchange_strong(me, nullptr);
}

// ---- process life -------------------------------------------------------------

void TarvelleDaemon::installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = signal_handle_exit;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGBUS}) ::sigaction(sig, &sa, nullptr);
    // A write past the file-size limit must fail with EFBIG, not end the daemon.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

bool TarvelleDaemon::init() {
    installSignalHandlers();
    std::uint32_t seed = 0;
    ssize_t got;
    do {
        got = ::getrandom(&seed, sizeof seed, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof seed)) {
        diag("TarvelleDaemon::init", "failed to read from /dev/urandom, %d", errno);
        gDaemon = nullptr;
        return false;
    }
    ::srandom(seed);
    mLastUpdate = std::chrono::steady_clock::now() + mSettings.firstListingDelay;
    gDaemon = this;
    return true;
}

bool TarvelleDaemon::start() {
    mHault = false;
    mRuleFile.removeStaleTemporaries();
    try {
        if (!mClient.start(nullptr)) {
            diag("TarvelleDaemon::start", "the kernel client did not start");
            return false;
        }
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::start", "the kernel client did not start: %s %s", e.name().c_str(), e.reason().c_str());
        return false;
    }
    if (!startServices()) return false;
    mSaveThread = std::thread([this] { saveRulesLoop(); });
    mConnThread = std::thread([this] { connectionLoop(); });
    return true;
}

bool TarvelleDaemon::startServices() {
    try {
        mRequests.systInsertName("tarvelled");
        registerSystUserGroupHandler();
        // Before the start-up listing, so no change between the two is missed.
        if (!registerRuleChange()) return false;
        loadRules();
        if (!loadDnsCache() || !registerDnsLookup() || !registerProcLookup()) return false;
        registerLogrHandler();
        keventStart();
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::start", "%s %s", e.name().c_str(), e.reason().c_str());
        return false;
    }
    return true;
}

bool TarvelleDaemon::stop() {
    {
        std::lock_guard guard(mWakeLock);
        mHault = true;
        mStopping = true;
    }
    mWake.notify_all();
    // First: it must not start anything again once the rest is stopped.
    if (mConnThread.joinable() && mConnThread.get_id() != std::this_thread::get_id()) mConnThread.join();
    stopLogReads();
    keventStop();
    stopListWaiting();
    if (mDnsCache) mDnsCache->stop();
    const bool stopped = mClient.stop();
    const auto self = std::this_thread::get_id();
    // The merge starts the loader: join it first so the loader's thread is settled.
    for (std::thread* t : {&mSaveThread, &mMergeThread, &mLoaderThread})
        if (t->joinable() && t->get_id() != self) t->join();
    return stopped;
}

// ---- connection to the kernel peer ---------------------------------------------

bool TarvelleDaemon::peerAccepts() {
    const std::string path = Paths::controlSocket();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void TarvelleDaemon::connectionLoop() {
    while (!pause(mSettings.connectionCheck)) {
        if (mClient.isStarted() || gShuttingDown) continue;
        diag("TarvelleDaemon::connectionLoop", "the connection to the kernel peer has ended; connecting again");
        try {
            dropConnectionState();
            if (!reconnect()) return;
        } catch (const std::exception& e) {
            diag("TarvelleDaemon::connectionLoop", "%s", e.what());
        }
    }
}

void TarvelleDaemon::dropConnectionState() {
    mMergeAbort = true;
    {
        // Log reads of the old connection queue nothing more from here on.
        std::lock_guard guard(mLogReadLock);
        ++mConnEpoch;
        mLogReads.clear();
    }
    mWake.notify_all();
    // Joins the old connection's threads: none of its callbacks runs after this.
    mClient.stop();
    if (mMergeThread.joinable()) mMergeThread.join();
    keventStop();
    dropListRequests();
    // Registrations and messages of the old connection mean nothing to the next.
    mClient.delAllLocalTransHandlers();
    while (mClient.getNextTransFromSendQueue()) {
    }
    while (mClient.getNextTransFromRecvQueue()) {
    }
    {
        std::lock_guard guard(mRulesLock);
        if (mRulesNeedSaving && mSaveAllowed) saveRules(mRules);
        // Merged into the next peer when it is a fresh one; the rules of the
        // old connection itself are not the next one's.
        for (RuleRef& r : mRules)
            if (!belongsToItsConnection(*r)) mCarried.push_back(std::move(r));
        mRules.clear();
        // Until the next merge the mirror holds only part of the list.
        mSaveAllowed = false;
    }
    {
        std::lock_guard guard(mInstallLock);
        mDidInstallRules = false;
    }
    mChangeHandler.reset();
    mLastRepliedSeq = 0;
    mMergeDone = false;
    mMergeStarted = false;
    mMergeAbort = false;
}

bool TarvelleDaemon::reconnect() {
    auto wait = mSettings.reconnectFirst;
    for (;;) {
        if (pause(wait) || gShuttingDown) return false;
        bool started = false;
        // Only a peer that is there: loading it is for whoever switches the firewall on.
        if (peerAccepts()) {
            try {
                started = mClient.start(nullptr);
            } catch (const TarvelleException& e) {
                diag("TarvelleDaemon::reconnect", "%s %s", e.name().c_str(), e.reason().c_str());
            }
        }
        if (started) break;
        diag("TarvelleDaemon::reconnect", "no kernel peer at %s, next try in %lld ms", Paths::controlSocket().c_str(),
             static_cast<long long>(wait.count()));
        wait = std::min(wait * 2, std::max(mSettings.reconnectMax, mSettings.reconnectFirst));
    }
    // stop() stops the client once this thread has ended.
    if (mStopping) return false;
    if (!startServices()) {
        diag("TarvelleDaemon::reconnect", "the services did not start again; the connection is dropped");
        mClient.stop();
        return true;
    }
    ++mReconnections;
    diag("TarvelleDaemon::reconnect", "connected to the kernel peer again; its rules are listed and merged");
    return true;
}

void TarvelleDaemon::runMainLoop(std::chrono::milliseconds step) {
    for (;;) {
        std::this_thread::sleep_for(step);
        if (!gSignalRcvd) continue;
        TarvelleDaemon* daemon = gDaemon.load();
        if (!daemon) {
            std::fflush(stdout);
            ::_exit(0);
        }
        daemon->orderlyShutdown();
    }
}

void TarvelleDaemon::orderlyShutdown() {
    bool expected = false;
    if (!gShutdownClaimed.compare_exchange_strong(expected, true)) return;
    try {
        keventStop();
        {
            std::lock_guard guard(mRulesLock);
            if (mRulesNeedSaving) saveRules(mRules);
        }
        stop();
    } catch (const std::exception& e) {
        diag("TarvelleDaemon::orderlyShutdown", "%s", e.what());
    }
    std::fflush(stdout);
    ::_exit(0);
}

// ---- rule mirror and save loop ------------------------------------------------

std::string TarvelleDaemon::executablePath() {
    std::error_code ec;
    const auto p = std::filesystem::read_symlink(Paths::procDir() + "/self/exe", ec);
    return ec ? std::string() : p.string();
}

RuleRef TarvelleDaemon::fixedRule(const std::string& executable) {
    auto addr = std::make_shared<TarvelleAddr>();
    addr->setBeg(0x7F000001);  // 127.0.0.1 to 127.0.0.1
    addr->setEnd(0x7F000001);
    auto conn = std::make_shared<TarvelleConn>();
    conn->setEnabled(1);
    conn->setEndpoint(ConnEndpoint::kRemote);
    conn->setDirection(ConnDirection::kOutgoing);
    conn->setProtocol(ConnProtocol::kTcp);
    conn->setAddr(addr);
    conn->setPort(std::make_shared<TarvellePort>(1033, 1033));
    const List connections{ListItem{CodableRef(conn)}};
    return TarvelleRule::ruleWithOnOff(1, 0, 2, RuleList::kConnection, 2, 1, RuleAction::kAllow, 0, 4, 0, 0x20000000,
                                       RuleCategory::kMain, 0, 1, 0, connections, executable);
}

void TarvelleDaemon::loadRules() {
    {
        std::lock_guard guard(mInstallLock);
        if (mDidInstallRules) return;
        mDidInstallRules = true;
    }
    RuleRef rule = fixedRule(executablePath());
    rule->ensureIdentity();
    mRequests.insertRule(rule, nullptr, nullptr, nullptr);
    mRequests.selectRule(RuleList::kConnection, 1, self(),
                         Transaction::selector(&TarvelleDaemon::loadRulesSelectCallback));
}

void TarvelleDaemon::loadRulesSelectCallback(const TransRef& received, const Ctx&) {
    const MesgRef& m = received->mesg();
    if (!m || m->act2() != Act2::kSelect) return;
    RuleRef rule = ruleBody(received);
    if (!rule && (m->act3() == Act3::kEndOfRules || m->act3() == Act3::kSuccess)) {
        mClient.delLocalTransHandler(received);
        // Read by the merge thread, which starts after this.
        mListedStamp = PeerStamp{m->arg4(), m->arg5()};
        startMerge();
    } else if (rule && m->act3() == Act3::kSuccess) {
        std::lock_guard guard(mRulesLock);
        placeRule(mRules, rule);
    }
}

bool TarvelleDaemon::registerRuleChange() {
    mChangeHandler = mRequests.insertRuleChangeHandler(0, 1, self(), Transaction::selector(&TarvelleDaemon::ruleChangeCallback));
    return true;
}

void TarvelleDaemon::ruleChangeCallback(const TransRef& received, const Ctx&) {
    const MesgRef& m = received->mesg();
    if (!m) return;
    RuleRef rule = ruleBody(received);
    const std::uint32_t act2 = m->act2();
    if (m->act3() == Act3::kSuccess) {
        if ((act2 == Act2::kInsert || act2 == Act2::kUpdate || act2 == Act2::kSelect) && rule) {
            std::lock_guard guard(mRulesLock);
            placeRule(mRules, rule);
            mRulesNeedSaving = true;
            return;
        }
        if (act2 == Act2::kDelete) {
            std::lock_guard guard(mRulesLock);
            removeRulesWithId(mRules, m->arg1());
            mRulesNeedSaving = true;
            return;
        }
        if (act2 != Act2::kInsert && act2 != Act2::kUpdate && act2 != Act2::kSelect) return;
    }
    if (gShuttingDown) {
        // A callback of a connection that has ended leaves the shutdown to the
        // main thread: the connection thread may be waiting for this callback.
        if (mClient.isStarted()) orderlyShutdown();
        return;
    }
    // The end of a periodic or hang-up listing: its registration is no longer needed.
    if (act2 == Act2::kSelect && !rule && !(mChangeHandler && mChangeHandler->mesg() &&
                                            mChangeHandler->mesg()->tran() == m->tran()))
        mClient.delLocalTransHandler(received);
}

void TarvelleDaemon::requestRuleListing() {
    mRequests.selectRule(RuleList::kConnection, 1, self(), Transaction::selector(&TarvelleDaemon::ruleChangeCallback));
}

bool TarvelleDaemon::pause(std::chrono::milliseconds d) {
    std::unique_lock guard(mWakeLock);
    return mWake.wait_for(guard, d, [this] { return mStopping.load(); });
}

void TarvelleDaemon::saveRulesLoop() {
    while (!mHault) {
        try {
            const auto now = std::chrono::steady_clock::now();
            if (now >= mLastUpdate && mClient.isStarted()) {
                requestRuleListing();
                mLastUpdate = now + mSettings.listingInterval;
            }
            if (mRulesNeedSaving) {
                std::lock_guard guard(mRulesLock);
                saveRules(mRules);
            }
        } catch (const TarvelleException& e) {
            diag("TarvelleDaemon::saveRulesLoop", "%s %s", e.name().c_str(), e.reason().c_str());
        } catch (const std::exception& e) {
            diag("TarvelleDaemon::saveRulesLoop", "%s", e.what());
        }
        if (pause(mSettings.savePeriod)) break;
    }
}

std::vector<RuleRef> TarvelleDaemon::rulesSnapshot() {
    std::lock_guard guard(mRulesLock);
    return mRules;
}

// ---- rule file ------------------------------------------------------------------

void TarvelleDaemon::startMerge() {
    if (mMergeStarted.exchange(true)) return;
    mMergeThread = std::thread([this] {
        try {
            loadRulesFromDisk();
        } catch (const std::exception& e) {
            diag("TarvelleDaemon::loadRulesFromDisk", "%s", e.what());
        }
        mMergeDone = true;
        mWake.notify_all();
    });
}

void TarvelleDaemon::startLoader() {
    if (mStopping || mLoaderStarted.exchange(true)) return;
    mLoaderThread = std::thread([this] { loadUserGroupLists(); });
}

void TarvelleDaemon::loadUserGroupLists() {
    try {
        if (!mLists.localUsers()) mLists.initLocalUserList();
        if (!mLists.localGroups()) mLists.initLocalGroupList();
    } catch (const std::exception& e) {
        diag("TarvelleDaemon::loadUserGroupLists", "%s", e.what());
    }
    mListsLoaded = true;
    listsChanged();
}

bool TarvelleDaemon::queueInsert(const RuleRef& rule, std::uint64_t seq, bool wait) {
    auto ctx = std::make_shared<InsertContext>(InsertContext{rule, seq});
    // The copy goes to the sender; the mirror's object stays with the mirror.
    auto copy = std::dynamic_pointer_cast<TarvelleRule>(rule->clone());
    const auto deadline = std::chrono::steady_clock::now() + mSettings.queueRoomWait;
    for (;;) {
        try {
            mRequests.insertRule(copy, self(), Transaction::selector(&TarvelleDaemon::loadRuleCallback), ctx);
            return true;
        } catch (const TarvelleException& e) {
            if (e.name() != "AddTransException") {
                diag("TarvelleDaemon::loadRulesFromDisk", "%s %s", e.name().c_str(), e.reason().c_str());
                return false;
            }
        }
        if (!wait || mMergeAbort || std::chrono::steady_clock::now() >= deadline || pause(mSettings.queueRoomGap))
            return false;
    }
}

void TarvelleDaemon::loadRulesFromDisk() {
    const PeerStamp listed = mListedStamp;
    mMergeRefused = false;
    // The rules of a connection that ended come first: they are the newest.
    std::vector<RuleRef> source;
    {
        std::lock_guard guard(mRulesLock);
        source.swap(mCarried);
    }
    bool converting = false;
    if (mFileMerged) {
        std::lock_guard guard(mRulesLock);
        mSaveAllowed = true;
    } else {
        RuleFileRead file = mRuleFile.read();
        using Status = RuleFileRead::Status;
        // Anything in an existing file that the reader did not take must be copied
        // away before a save may replace it.
        // A FIFO, folder or link holds nothing to keep: the next save replaces it.
        bool needBackup = file.status != Status::Absent && file.status != Status::NotRegular && !file.whole;
        if (file.status == Status::NotRegular || file.status == Status::Unreadable)
            diag("TarvelleDaemon::loadRulesFromDisk", "%s; nothing merged", file.problem.c_str());
        if (file.status == Status::BadMagic) {
            // Not ours: copied away now, so the message can say where it went.
            if (const auto copy = mRuleFile.backup()) {
                diag("TarvelleDaemon::loadRulesFromDisk",
                     "%s is not a rule file (magic 0x%08x), nothing merged; kept as %s", mRuleFile.path().c_str(),
                     file.magic, copy->c_str());
                needBackup = false;
            } else {
                diag("TarvelleDaemon::loadRulesFromDisk", "%s is not a rule file (magic 0x%08x) and cannot be copied",
                     mRuleFile.path().c_str(), file.magic);
            }
        }
        if (file.status == Status::Read && file.version != RuleFile::kVersion) {
            const bool known = TarvelleRule::readerForVersion(file.version) != nullptr;
            if (const auto copy = mRuleFile.backup()) {
                converting = true;
                needBackup = false;
                if (known)
                    diag("TarvelleDaemon::loadRulesFromDisk",
                         "%s is version 0x%08x, rewritten in the current one; kept as %s", mRuleFile.path().c_str(),
                         file.version, copy->c_str());
                else
                    diag("TarvelleDaemon::loadRulesFromDisk",
                         "%s has the unknown version 0x%08x, no rule read; kept as %s", mRuleFile.path().c_str(),
                         file.version, copy->c_str());
            } else {
                diag("TarvelleDaemon::loadRulesFromDisk", "no backup of %s (%s version 0x%08x), nothing merged",
                     mRuleFile.path().c_str(), known ? "older" : "unknown", file.version);
                file.rules.clear();
                needBackup = true;
            }
        }
        if (file.status == Status::TooLarge)
            diag("TarvelleDaemon::loadRulesFromDisk", "%s is larger than %llu bytes, not read", mRuleFile.path().c_str(),
                 static_cast<unsigned long long>(RuleFile::kMaxSize));
        else if (file.status == Status::Read && !file.whole)
            diag("TarvelleDaemon::loadRulesFromDisk", "%s was read up to rule %zu only", mRuleFile.path().c_str(),
                 file.rules.size());
        {
            std::lock_guard guard(mRulesLock);
            mBackupBeforeSave = needBackup;
            mSaveAllowed = true;
        }
        source.insert(source.end(), file.rules.begin(), file.rules.end());
        mFileMerged = true;

        const PeerStampFile::Read stored = mStampFile.read();
        if (stored.status == PeerStampFile::Status::Read)
            mLastPeer = stored.stamp;
        else if (stored.status == PeerStampFile::Status::Unreadable)
            diag("TarvelleDaemon::loadRulesFromDisk", "%s cannot be read, the rule file is merged",
                 mStampFile.path().c_str());
    }

    // The same peer has run since the last contact: its list holds every change
    // made meanwhile (rules deleted too), so it is the truth and the file follows it.
    if (listed.known() && mLastPeer && *mLastPeer == listed) {
        diag("TarvelleDaemon::loadRulesFromDisk",
             "the kernel peer has run since the last contact: its rules are kept, the rule file is written from them");
        source.clear();
        mRulesNeedSaving = true;
    }

    std::uint64_t seq = 0;
    const bool allQueued = mergeRules(source, seq);

    if (converting) {
        std::lock_guard guard(mRulesLock);
        saveRules(mRules);
    }

    // The lists load once the kernel has answered the last insert, or when no
    // answer is to be expected or none came in time.
    bool answered = true;
    if (seq > 0) {
        std::unique_lock guard(mWakeLock);
        answered = mWake.wait_for(guard, mSettings.lastReplyWait, [&] {
            return mStopping.load() || mMergeAbort.load() || mLastRepliedSeq.load() >= seq;
        }) && mLastRepliedSeq.load() >= seq;
    }
    // Only a peer that took every rule is in step with the file; otherwise the
    // next contact merges again.
    if (allQueued && answered && !mMergeRefused && !mMergeAbort && !mStopping) recordPeerStamp(listed);
    startLoader();
}

bool TarvelleDaemon::mergeRules(const std::vector<RuleRef>& source, std::uint64_t& seq) {
    const std::uint32_t bootStamp = currentBootStamp();
    bool queueing = true;  // a send queue that stayed full is not waited for again
    bool inserting = true;
    for (const RuleRef& rule : source) {
        if (inserting && (mStopping || mMergeAbort)) inserting = false;
        if (!survivesReboot(*rule, bootStamp) || belongsToItsConnection(*rule)) continue;
        rule->ensureIdentity();
        {
            std::lock_guard guard(mRulesLock);
            if (holdsEqualRule(mRules, *rule)) continue;
            // In the mirror before the kernel can report it, so its report replaces it.
            mRules.push_back(rule);
        }
        if (!inserting) continue;
        if (queueInsert(rule, seq + 1, queueing)) {
            ++seq;
        } else if (queueing) {
            diag("TarvelleDaemon::loadRulesFromDisk", "the send queue stayed full, rules are kept for the next save");
            queueing = false;
        }
    }
    return queueing && inserting;
}

void TarvelleDaemon::recordPeerStamp(const PeerStamp& listed) {
    if (!listed.known()) {
        // A peer without stamps: every contact merges; no old stamp may claim otherwise.
        if (mLastPeer) mStampFile.remove();
        mLastPeer.reset();
        return;
    }
    if (mLastPeer && *mLastPeer == listed) return;
    mLastPeer = listed;
    mStampFile.write(listed);
}

void TarvelleDaemon::loadRuleCallback(const TransRef& received, const Ctx& ctx) {
    auto insert = std::static_pointer_cast<InsertContext>(ctx);
    const MesgRef& m = received->mesg();
    if (!insert || !m) return;
    if (m->act3() == Act3::kSuccess) {
        std::lock_guard guard(mRulesLock);
        insert->rule->setRuleId(m->arg1());
    } else {
        mMergeRefused = true;
    }
    // Each insert is answered once; the registration has done its work.
    mClient.delLocalTransHandler(received);
    {
        std::lock_guard guard(mWakeLock);
        if (insert->seq > mLastRepliedSeq) mLastRepliedSeq = insert->seq;
    }
    mWake.notify_all();
}

void TarvelleDaemon::saveRules(std::vector<RuleRef>& rules) {
    if (!mSaveAllowed) {
        if (!mToldSaveHeld) diag("TarvelleDaemon::saveRules", "not saved before the rule file was read");
        mToldSaveHeld = true;
        return;
    }
    if (mBackupBeforeSave) {
        if (Utilities::fileExists(mRuleFile.path())) {
            const auto copy = mRuleFile.backup();
            if (!copy) {
                diag("TarvelleDaemon::saveRules", "not saved: %s holds rules that were not read and cannot be copied",
                     mRuleFile.path().c_str());
                return;
            }
            diag("TarvelleDaemon::saveRules", "the old rule file was kept as %s", copy->c_str());
        }
        mBackupBeforeSave = false;
    }
    std::vector<RuleRef> kept;
    kept.reserve(rules.size());
    std::copy_if(rules.begin(), rules.end(), std::back_inserter(kept),
                 [](const RuleRef& r) { return !belongsToItsConnection(*r); });
    if (mRuleFile.save(kept) == RuleFile::SaveResult::Saved) mRulesNeedSaving = false;
}

}  // namespace tarvelle
