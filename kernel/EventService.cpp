/*
 * Decides each socket event and sends the notices it causes. socketEvent() fills in the process
 * path, gives the event an id, builds the socket record once, sends connection information to the
 * info handlers, then asks decide() for the rules' verdict, matching against the DNS table and the
 * user's groups. Every matched rule has its match counted, its log event and its rule actions
 * sent. A zero verdict holds the event for the newest authorisation handler on an open connection;
 * any other verdict is recorded in the listings. When an agent's client or handler rule goes,
 * decideAgain() runs decide() again on what it was asked.
 */
#include "EventService.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "Listings.h"
#include "PeerInternal.h"
#include "base/Diagnostics.h"
#include "records/TarvelleSock.h"

namespace tarvelle::kpeer {

namespace {

std::uint32_t word(const TarvelleRule& r, const char* key) { return r.u32ForKey(key); }

// The kind of a notice in arg2: connects and disconnects only.
std::uint32_t noticeWord(std::uint32_t kind) {
    // Any other kind gives 0, which callers read as no notice: connectionInfo() sends nothing and
    // ruleAction() reports a connect.
    return kind == EventKind::kConnect || kind == EventKind::kDetach ? kind : 0;
}

}  // namespace

void fillProcessPath(SocketEvent& e) {
    // A path already known is kept; the bound keeps the pid a positive int before it goes into the
    // /proc path.
    if (!e.path && e.pid > 0 && e.pid <= INT_MAX) {
        char buf[PATH_MAX];
        const std::string link = "/proc/" + std::to_string(e.pid) + "/exe";
        // readlink adds no terminating NUL, so the returned length sets the string's size; on
        // failure, for example when the process has exited, the path stays unset.
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n > 0) e.path = std::string(buf, static_cast<std::size_t>(n));
    }
}

Data sockRecord(const SocketEvent& e, std::uint32_t uniqueId) {
    ValueMap v;
    v["uniqueid"] = uniqueId;
    v["proto"] = e.proto;
    v["local_addr"] = e.localAddr;
    // Ports are masked to their low 16 bits.
    v["local_port"] = e.localPort & 0xFFFF;
    v["remote_addr"] = e.remoteAddr;
    v["remote_port"] = e.remotePort & 0xFFFF;
    if (!e.localName.empty()) v["local_name"] = e.localName;
    if (!e.remoteName.empty()) v["remote_name"] = e.remoteName;
    if (!e.interface.empty()) v["interface"] = e.interface;
    v["direction"] = e.direction;
    v["pid"] = e.pid;
    v["uid"] = e.uid;
    if (e.path && !e.path->empty()) v["proc_path"] = *e.path;
    return TarvelleSock(v).wireForm();
}

void EventService::noteMatch(TarvelleRule& rule) const {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // An absent count is taken as 0, so the first match stores 1; the time is kept as 32-bit
    // seconds and microseconds.
    rule.setMatchCount(rule.matchCount().value_or(0) + 1);
    rule.setObject(Value{static_cast<std::uint32_t>(now.tv_sec)}, "last_match_sec");
    rule.setObject(Value{static_cast<std::uint32_t>(now.tv_usec)}, "last_match_usec");
}

void EventService::sendToHandlerRule(const RuleEntry& e, MesgRef m, const Data& body) {
    // A handler whose owner's connection is no longer open gets nothing.
    Client* owner = mSessions.open(e.owner);
    if (!owner) return;
    // The message carries the transaction the handler rule was stored with.
    m->setTran(e.ownerTran);
    mSessions.send(*owner, EasyTrans(std::move(m), body));
}

EventService::Verdict EventService::decide(SocketEvent& e, std::vector<const RuleEntry*>* matched) {
    const RuleEntry* handler = authorisationHandler();
    // Called on every decision, so a spell of passed-over Ask rules ends as soon as an agent is
    // seen.
    agentPresent(handler != nullptr);
    // A disconnect is only a notice: an Ask rule takes it as it always did.
    const bool askDecides = handler != nullptr || e.kind == EventKind::kDetach;
    // The account database is read only when a visited rule asks about groups.
    RuleMatch found =
        mRules.table().match(e, mDns.addresses(), [this](SocketEvent& ev) { ev.gids = mGroups.groups(ev.uid); }, askDecides);
    // The notice is logged once per spell; agentPresent() resets the flag.
    if (found.askPassedOver && !mPassingOver) {
        mPassingOver = true;
        diag("KernelPeer::socketEvent", "no agent connected: Ask rules are passed over, the rules below them decide");
    }
    if (matched) *matched = std::move(found.matched);
    Verdict v;
    // No rule decided an event whose owner is unknown only because none could
    // name it: the no-answer verdict, not the one for programs the rules leave alone.
    const bool ownerUnknown = e.pid == 0 && (!e.path || e.path->empty());
    // With pid 0 and no path the default verdict applies; pid 123 without a path gets the no-match
    // verdict.
    v.verdict = ownerUnknown ? mSettings.defaultVerdict : mSettings.noMatchVerdict;
    if (const RuleEntry* decider = found.decider) {
        v.ruleId = decider->rule->ruleId().value_or(0);
        const std::uint32_t action = word(*decider->rule, "action");
        // An action other than allow or deny gives 0, which means the handler is asked.
        v.verdict = action == RuleAction::kAllow ? Act3::kAllow : action == RuleAction::kDeny ? Act3::kDeny : 0;
    }
    if (v.verdict == 0) v.handler = handler;
    return v;
}

Decision EventService::socketEvent(SocketEvent e) {
    fillProcessPath(e);
    Decision d;
    d.eventId = mNextEventId++;
    // The counter skips 0 on wrapping: after 0xFFFFFFFF the next id is 1.
    if (mNextEventId == 0) mNextEventId = 1;
    // The record is built once and shared by every notice about this event.
    const Data body = sockRecord(e, d.eventId);

    // Connection information goes out before matching, whatever the verdict.
    connectionInfo(e, d.eventId, body);

    // Rules in list order: the first that decides wins; "none" rules only count.
    std::vector<const RuleEntry*> matched;
    const Verdict v = decide(e, &matched);
    for (const RuleEntry* entry : matched) {
        // The matched list holds the deciding rule and the "none" rules visited before it.
        noteMatch(*entry->rule);
        logEvent(*entry, e, body);
        ruleAction(*entry, e, body);
    }
    d.ruleId = v.ruleId;

    // A disconnect is a notice: nothing to decide.
    std::uint32_t verdict = e.kind == EventKind::kDetach ? Act3::kAllow : v.verdict;
    // Only a verdict of 0 reaches here with a handler chosen by decide(); the held event is not
    // added to the listings.
    if (verdict == 0) {
        d.heldId = mHeld.hold(*v.handler, e, d.eventId, d.ruleId);
        d.verdict = Decision::Verdict::Held;
        return d;
    }
    d.verdict = verdict == Act3::kAllow ? Decision::Verdict::Allow : Decision::Verdict::Deny;
    // Only decided events are recorded in the listings, with whether they were allowed.
    mListings.trackSocket(e, d.eventId, d.verdict == Decision::Verdict::Allow);
    return d;
}

void EventService::clientGone(std::uint64_t client) { decideAgain(mHeld.askedOf(client)); }

void EventService::ruleRemoved(const RuleEntry& entry) {
    const TarvelleRule& r = *entry.rule;
    // Only an authorisation handler rule stored with a nonzero transaction is looked up for events
    // it was asked.
    if (entry.ownerTran == 0 || r.type() != RuleType::kHandler || r.call() != RuleCall::kAuth) return;
    decideAgain(mHeld.askedOf(entry.owner, entry.ownerTran));
}

void EventService::ruleStored(const TarvelleRule& rule) {
    if (rule.type() == RuleType::kHandler && rule.call() == RuleCall::kAuth)
        agentPresent(authorisationHandler() != nullptr);
}

void EventService::decideAgain(const std::vector<std::uint32_t>& heldIds) {
    // Counted and logged when it came: only the verdict is new.
    for (std::uint32_t id : heldIds) {
        const SocketEvent* held = mHeld.event(id);
        if (!held) continue;
        // decide() writes into the event, so it works on a copy, and the held one stays as it
        // came.
        SocketEvent e = *held;
        const Verdict v = decide(e, nullptr);
        // A zero verdict asks the newest agent; any other ends the held event for want of an
        // agent.
        if (v.verdict == 0)
            mHeld.askAgain(id, *v.handler);
        else
            mHeld.end(id, v.verdict, HeldEnd::kNoAgent);
    }
}

void EventService::agentPresent(bool present) {
    // Only the change from passing over to an agent being present is logged.
    if (!present || !mPassingOver) return;
    mPassingOver = false;
    diag("KernelPeer::socketEvent", "an agent is connected again: Ask rules ask it");
}

void EventService::connectionInfo(const SocketEvent& e, std::uint32_t eventId, const Data& body) {
    const std::uint32_t notice = noticeWord(e.kind);
    if (!notice) return;
    for (const RuleEntry* handler : mRules.table().handlers(RuleCall::kInfo)) {
        const RuleEntry& entry = *handler;
        // Without a restriction the default mask applies; a handler gets only the kinds whose bit
        // is set.
        const std::uint32_t mask = entry.rule->restrictval().value_or(kDefaultRestrict);
        if (!(mask & notice)) continue;
        // The transaction 0 here is replaced by the handler's own in sendToHandlerRule().
        auto m = makeMesg(0, Act1::kSocket, Act2::kSelect, Act3::kSuccess);
        m->setArg1(eventId);
        m->setArg2(notice);
        sendToHandlerRule(entry, std::move(m), body);
    }
}

void EventService::logEvent(const RuleEntry& rule, const SocketEvent& e, const Data& body) {
    // Only a matched rule whose log flag is on makes log events.
    if (word(*rule.rule, "log") != RuleFlag::kOn) return;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    for (const RuleEntry* handler : mRules.table().handlers(RuleCall::kLog)) {
        const RuleEntry& entry = *handler;
        auto m = makeMesg(0, Act1::kSocket, Act2::kSelect, Act3::kSuccess);
        // Each log handler learns the matched rule's created and uniqueid words, the time, and the
        // event kind.
        m->setArg1(word(*rule.rule, "created"));
        m->setArg2(word(*rule.rule, "uniqueid"));
        m->setArg3(static_cast<std::uint32_t>(now.tv_sec));
        m->setArg4(static_cast<std::uint32_t>(now.tv_usec));
        m->setArg5(e.kind);
        sendToHandlerRule(entry, std::move(m), body);
    }
}

void EventService::ruleAction(const RuleEntry& rule, const SocketEvent& e, const Data& body) {
    const List* actions = rule.rule->raction();
    if (!actions) return;
    bool any = false;
    std::shared_ptr<TarvelleRuleAction> alert;
    for (const ListItem& item : *actions) {
        const auto* ref = std::get_if<CodableRef>(&item);
        auto a = ref ? std::dynamic_pointer_cast<TarvelleRuleAction>(*ref) : nullptr;
        // A disabled action is skipped; with no enabled action no subscriber is told.
        if (!a || a->enabled().value_or(0) != RuleFlag::kOn) continue;
        any = true;
        // The first enabled alert action supplies the alert text.
        if (!alert && a->action().value_or(0) == TarvelleRuleAction::kTypeAlert) alert = a;
    }
    if (!any) return;
    const std::uint32_t notice = noticeWord(e.kind);
    mSubs.forEach(SubKind::RuleAction, [&](Client& c, const Subscription& s) {
        // A subscription's list or term of 0 takes any rule; a nonzero one must equal the rule's.
        if ((s.list && s.list != word(*rule.rule, "list")) || (s.term && s.term != word(*rule.rule, "term"))) return;
        auto m = makeMesg(s.tran, Act1::kRule, Act2::kInsert, Act3::kSuccess);
        m->setArg1(rule.rule->ruleId().value_or(0));
        m->setArg2(notice ? notice : EventKind::kConnect);
        m->setArg3(HandlerType::kRuleAction);
        if (alert) {
            m->setArg4(kRuleActionAlert);
            const std::string* text = alert->data();
            if (text) m->setData(Data(text->begin(), text->end()));
        }
        mSessions.send(c, EasyTrans(std::move(m), body));
    });
}

const RuleEntry* EventService::authorisationHandler() {
    const RuleEntry* latest = nullptr;
    for (const RuleEntry* handler : mRules.table().handlers(RuleCall::kAuth)) {
        const RuleEntry& entry = *handler;
        if (!mSessions.open(entry.owner)) continue;
        // Handlers whose owner's connection is closed are skipped; of the rest the highest seq
        // wins, and null means no agent.
        if (!latest || entry.seq > latest->seq) latest = &entry;
    }
    return latest;
}

}  // namespace tarvelle::kpeer
