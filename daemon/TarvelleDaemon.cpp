#include "daemon/TarvelleDaemon.h"

#include <iterator>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    mSaveThread = std::thread([this] { saveRulesLoop(); });
    return true;
}

bool TarvelleDaemon::stop() {
    {
        std::lock_guard guard(mWakeLock);
        mHault = true;
        mStopping = true;
    }
    mWake.notify_all();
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
        orderlyShutdown();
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
            if (now >= mLastUpdate) {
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
        if (!wait || std::chrono::steady_clock::now() >= deadline || pause(mSettings.queueRoomGap)) return false;
    }
}

void TarvelleDaemon::loadRulesFromDisk() {
    RuleFileRead file = mRuleFile.read();
    using Status = RuleFileRead::Status;
    // Anything in an existing file that the reader did not take must be copied
    // away before a save may replace it.
    // A FIFO, folder or link holds nothing to keep: the next save replaces it.
    bool needBackup = file.status != Status::Absent && file.status != Status::NotRegular && !file.whole;
    bool converting = false;
    if (file.status == Status::NotRegular || file.status == Status::Unreadable)
        diag("TarvelleDaemon::loadRulesFromDisk", "%s; nothing merged", file.problem.c_str());
    if (file.status == Status::BadMagic) {
        // Not ours: copied away now, so the message can say where it went.
        if (const auto copy = mRuleFile.backup()) {
            diag("TarvelleDaemon::loadRulesFromDisk", "%s is not a rule file (magic 0x%08x), nothing merged; kept as %s",
                 mRuleFile.path().c_str(), file.magic, copy->c_str());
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
                diag("TarvelleDaemon::loadRulesFromDisk", "%s is version 0x%08x, rewritten in the current one; kept as %s",
                     mRuleFile.path().c_str(), file.version, copy->c_str());
            else
                diag("TarvelleDaemon::loadRulesFromDisk", "%s has the unknown version 0x%08x, no rule read; kept as %s",
                     mRuleFile.path().c_str(), file.version, copy->c_str());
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

    const std::uint32_t bootStamp = currentBootStamp();
    std::uint64_t seq = 0;
    bool queueing = true;  // a send queue that stayed full is not waited for again
    for (const RuleRef& rule : file.rules) {
        if (mStopping) break;
        if (!survivesReboot(*rule, bootStamp) || belongsToItsConnection(*rule)) continue;
        rule->ensureIdentity();
        {
            std::lock_guard guard(mRulesLock);
            if (holdsEqualRule(mRules, *rule)) continue;
            // In the mirror before the kernel can report it, so its report replaces it.
            mRules.push_back(rule);
        }
        if (queueInsert(rule, seq + 1, queueing)) {
            ++seq;
        } else if (queueing) {
            diag("TarvelleDaemon::loadRulesFromDisk", "the send queue stayed full, rules are kept for the next save");
            queueing = false;
        }
    }

    if (converting) {
        std::lock_guard guard(mRulesLock);
        saveRules(mRules);
    }

    // The lists load once the kernel has answered the last insert, or when no
    // answer is to be expected or none came in time.
    if (seq > 0) {
        std::unique_lock guard(mWakeLock);
        mWake.wait_for(guard, mSettings.lastReplyWait, [&] { return mStopping.load() || mLastRepliedSeq.load() >= seq; });
    }
    startLoader();
}

void TarvelleDaemon::loadRuleCallback(const TransRef& received, const Ctx& ctx) {
    auto insert = std::static_pointer_cast<InsertContext>(ctx);
    const MesgRef& m = received->mesg();
    if (!insert || !m) return;
    if (m->act3() == Act3::kSuccess) {
        std::lock_guard guard(mRulesLock);
        insert->rule->setRuleId(m->arg1());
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
