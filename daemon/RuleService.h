#pragma once

// RuleMirrorService: the mirror of the kernel's rule list, the merge of the
// rule file into the kernel and the save loop.
//
// Who owns what:
//   mRulesLock   mMirror, mCarried, mSaveAllowed, mBackupBeforeSave,
//                mToldSaveHeld; every save of the rule file runs under it.
//   mInstallLock mDidInstallRules (fixed rule and start-up listing sent).
//   mWakeLock    the merge's wait for the reply to its last insert
//                (mLastRepliedSeq is raised under it).
//   save thread  mLastUpdate (when the next periodic listing is due).
//   merge thread mListedStamp (written before it starts), mLastPeer,
//                mFileMerged; one merge at a time, and the connection
//                thread touches them only after joining it.
//   atomics      mRulesNeedSaving, the merge flags and the save-failure
//                notice's (mSaveFailing, mFailureTold, mNoticeSent).
// Threads: the save loop (start to stop) and one merge per connection.
// The callbacks run on the client's processor thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/Tarvelle.h"
#include "daemon/DaemonSettings.h"
#include "daemon/KernelRequests.h"
#include "daemon/PeerStamp.h"
#include "daemon/RuleFile.h"
#include "daemon/RuleMirror.h"
#include "records/TarvelleRule.h"

namespace tarvelle {

class RuleMirrorService {
public:
    using Ctx = Transaction::Context;

    RuleMirrorService(Tarvelle& client, const DaemonSettings& settings, std::string rulesDir, std::stop_token stop);
    ~RuleMirrorService();
    RuleMirrorService(const RuleMirrorService&) = delete;
    RuleMirrorService& operator=(const RuleMirrorService&) = delete;

    // Called at the end of every merge (the account lists load then).
    void setMergedHook(std::function<void()> hook) { mMerged = std::move(hook); }
    // Called when a rule change arrives while the daemon shuts down.
    void setShutdownHook(std::function<void()> hook) { mShutdownSeen = std::move(hook); }

    // The first periodic listing is due this long after now.
    void resetListingClock();
    void startSaveLoop();
    // Joins the save loop and the merge; the daemon's stop was requested.
    void join();

    // ---- per connection
    bool registerRuleChange();
    // The fixed rule and the start-up listing, once per connection.
    void loadRules();
    void requestRuleListing();
    // The connection ended: the merge stops waiting and inserting.
    void abortMerge();
    void joinMerge();
    // After the old connection's callbacks have ended: saves the mirror and
    // carries its rules to the next merge.
    void dropConnection();

    // ---- callbacks
    void loadRulesSelectCallback(const TransRef& received, const Ctx& ctx);
    void ruleChangeCallback(const TransRef& received, const Ctx& ctx);
    void loadRuleCallback(const TransRef& received, const Ctx& ctx);
    // The peer's answer to a notice of a failed save.
    void noticeCallback(const TransRef& received, const Ctx& ctx);

    // ---- merge and save
    void loadRulesFromDisk();
    void saveRulesLoop();
    // Saves now when the list is marked.
    void saveIfMarked();
    // saveRules: -- the caller holds rulesLock(). Writes nothing before the
    // merge has read the file, and copies a file that was not read whole
    // away before the first save replaces it.
    void saveRules(const std::vector<RuleRef>& rules);

    // ---- state
    std::mutex& rulesLock() { return mRulesLock; }
    // Under rulesLock(); a change made through it rebuilds the mirror's index.
    std::vector<RuleRef>& rules() { return mMirror.editableRules(); }
    std::vector<RuleRef> rulesSnapshot();
    bool rulesNeedSaving() const { return mRulesNeedSaving.load(); }
    void setRulesNeedSaving(bool v) { mRulesNeedSaving = v; }
    const RuleFile& ruleFile() const { return mRuleFile; }
    bool mergeDone() const { return mMergeDone.load(); }
    const PeerStampFile& peerStampFile() const { return mStampFile; }

    // The fixed rule: the daemon's own TCP connections to 127.0.0.1:1033.
    static RuleRef fixedRule(const std::string& executable);
    static std::string executablePath();

private:
    struct InsertContext;

    std::shared_ptr<void> self() { return mSelf; }
    bool pause(std::chrono::milliseconds d);
    void startMerge();
    // Queues one insert of `copy`, the rule's copy taken under mRulesLock,
    // waiting (bounded) for room in the send queue. False when it could not
    // be queued.
    bool queueInsert(const RuleRef& rule, RuleRef copy, std::uint64_t seq, bool wait);
    // The merge into the kernel of rules it may lack: file order, each rule not
    // held yet inserted and appended to the mirror. Answers whether every rule
    // was queued. Stopped early, the rest go to the mirror uninserted, so the
    // next merge carries them.
    bool mergeRules(const std::vector<RuleRef>& source, std::uint64_t& seq);
    // After a merge: the stamp of the peer the rule file is now in step with.
    void recordPeerStamp(const PeerStamp& listed);
    // A save failed: the user hears of it once per spell of failures.
    void saveFailed(const std::string& why);

    Tarvelle& mClient;
    KernelRequests mRequests;
    const DaemonSettings& mSettings;
    const std::stop_token mStop;
    RuleFile mRuleFile;
    std::shared_ptr<void> mSelf;  // non-owning: the callback object
    std::function<void()> mMerged;
    std::function<void()> mShutdownSeen;

    std::mutex mWakeLock;
    std::condition_variable_any mWake;

    std::mutex mRulesLock;
    RuleMirror mMirror;
    std::atomic<bool> mRulesNeedSaving{false};
    // The spell of failed saves, and whether the user has heard of it.
    std::atomic<bool> mSaveFailing{false};
    std::atomic<bool> mFailureTold{false};
    std::atomic<bool> mNoticeSent{false};  // a notice awaits the peer's answer
    bool mSaveAllowed = false;       // the merge has read (or looked for) the file
    bool mBackupBeforeSave = false;  // the file holds what the reader left behind
    bool mToldSaveHeld = false;
    std::vector<RuleRef> mCarried;   // the mirror of a connection that ended

    std::chrono::steady_clock::time_point mLastUpdate;

    std::mutex mInstallLock;
    bool mDidInstallRules = false;
    TransRef mChangeHandler;

    std::atomic<bool> mMergeStarted{false};
    std::atomic<bool> mMergeDone{false};
    std::atomic<bool> mMergeAbort{false};    // the connection ended: the merge stops
    std::atomic<bool> mMergeRefused{false};  // the kernel refused one of its inserts
    std::atomic<std::uint64_t> mLastRepliedSeq{0};
    // The kernel peer's start stamp: of the start-up listing, and of the peer
    // the rule file was last brought into step with (read from the stamp file
    // by the first merge).
    PeerStampFile mStampFile;
    PeerStamp mListedStamp;
    std::optional<PeerStamp> mLastPeer;
    bool mFileMerged = false;

    std::jthread mSaveThread;
    std::jthread mMergeThread;
};

}  // namespace tarvelle
