/*
 * Serves rule requests on top of RuleTable: insert, update and delete check the client's rights,
 * change the table, reply, echo the change to matching rule-change subscribers, then call the
 * stored or removed hook. A Quit rule is tied to its process through a pidfd registered with the
 * event loop; when that fd becomes readable, every Quit rule naming the pid is removed with
 * echoes. mWatched holds one pidfd per pid and drops it when the last Quit rule for that pid goes.
 */
#include "RuleService.h"

#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "ControlArgs.h"
#include "PeerInternal.h"
#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {


// A rule's process is the begin of its process range; 0 when it has none.
pid_t ruleProcess(const TarvelleRule& rule) {
    auto range = rule.nestedForKey<TarvelleNumb>("process");
    return range ? static_cast<pid_t>(range->beg()) : 0;
}

bool isQuitRule(const TarvelleRule& rule) { return rule.category().value_or(0) == RuleCategory::kQuit; }

bool isLogHandler(const TarvelleRule& rule) {
    return rule.type() == RuleType::kHandler && rule.call() == RuleCall::kLog;
}

bool ruleMatches(const TarvelleRule& rule, std::uint32_t list, std::uint32_t term) {
    // A list or term of 0 is a wildcard, so a select with arg2 and arg3 both 0 matches every rule.
    return (list == 0 || rule.listType().value_or(0) == list) && (term == 0 || rule.term().value_or(0) == term);
}

}  // namespace

RuleService::RuleService(EventLoop& loop, Sessions& sessions, Subscriptions& subs)
    : mLoop(loop), mSessions(sessions), mSubs(subs) {
    mStartTime = static_cast<std::uint32_t>(::time(nullptr));
    // Two runs may start within one second: the random word tells them apart.
    while (mStartNonce == 0)
        if (::getrandom(&mStartNonce, sizeof mStartNonce, 0) != static_cast<ssize_t>(sizeof mStartNonce))
            mStartNonce = static_cast<std::uint32_t>(::getpid()) ^ static_cast<std::uint32_t>(::clock());
}

RuleService::~RuleService() {
    for (auto& [pid, fd] : mWatched) ::close(fd);
}

bool RuleService::notARule(Client& c, const TransRef& t) {
    // A request without a body, or whose body is a rule, goes on to the table; true here means it
    // was already answered with an error.
    if (!t->body() || std::dynamic_pointer_cast<TarvelleRule>(t->body())) return false;
    mSessions.fail(c, *t->mesg(), Error::kBadRequest, "rule request with a body that is no rule");
    return true;
}

bool RuleService::insert(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    auto rule = std::dynamic_pointer_cast<TarvelleRule>(t->body());
    if (!mSessions.memberOrPrivileged(c)) {
        mSessions.refuse(c, m, "rule insert");
        return true;
    }
    if (isLogHandler(*rule) && !mSessions.privileged(c)) {
        mSessions.refuse(c, m, "log handler rule needs uid 0");
        return true;
    }
    // A rule without its own id takes arg1 as the wanted id; the table still picks another if that
    // one is in use.
    if (!rule->ruleId().value_or(0) && m.arg1()) rule->setRuleId(m.arg1());
    // arg4 is the wanted position; the client's id and transaction become the rule's owner, which
    // clientGone and the handler index rely on.
    const std::uint32_t ruleId = mRules.insert(rule, m.arg4(), c.id, m.tran());
    mSessions.reply(c, m, Act3::kSuccess, ruleId);
    echo(Act2::kInsert, *rule, true);
    if (mOnStored) mOnStored(*rule);
    watchQuitRule(*rule);
    return true;
}

bool RuleService::update(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    auto rule = std::dynamic_pointer_cast<TarvelleRule>(t->body());
    if (!mSessions.memberOrPrivileged(c)) {
        mSessions.refuse(c, m, "rule update");
        return true;
    }
    const RuleEntry* old = mRules.find(m.arg1());
    if (!old) {
        mSessions.fail(c, m, Error::kUnknownRule, "update of an unknown rule");
        return true;
    }
    // Both the new and the stored rule are checked, so an unprivileged client can neither turn a
    // rule into a log handler nor overwrite one.
    if ((isLogHandler(*rule) || isLogHandler(*old->rule)) && !mSessions.privileged(c)) {
        mSessions.refuse(c, m, "log handler rule needs uid 0");
        return true;
    }
    // The old Quit process is read before the update replaces the rule's values.
    const pid_t oldPid = isQuitRule(*old->rule) ? ruleProcess(*old->rule) : 0;
    RuleRef stored = mRules.update(m.arg1(), std::move(rule));
    mSessions.reply(c, m, Act3::kSuccess, m.arg1());
    echo(Act2::kUpdate, *stored, true);
    if (mOnStored) mOnStored(*stored);
    // The old process is unwatched only after the new rule is stored, so a rule still naming it
    // keeps the watch.
    if (oldPid) unwatchIfUnused(oldPid);
    watchQuitRule(*stored);
    return true;
}

bool RuleService::updateWithoutRule(Client& c, const TransRef& t) {
    mSessions.fail(c, *t->mesg(), Error::kBadRequest, "rule update without rule");
    return true;
}

bool RuleService::remove(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (!mSessions.memberOrPrivileged(c)) {
        mSessions.refuse(c, m, "rule delete");
        return true;
    }
    const RuleEntry* e = mRules.find(m.arg1());
    if (!e) {
        mSessions.fail(c, m, Error::kUnknownRule, "delete of an unknown rule");
        return true;
    }
    if (isLogHandler(*e->rule) && !mSessions.privileged(c)) {
        mSessions.refuse(c, m, "log handler rule needs uid 0");
        return true;
    }
    mSessions.reply(c, m, Act3::kSuccess, m.arg1());
    removeWithEcho(m.arg1());
    return true;
}

// An id not in the table does nothing, so a rule reached twice, by process exit and by client
// exit, echoes once.
void RuleService::removeWithEcho(std::uint32_t ruleId) {
    std::optional<RuleEntry> gone = mRules.remove(ruleId);
    if (!gone) return;
    echo(Act2::kDelete, *gone->rule, false);
    if (mOnRemoved) mOnRemoved(*gone);
    if (isQuitRule(*gone->rule))
        if (const pid_t pid = ruleProcess(*gone->rule)) unwatchIfUnused(pid);
}

bool RuleService::select(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    // A select with transaction 0 has no transaction to answer on and is taken silently.
    if (m.tran() == 0) return true;
    // Framed now: the client gets the list as it is now, whenever it reads it,
    // and the echoes of later changes after it.
    Sessions::Listing listing;
    for (const RuleEntry& e : mRules.entries()) {
        if (!ruleMatches(*e.rule, m.arg2(), m.arg3())) continue;
        auto mesg = makeMesg(m.tran(), Act1::kRule, Act2::kSelect, Act3::kSuccess);
        mesg->setArg1(*e.rule->ruleId());
        mSessions.add(listing, c, RuleTrans(mesg, e.rule));
    }
    auto end = makeMesg(m.tran(), Act1::kRule, Act2::kSelect, Act3::kEndOfRules);
    end->setArg2(m.arg2());
    end->setArg3(m.arg3());
    end->setArg4(mStartTime);
    end->setArg5(mStartNonce);
    mSessions.add(listing, c, Transaction(end));
    mSessions.sendListing(c, std::move(listing));
    return true;
}

void RuleService::echo(std::uint32_t act2, const TarvelleRule& rule, bool withBody) {
    // The rule is encoded once for every handler.
    std::optional<Data> body;
    if (withBody) body = const_cast<TarvelleRule&>(rule).serialize();
    const std::uint32_t ruleId = rule.ruleId().value_or(0);
    mSubs.forEach(SubKind::RuleChange, [&](Client& c, const Subscription& s) {
        // Each subscriber's list and term filter the echo as select's arguments do, and it hears
        // the change under its own transaction.
        if (!ruleMatches(rule, s.list, s.term)) return;
        auto mesg = makeMesg(s.tran, Act1::kRule, act2, Act3::kSuccess);
        mesg->setArg1(ruleId);
        mSessions.send(c, EasyTrans(mesg, body));
    });
}

void RuleService::watchQuitRule(const TarvelleRule& rule) {
    if (!isQuitRule(rule)) return;
    const pid_t pid = ruleProcess(rule);
    // Non-positive pids and pids already watched are skipped, so one pidfd serves all Quit rules
    // of a process.
    if (pid <= 0 || mWatched.contains(pid)) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // ESRCH means the process is gone, so its Quit rules, the one just stored included, are
        // removed at once.
        if (errno == ESRCH) {
            processExited(pid);  // ended already
        } else {
            diag("KernelPeer::watchQuitRule", "cannot watch process %d: %s; its Quit rules stay", pid,
                 std::strerror(errno));
        }
        return;
    }
    try {
        mLoop.add(fd, EPOLLIN, [this, pid](std::uint32_t) { processExited(pid); });
    } catch (const std::system_error& e) {
        diag("KernelPeer::watchQuitRule", "cannot watch process %d: %s; its Quit rules stay", pid, e.what());
        ::close(fd);
        return;
    }
    mWatched.emplace(pid, fd);
}

void RuleService::unwatch(pid_t pid) {
    if (auto it = mWatched.find(pid); it != mWatched.end()) {
        // The fd leaves the loop before it is closed.
        mLoop.remove(it->second);
        ::close(it->second);
        mWatched.erase(it);
    }
}

void RuleService::unwatchIfUnused(pid_t pid) {
    for (const RuleEntry& e : mRules.entries())
        if (isQuitRule(*e.rule) && ruleProcess(*e.rule) == pid) return;
    unwatch(pid);
}

void RuleService::processExited(pid_t pid) {
    // Ids are gathered first because removeWithEcho changes the entries being walked.
    unwatch(pid);
    std::vector<std::uint32_t> quit;
    for (const RuleEntry& e : mRules.entries())
        if (isQuitRule(*e.rule) && ruleProcess(*e.rule) == pid) quit.push_back(*e.rule->ruleId());
    for (std::uint32_t ruleId : quit) removeWithEcho(ruleId);
}

void RuleService::clientGone(std::uint64_t client) {
    std::vector<std::uint32_t> owned;
    for (const RuleEntry& e : mRules.entries())
        if (e.owner == client && e.rule->term().value_or(0) == RuleTerm::kSystem) owned.push_back(*e.rule->ruleId());
    for (std::uint32_t ruleId : owned) removeWithEcho(ruleId);
}

nlohmann::json RuleService::rulesAnswer(const nlohmann::json& request) const {
    ControlArgs(request, "rules", {});
    nlohmann::json rules = nlohmann::json::array();
    for (const RuleEntry& e : mRules.entries()) {
        const TarvelleRule& r = *e.rule;
        rules.push_back({{"position", r.position().value_or(0)},
                         {"ruleid", r.ruleId().value_or(0)},
                         {"created", r.created().value_or(0)},
                         {"uniqueid", r.uniqueId().value_or(0)},
                         {"term", r.term().value_or(0)},
                         {"list", r.listType().value_or(0)},
                         {"category", r.category().value_or(0)},
                         {"action", r.action().value_or(0)},
                         {"owner", e.owner}});
    }
    return {{"ok", true}, {"rules", std::move(rules)}};
}

}  // namespace tarvelle::kpeer
