#include "daemon/RuleService.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/TarvelleException.h"
#include "client/Utilities.h"
#include "daemon/RuleMirror.h"
#include "daemon/ServiceWait.h"
#include "daemon/Signals.h"
#include "records/RuleHooks.h"
#include "records/TarvelleSyst.h"

namespace tarvelle {

namespace {

RuleRef ruleBody(const TransRef& t) { return t ? std::dynamic_pointer_cast<TarvelleRule>(t->body()) : nullptr; }

// Every rule of every list and term: the peer's positions count them all.
constexpr std::uint32_t kMirroredList = RuleList::kAny;
constexpr std::uint32_t kMirroredTerm = RuleTerm::kAny;

// What the user is told when the rules cannot be saved. The agents read "%"
// as the start of a placeholder, so the reason carries none.
std::string saveFailureNotice(std::string reason) {
    std::erase(reason, '%');
    return "The firewall rules could not be saved (" + reason +
           "). They stay in force while the firewall runs, but changes since the last save are lost at its next "
           "start unless a later save succeeds.";
}

}  // namespace

// What the reply to one merged insert is matched with.
struct RuleMirrorService::InsertContext {
    RuleRef rule;
    std::uint64_t seq = 0;
};

RuleMirrorService::RuleMirrorService(Tarvelle& client, const DaemonSettings& settings, std::string rulesDir,
                                     std::stop_token stop)
    : mClient(client),
      mRequests(client),
      mSettings(settings),
      mStop(std::move(stop)),
      mRuleFile(std::move(rulesDir)),
      mSelf(this, [](void*) {}),
      mLastUpdate(std::chrono::steady_clock::now() + settings.firstListingDelay),
      mStampFile(Paths::peerStampFile()) {}

RuleMirrorService::~RuleMirrorService() { join(); }

void RuleMirrorService::resetListingClock() {
    mLastUpdate = std::chrono::steady_clock::now() + mSettings.firstListingDelay;
}

bool RuleMirrorService::pause(std::chrono::milliseconds d) { return pauseUnlessStopped(mWakeLock, mWake, mStop, d); }

void RuleMirrorService::join() {
    const auto self = std::this_thread::get_id();
    for (std::jthread* t : {&mSaveThread, &mMergeThread})
        if (t->joinable() && t->get_id() != self) t->join();
}

// ---- rule mirror and save loop ------------------------------------------------

std::string RuleMirrorService::executablePath() {
    std::error_code ec;
    const auto p = std::filesystem::read_symlink(Paths::procDir() + "/self/exe", ec);
    return ec ? std::string() : p.string();
}

RuleRef RuleMirrorService::fixedRule(const std::string& executable) {
    auto addr = std::make_shared<TarvelleAddr>();
    addr->setBeg(0x7F000001);  // 127.0.0.1 to 127.0.0.1
    addr->setEnd(0x7F000001);
    auto conn = std::make_shared<TarvelleConn>();
    conn->setEnabled(RuleFlag::kOn);
    conn->setEndpoint(ConnEndpoint::kRemote);
    conn->setDirection(ConnDirection::kOutgoing);
    conn->setProtocol(ConnProtocol::kTcp);
    conn->setAddr(addr);
    conn->setPort(std::make_shared<TarvellePort>(1033, 1033));
    const List connections{ListItem{CodableRef(conn)}};
    return TarvelleRule::build({.term = RuleTerm::kSystem,
                                .type = RuleType::kFilter,
                                .call = RuleCall::kInfo,
                                .action = RuleAction::kAllow,
                                .stats = RuleFlag::kSystemStats,
                                .position = RulePosition::kEnd,
                                .connection = connections,
                                .application = executable});
}

void RuleMirrorService::loadRules() {
    {
        std::lock_guard guard(mInstallLock);
        if (mDidInstallRules) return;
        mDidInstallRules = true;
    }
    RuleRef rule = fixedRule(executablePath());
    rule->ensureIdentity();
    mRequests.insertRule(rule, nullptr, nullptr, nullptr);
    mRequests.selectRule(kMirroredList, kMirroredTerm, self(),
                         Transaction::selector(&RuleMirrorService::loadRulesSelectCallback));
}

void RuleMirrorService::loadRulesSelectCallback(const TransRef& received, const Ctx&) {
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
        mMirror.place(rule);
    }
}

bool RuleMirrorService::registerRuleChange() {
    mChangeHandler =
        mRequests.insertRuleChangeHandler(kMirroredList, kMirroredTerm, self(),
                                          Transaction::selector(&RuleMirrorService::ruleChangeCallback));
    return true;
}

void RuleMirrorService::ruleChangeCallback(const TransRef& received, const Ctx&) {
    const MesgRef& m = received->mesg();
    if (!m) return;
    RuleRef rule = ruleBody(received);
    const std::uint32_t act2 = m->act2();
    if (m->act3() == Act3::kSuccess) {
        if ((act2 == Act2::kInsert || act2 == Act2::kUpdate || act2 == Act2::kSelect) && rule) {
            std::lock_guard guard(mRulesLock);
            mMirror.place(rule);
            mRulesNeedSaving = true;
            return;
        }
        if (act2 == Act2::kDelete) {
            std::lock_guard guard(mRulesLock);
            mMirror.removeWithId(m->arg1());
            mRulesNeedSaving = true;
            return;
        }
        if (act2 != Act2::kInsert && act2 != Act2::kUpdate && act2 != Act2::kSelect) return;
    }
    if (gShuttingDown) {
        // The main thread carries out the shutdown; this only wakes it early.
        if (mClient.isStarted() && mShutdownSeen) mShutdownSeen();
        return;
    }
    // The end of a periodic or hang-up listing: its registration is no longer needed.
    if (act2 == Act2::kSelect && !rule &&
        !(mChangeHandler && mChangeHandler->mesg() && mChangeHandler->mesg()->tran() == m->tran()))
        mClient.delLocalTransHandler(received);
}

void RuleMirrorService::requestRuleListing() {
    mRequests.selectRule(kMirroredList, kMirroredTerm, self(),
                         Transaction::selector(&RuleMirrorService::ruleChangeCallback));
}

void RuleMirrorService::startSaveLoop() {
    mSaveThread = std::jthread([this] { saveRulesLoop(); });
}

void RuleMirrorService::saveRulesLoop() {
    while (!mStop.stop_requested()) {
        try {
            const auto now = std::chrono::steady_clock::now();
            if (now >= mLastUpdate && mClient.isStarted()) {
                requestRuleListing();
                mLastUpdate = now + mSettings.listingInterval;
            }
            if (mRulesNeedSaving) {
                std::lock_guard guard(mRulesLock);
                saveRules(mMirror.rules());
            }
        } catch (const TarvelleException& e) {
            diag("TarvelleDaemon::saveRulesLoop", "%s %s", e.name().c_str(), e.reason().c_str());
        } catch (const std::exception& e) {
            diag("TarvelleDaemon::saveRulesLoop", "%s", e.what());
        }
        if (pause(mSettings.savePeriod)) break;
    }
}

void RuleMirrorService::saveIfMarked() {
    std::lock_guard guard(mRulesLock);
    if (mRulesNeedSaving) saveRules(mMirror.rules());
}

std::vector<RuleRef> RuleMirrorService::rulesSnapshot() {
    std::lock_guard guard(mRulesLock);
    return mMirror.rules();
}

// ---- connection changes -----------------------------------------------------------

void RuleMirrorService::abortMerge() {
    {
        std::lock_guard guard(mWakeLock);
        mMergeAbort = true;
    }
    mWake.notify_all();
}

void RuleMirrorService::joinMerge() {
    if (mMergeThread.joinable() && mMergeThread.get_id() != std::this_thread::get_id()) mMergeThread.join();
}

void RuleMirrorService::dropConnection() {
    {
        std::lock_guard guard(mRulesLock);
        if (mRulesNeedSaving && mSaveAllowed) saveRules(mMirror.rules());
        // Merged into the next peer when it is a fresh one; the rules of the
        // old connection itself are not the next one's.
        for (const RuleRef& r : mMirror.rules())
            if (!belongsToItsConnection(*r)) mCarried.push_back(r);
        mMirror.clear();
        // Until the next merge the mirror holds only part of the list.
        mSaveAllowed = false;
    }
    {
        std::lock_guard guard(mInstallLock);
        mDidInstallRules = false;
    }
    mChangeHandler.reset();
    mNoticeSent = false;  // its answer will not come
    mLastRepliedSeq = 0;
    mMergeDone = false;
    mMergeStarted = false;
    mMergeAbort = false;
}

// ---- rule file ------------------------------------------------------------------

void RuleMirrorService::startMerge() {
    if (mMergeStarted.exchange(true)) return;
    mMergeThread = std::jthread([this] {
        try {
            loadRulesFromDisk();
        } catch (const std::exception& e) {
            diag("TarvelleDaemon::loadRulesFromDisk", "%s", e.what());
        }
        mMergeDone = true;
    });
}

bool RuleMirrorService::queueInsert(const RuleRef& rule, RuleRef copy, std::uint64_t seq, bool wait) {
    auto ctx = std::make_shared<InsertContext>(InsertContext{rule, seq});
    const auto deadline = std::chrono::steady_clock::now() + mSettings.queueRoomWait;
    for (;;) {
        try {
            mRequests.insertRule(copy, self(), Transaction::selector(&RuleMirrorService::loadRuleCallback), ctx);
            return true;
        } catch (const AddTransException&) {
            // The queue is full: wait for room below.
        } catch (const TarvelleException& e) {
            diag("TarvelleDaemon::loadRulesFromDisk", "%s %s", e.name().c_str(), e.reason().c_str());
            return false;
        }
        if (!wait || mMergeAbort || std::chrono::steady_clock::now() >= deadline || pause(mSettings.queueRoomGap))
            return false;
    }
}

void RuleMirrorService::loadRulesFromDisk() {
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
        saveRules(mMirror.rules());
    }

    // The lists load once the kernel has answered the last insert, or when no
    // answer is to be expected or none came in time.
    bool answered = true;
    if (seq > 0) {
        std::unique_lock guard(mWakeLock);
        answered = mWake.wait_for(guard, mStop, mSettings.lastReplyWait,
                                  [&] { return mMergeAbort.load() || mLastRepliedSeq.load() >= seq; }) &&
                   mLastRepliedSeq.load() >= seq;
    }
    // Only a peer that took every rule is in step with the file; otherwise the
    // next contact merges again.
    if (allQueued && answered && !mMergeRefused && !mMergeAbort && !mStop.stop_requested()) recordPeerStamp(listed);
    if (mMerged) mMerged();
}

bool RuleMirrorService::mergeRules(const std::vector<RuleRef>& source, std::uint64_t& seq) {
    const std::uint32_t bootStamp = currentBootStamp();
    bool queueing = true;  // a send queue that stayed full is not waited for again
    bool inserting = true;
    for (const RuleRef& rule : source) {
        if (inserting && (mStop.stop_requested() || mMergeAbort)) inserting = false;
        if (!survivesReboot(*rule, bootStamp) || belongsToItsConnection(*rule)) continue;
        rule->ensureIdentity();
        RuleRef copy;
        {
            std::lock_guard guard(mRulesLock);
            if (mMirror.holdsEqual(*rule)) continue;
            // In the mirror before the kernel can report it, so its report replaces it.
            mMirror.append(rule);
            // From here the save thread may write the mirror's object: the
            // sender gets a copy taken while nothing else can.
            if (inserting) copy = std::dynamic_pointer_cast<TarvelleRule>(rule->clone());
        }
        if (!inserting) continue;
        if (queueInsert(rule, copy, seq + 1, queueing)) {
            ++seq;
        } else if (queueing) {
            diag("TarvelleDaemon::loadRulesFromDisk", "the send queue stayed full, rules are kept for the next save");
            queueing = false;
        }
    }
    return queueing && inserting;
}

void RuleMirrorService::recordPeerStamp(const PeerStamp& listed) {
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

void RuleMirrorService::loadRuleCallback(const TransRef& received, const Ctx& ctx) {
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

void RuleMirrorService::saveRules(const std::vector<RuleRef>& rules) {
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
                saveFailed("the old rule file holds rules that were not read, and no copy of it can be made");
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
    std::string why;
    if (mRuleFile.save(kept, &why) == RuleFile::SaveResult::Saved) {
        mRulesNeedSaving = false;
        // A later failure starts a new spell, told again.
        mSaveFailing = false;
        mFailureTold = false;
    } else {
        saveFailed(why);
    }
}

void RuleMirrorService::saveFailed(const std::string& why) {
    mSaveFailing = true;
    // Once per spell: until some client with a rule-action handler has heard
    // it, every failing pass tries again.
    if (mFailureTold || mNoticeSent.exchange(true)) return;
    try {
        if (!TarvelleSyst::systNotice(saveFailureNotice(why), self(),
                                      Transaction::selector(&RuleMirrorService::noticeCallback), &mClient))
            mNoticeSent = false;
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::saveRules", "the failure could not be told: %s %s", e.name().c_str(), e.reason().c_str());
        mNoticeSent = false;
    }
}

void RuleMirrorService::noticeCallback(const TransRef& received, const Ctx&) {
    mClient.delLocalTransHandler(received);
    const MesgRef& m = received->mesg();
    if (m && m->act3() == Act3::kSuccess && m->arg1() > 0 && mSaveFailing) mFailureTold = true;
    mNoticeSent = false;
}

}  // namespace tarvelle
