// Socket events: matching against the rule list, the handler rules' events,
// held connections and their verdicts.
#include <grp.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "ControlArgs.h"
#include "PeerInternal.h"
#include "records/TarvelleSock.h"

namespace tarvelle::kpeer {

namespace {

constexpr std::uint32_t kFilterList = 2;       // "list" of filter rules
constexpr std::uint32_t kFilterType = 2;       // "type" of filter rules
constexpr std::uint32_t kHandlerType = 1;      // "type" of handler rules
constexpr std::uint32_t kCallInfo = 1;         // connection information
constexpr std::uint32_t kCallAuth = 2;         // connection authorisation
constexpr std::uint32_t kCallLog = 4;          // log handler
constexpr std::uint32_t kNoticeAct2 = 8;       // act2 of notices (never 1: that is an insert reply)
constexpr std::uint32_t kAlertFlag = 8;        // rule-action arg4: an alert action exists
// Notice mask for handlers without a restrictval. It includes the connect word 4 and the detach
// word 2 from noticeWord, so both notices pass.
constexpr std::uint32_t kDefaultRestrict = 64 | 4 | 2;
// How many resolved held ids heldAnswer can still report; the oldest are dropped first.
constexpr std::size_t kDecidedKept = 4096;

std::uint32_t word(const TarvelleRule& r, const char* key) { return r.u32ForKey(key); }

// Only enabled rules on the filter list with the filter type take part in matching.
bool isFilterRule(const TarvelleRule& r) {
    return word(r, "onoff") == 1 && word(r, "list") == kFilterList && word(r, "type") == kFilterType;
}

// A handler rule must be owned by a client transaction (ownerTran nonzero), have the handler type
// and name the given call.
bool isHandlerRule(const RuleEntry& e, std::uint32_t call) {
    return e.ownerTran != 0 && word(*e.rule, "type") == kHandlerType && word(*e.rule, "call") == call;
}

// Any other value, including 0, prints as ?.
const char* verdictName(std::uint32_t v) {
    switch (v) {
        case Act3::kAllow: return "allow";
        case Act3::kDeny: return "deny";
        case Act3::kDefer: return "defer";
    }
    return "?";
}

// The kind of a notice in arg2: connects and disconnects only.
std::uint32_t noticeWord(std::uint32_t kind) {
    if (kind == EventKind::kConnect) return 4;
    if (kind == EventKind::kDetach) return 2;
    return 0;
}

// Ports are masked to 16 bits. Names, interface and path are left out when empty.
Data sockRecord(const SocketEvent& e, std::uint32_t uniqueId) {
    ValueMap v;
    v["uniqueid"] = uniqueId;
    v["proto"] = e.proto;
    v["local_addr"] = e.localAddr;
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

}  // namespace

// Only an unset path with a pid that can name a /proc entry is filled. A failed readlink leaves
// the path unset.
void KernelPeer::fillProcess(SocketEvent& e) const {
    if (!e.path && e.pid > 0 && e.pid <= INT_MAX) {
        char buf[PATH_MAX];
        const std::string link = "/proc/" + std::to_string(e.pid) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n > 0) e.path = std::string(buf, static_cast<std::size_t>(n));
    }
}

// Groups already given are kept, and an unknown uid leaves gids empty. getgrouplist returns −1
// when 64 slots are too few and sets count to the number needed, so the buffer is grown and filled
// again. The last resize trims it to count.
void KernelPeer::loadGroups(SocketEvent& e) const {
    if (e.gids.empty()) {
        if (const passwd* pw = ::getpwuid(e.uid)) {
            int count = 64;
            std::vector<gid_t> groups(static_cast<std::size_t>(count));
            if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
                groups.resize(static_cast<std::size_t>(count));
                ::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
            }
            groups.resize(static_cast<std::size_t>(std::max(count, 0)));
            e.gids.assign(groups.begin(), groups.end());
        }
    }
}

// An unset count starts from 0, so the first match stores 1. The times are cut to 32 bits.
void KernelPeer::noteMatch(TarvelleRule& rule) const {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    rule.setMatchCount(rule.matchCount().value_or(0) + 1);
    rule.setObject(Value{static_cast<std::uint32_t>(now.tv_sec)}, "last_match_sec");
    rule.setObject(Value{static_cast<std::uint32_t>(now.tv_usec)}, "last_match_usec");
}

// Drops the message when the owner is gone or closing. Otherwise it goes out under the transaction
// that registered the handler.
void KernelPeer::sendToHandlerRule(const RuleEntry& e, MesgRef m, const Data& body) {
    auto it = mClients.find(e.owner);
    if (it == mClients.end() || it->second->closing) return;
    m->setTran(e.ownerTran);
    send(*it->second, EasyTrans(std::move(m), body));
}

Decision KernelPeer::socketEvent(SocketEvent e) {
    fillProcess(e);
    Decision d;
    d.eventId = mNextEventId++;
    // Event ids wrap past the top and skip 0.
    if (mNextEventId == 0) mNextEventId = 1;
    // One record, named by the event id, serves the info notices, the logs and the rule actions.
    const Data body = sockRecord(e, d.eventId);

    connectionInfo(e, d.eventId, body);

    // Rules in list order: the first that decides wins; "none" rules only count.
    const RuleEntry* decider = nullptr;
    // Holds the non-deciding matches met before the decider, then the decider itself. Each one is
    // counted, logged and acted on after the scan.
    std::vector<const RuleEntry*> matched;
    bool groupsLoaded = !e.gids.empty();
    for (const RuleEntry& entry : mRules.entries()) {
        if (!isFilterRule(*entry.rule)) continue;
        // The account database is read only when a rule asks about groups.
        if (!groupsLoaded && entry.rule->group()) {
            loadGroups(e);
            groupsLoaded = true;
        }
        if (!ruleCoversEvent(*entry.rule, e, e.gids, mDns)) continue;
        matched.push_back(&entry);
        const std::uint32_t action = word(*entry.rule, "action");
        // Ask also ends the scan, leaving the verdict open.
        if (action == RuleAction::kAllow || action == RuleAction::kDeny || action == RuleAction::kAsk) {
            decider = &entry;
            break;
        }
    }
    for (const RuleEntry* entry : matched) {
        noteMatch(*entry->rule);
        logEvent(*entry, e, body);
        ruleAction(*entry, e, body);
    }

    // A disconnect is a notice: nothing to decide.
    std::uint32_t verdict = mSettings.noMatchVerdict;
    if (decider) {
        d.ruleId = decider->rule->ruleId().value_or(0);
        const std::uint32_t action = word(*decider->rule, "action");
        // Ask maps to 0, meaning undecided. A no-match verdict of 0 is undecided too.
        verdict = action == RuleAction::kAllow ? Act3::kAllow : action == RuleAction::kDeny ? Act3::kDeny : 0;
    }
    // A detach is always allowed, whatever the rules say.
    if (e.kind == EventKind::kDetach) verdict = Act3::kAllow;
    // An undecided event goes to the authorisation handler, or gets defaultVerdict when no
    // handler's owner is connected.
    if (verdict == 0) {
        const RuleEntry* handler = authorisationHandler();
        if (!handler) {
            verdict = mSettings.defaultVerdict;
        } else {
            Held h;
            h.id = mNextHeldId++;
            if (mNextHeldId == 0) mNextHeldId = 1;
            while (mHeld.contains(h.id) || h.id == 0) h.id = mNextHeldId++;
            h.client = handler->owner;
            h.tran = handler->ownerTran;
            h.ruleId = d.ruleId;
            h.deadline = Clock::now() + mSettings.verdictTimeout;
            h.source = e.source;
            h.eventId = d.eventId;
            auto m = makeMesg(0, Act1::kSocket, Act2::kAuthorize, Act3::kRequest);
            m->setArg1(h.id);
            // The handler's record carries the held id as its uniqueid and in arg1. handleVerdict
            // expects that id back in arg1.
            sendToHandlerRule(*handler, std::move(m), sockRecord(e, h.id));
            mHeld.emplace(h.id, h);
            d.verdict = Decision::Verdict::Held;
            d.heldId = h.id;
            // A held event returns here. Its source is told the outcome later, through
            // resolveHeld.
            return d;
        }
    }
    // Anything other than allow, including other defaultVerdict values, becomes Deny.
    d.verdict = verdict == Act3::kAllow ? Decision::Verdict::Allow : Decision::Verdict::Deny;
    trackSocket(e, d.eventId, d.verdict == Decision::Verdict::Allow);
    return d;
}

void KernelPeer::connectionInfo(const SocketEvent& e, std::uint32_t eventId, const Data& body) {
    const std::uint32_t notice = noticeWord(e.kind);
    if (!notice) return;
    for (const RuleEntry& entry : mRules.entries()) {
        if (!isHandlerRule(entry, kCallInfo)) continue;
        // For example, a restrictval of 2 passes detach notices but not connect notices.
        const std::uint32_t mask = entry.rule->restrictval().value_or(kDefaultRestrict);
        if (!(mask & notice)) continue;
        auto m = makeMesg(0, Act1::kSocket, kNoticeAct2, Act3::kSuccess);
        m->setArg1(eventId);
        m->setArg2(notice);
        sendToHandlerRule(entry, std::move(m), body);
    }
}

// Only rules with log set to 1 are logged. Every log handler gets the rule's created and uniqueid
// fields, one timestamp read before the loop, and the event kind.
void KernelPeer::logEvent(const RuleEntry& rule, const SocketEvent& e, const Data& body) {
    if (word(*rule.rule, "log") != 1) return;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    for (const RuleEntry& entry : mRules.entries()) {
        if (!isHandlerRule(entry, kCallLog)) continue;
        auto m = makeMesg(0, Act1::kSocket, kNoticeAct2, Act3::kSuccess);
        m->setArg1(word(*rule.rule, "created"));
        m->setArg2(word(*rule.rule, "uniqueid"));
        m->setArg3(static_cast<std::uint32_t>(now.tv_sec));
        m->setArg4(static_cast<std::uint32_t>(now.tv_usec));
        m->setArg5(e.kind);
        sendToHandlerRule(entry, std::move(m), body);
    }
}

void KernelPeer::ruleAction(const RuleEntry& rule, const SocketEvent& e, const Data& body) {
    // Needs at least one enabled action. The text of the first enabled alert action, when present,
    // rides in the message data.
    const List* actions = rule.rule->raction();
    if (!actions) return;
    bool any = false;
    std::shared_ptr<TarvelleRuleAction> alert;
    for (const ListItem& item : *actions) {
        const auto* ref = std::get_if<CodableRef>(&item);
        // List items that are not rule-action objects are skipped.
        auto a = ref ? std::dynamic_pointer_cast<TarvelleRuleAction>(*ref) : nullptr;
        if (!a || a->enabled().value_or(0) != 1) continue;
        any = true;
        if (!alert && a->action().value_or(0) == TarvelleRuleAction::kTypeAlert) alert = a;
    }
    if (!any) return;
    const std::uint32_t notice = noticeWord(e.kind);
    for (auto& [id, c] : mClients) {
        if (c->closing) continue;
        for (const Subscription& s : c->subs) {
            if (s.kind != SubKind::RuleAction) continue;
            // A subscription's list or term of 0 matches any rule.
            if ((s.list && s.list != word(*rule.rule, "list")) || (s.term && s.term != word(*rule.rule, "term")))
                continue;
            auto m = makeMesg(s.tran, Act1::kRule, Act2::kInsert, Act3::kSuccess);
            m->setArg1(rule.rule->ruleId().value_or(0));
            // Kinds without a notice word take 4, the connect word.
            m->setArg2(notice ? notice : 4);
            m->setArg3(9);
            if (alert) {
                m->setArg4(kAlertFlag);
                const std::string* text = alert->data();
                if (text) m->setData(Data(text->begin(), text->end()));
            }
            // A client receives one message for each matching subscription.
            send(*c, EasyTrans(std::move(m), body));
        }
    }
}

// Among authorisation handlers whose owner is connected and not closing, picks the one with the
// highest seq.
const RuleEntry* KernelPeer::authorisationHandler() const {
    const RuleEntry* latest = nullptr;
    for (const RuleEntry& entry : mRules.entries()) {
        if (!isHandlerRule(entry, kCallAuth)) continue;
        auto it = mClients.find(entry.owner);
        if (it == mClients.end() || it->second->closing) continue;
        if (!latest || entry.seq > latest->seq) latest = &entry;
    }
    return latest;
}

void KernelPeer::handleVerdict(Client& c, const TarvelleMesg& m) {
    // Only the handler's own connection, under its tran and for a held id, counts.
    auto it = mHeld.find(m.arg1());
    if (it == mHeld.end() || it->second.client != c.id || it->second.tran != m.tran()) {
        diag("KernelPeer::handleVerdict", "%s: verdict %u for no held connection %u (tran %u); ignored",
             c.describe().c_str(), m.act3(), m.arg1(), m.tran());
        return;
    }
    // Defer only marks the connection and leaves its deadline alone. It is still resolved with
    // defaultVerdict at timeout unless another verdict arrives first.
    if (m.act3() == Act3::kDefer) {
        it->second.deferred = true;
        return;
    }
    // Any other act3 resolves the connection. The source sees Allow only for allow, and Deny for
    // everything else.
    resolveHeld(m.arg1(), m.act3(), "handler");
}

void KernelPeer::resolveHeld(std::uint32_t id, std::uint32_t verdict, const char* how) {
    auto it = mHeld.find(id);
    if (it == mHeld.end()) return;
    // source and eventId are copied out because the entry is erased before the source is told.
    SocketEventSource* source = it->second.source;
    const std::uint32_t eventId = it->second.eventId;
    mHeld.erase(it);
    // The kept outcome is what heldAnswer reports after the connection leaves mHeld.
    mDecided[id] = Outcome{verdict, how};
    mDecidedOrder.push_back(id);
    while (mDecidedOrder.size() > kDecidedKept) {
        mDecided.erase(mDecidedOrder.front());
        mDecidedOrder.pop_front();
    }
    // A held connection with no source is only recorded.
    if (source) source->verdict(eventId, verdict == Act3::kAllow ? Decision::Verdict::Allow : Decision::Verdict::Deny);
}

void KernelPeer::heldClientGone(std::uint64_t client) {
    std::vector<std::uint32_t> gone;
    // Ids are gathered first because resolveHeld erases from mHeld.
    for (const auto& [id, h] : mHeld)
        if (h.client == client) gone.push_back(id);
    for (std::uint32_t id : gone) resolveHeld(id, mSettings.defaultVerdict, "disconnect");
}

void KernelPeer::expireTimers() {
    const auto now = Clock::now();
    std::vector<std::uint32_t> due;
    for (const auto& [id, h] : mHeld)
        if (h.deadline <= now) due.push_back(id);
    for (std::uint32_t id : due) resolveHeld(id, mSettings.defaultVerdict, "timeout");
    expireRelays(now);
}

// Returns −1 when there is no relay or held deadline. Otherwise it gives the milliseconds to the
// earliest one, rounded up so a wait cannot end early and clamped to 0..INT_MAX. So 1.2 ms left
// gives 2, and a passed deadline gives 0.
int KernelPeer::msToNextTimer() const {
    std::optional<Clock::time_point> next = nextRelayDeadline();
    for (const auto& [id, h] : mHeld)
        if (!next || h.deadline < *next) next = h.deadline;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Test control: socket events and held connections.

nlohmann::json KernelPeer::injectAnswer(const nlohmann::json& r) {
    // disconnect is a second name for detach.
    static const std::map<std::string, std::uint32_t, std::less<>> kinds = {
        {"attach", EventKind::kAttach}, {"detach", EventKind::kDetach},     {"disconnect", EventKind::kDetach},
        {"connect", EventKind::kConnect}, {"bind", EventKind::kBind},       {"setoption", EventKind::kSetOption},
        {"getoption", EventKind::kGetOption}, {"listen", EventKind::kListen}, {"ioctl", EventKind::kIoctl}};
    static const std::map<std::string, std::uint32_t, std::less<>> directions = {
        {"in", SockDirection::kIncoming}, {"out", SockDirection::kOutgoing}, {"listen", SockDirection::kListener}};
    static const std::map<std::string, std::uint32_t, std::less<>> protocols = {{"tcp", 6}, {"udp", 17}};
    const ControlArgs args(r, "inject",
                           {"kind", "direction", "proto", "local_addr", "remote_addr", "local_port", "remote_port",
                            "pid", "uid", "path", "local_name", "remote_name", "interface", "gids"});
    SocketEvent e;
    // Any field left out keeps the SocketEvent default.
    e.kind = args.choice("kind", kinds, e.kind);
    e.direction = args.choice("direction", directions, e.direction, UINT32_MAX);
    e.proto = args.choice("proto", protocols, e.proto, 255);
    e.localAddr = args.ipv4("local_addr", 0);
    e.remoteAddr = args.ipv4("remote_addr", 0);
    e.localPort = args.u32("local_port", 0, 0xFFFF);
    e.remotePort = args.u32("remote_port", 0, 0xFFFF);
    e.pid = args.u32("pid", 0, INT_MAX);
    e.uid = args.u32("uid", 0);
    if (args.has("path")) e.path = args.text("path");
    e.localName = args.text("local_name", "");
    e.remoteName = args.text("remote_name", "");
    e.interface = args.text("interface", "");
    // When gids are given, socketEvent never reads the account database.
    e.gids = args.u32List("gids");

    const Decision d = socketEvent(std::move(e));
    nlohmann::json a = {{"ok", true}, {"event", d.eventId}, {"rule", d.ruleId}};
    switch (d.verdict) {
        case Decision::Verdict::Allow: a["decision"] = "allow"; break;
        case Decision::Verdict::Deny: a["decision"] = "deny"; break;
        case Decision::Verdict::Held:
            a["decision"] = "held";
            a["held"] = d.heldId;
            break;
    }
    return a;
}

nlohmann::json KernelPeer::heldAnswer(const nlohmann::json& r) const {
    // The request's own cmd is the command name handed to ControlArgs.
    const ControlArgs args(r, r.value("cmd", ""), {"id"});
    // With an id, a pending connection reports held or deferred. A recently resolved one reports
    // its verdict and how it ended: handler, timeout or disconnect. An id no longer kept gives an
    // error.
    if (args.has("id")) {
        const std::uint32_t id = args.u32("id");
        if (auto it = mHeld.find(id); it != mHeld.end())
            return {{"ok", true}, {"id", id}, {"state", it->second.deferred ? "deferred" : "held"}};
        if (auto it = mDecided.find(id); it != mDecided.end())
            return {{"ok", true}, {"id", id}, {"state", verdictName(it->second.verdict)}, {"how", it->second.how}};
        return {{"ok", false}, {"error", "no held connection " + std::to_string(id)}};
    }
    // Without an id, every pending connection is listed with its owner, tran, rule and defer flag.
    nlohmann::json held = nlohmann::json::array();
    for (const auto& [id, h] : mHeld)
        held.push_back({{"id", id}, {"client", h.client}, {"tran", h.tran}, {"rule", h.ruleId},
                        {"deferred", h.deferred}});
    return {{"ok", true}, {"held", std::move(held)}};
}

}  // namespace tarvelle::kpeer
