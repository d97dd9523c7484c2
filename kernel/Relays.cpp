/*
 * Tracks requests relayed between applications and daemon-side handlers. Each relay is keyed by a
 * token from a wrapping counter, and each has its own event-loop timer. systemSelect routes
 * system-select traffic: request messages for user or group lists become relays, and non-request
 * messages are treated as the daemon's list replies. logRequest and logReply do the same for log
 * reads and rearm the timer on every chunk. Every removal goes through erase, which cancels the
 * relay's timer, and expire answers the asker with end of log or no list. askPathAnswer and
 * pathAnswer keep a bounded table of process-path questions; clientGone cleans up both tables when
 * a connection leaves.
 */
#include "Relays.h"

#include <climits>

#include "ControlArgs.h"
#include "PeerInternal.h"
#include "base/Diagnostics.h"
#include "records/TarvelleLogr.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleSyst.h"

namespace tarvelle::kpeer {

namespace {

constexpr std::size_t kQuestionsKept = 4096;

std::uint32_t nextNonZero(std::uint32_t& counter) {
    const std::uint32_t v = counter++;
    if (counter == 0) counter = 1;
    return v;
}

const char* relayName(int kind) {
    static const char* names[] = {"user-list", "group-list", "log-read"};
    return names[kind];
}

// The relay token a daemon's log reply carries in its body.
std::optional<std::uint32_t> logToken(const TransRef& t) {
    auto lt = std::dynamic_pointer_cast<LogrTrans>(t);
    if (!lt || !lt->record()) return std::nullopt;
    return lt->record()->tran();
}

}  // namespace

Relays::~Relays() {
    // Each timer callback captures this, so pending timers are cancelled when the object is
    // destroyed.
    for (const auto& [token, r] : mRelays) mLoop.cancelTimer(r.timer);
}

std::uint32_t Relays::freeToken() {
    // Tokens held by live relays are skipped, so a wrapped counter cannot reuse a pending token.
    std::uint32_t token = nextNonZero(mNextToken);
    while (mRelays.contains(token)) token = nextNonZero(mNextToken);
    return token;
}

void Relays::arm(std::uint32_t token, Relay& r) {
    // The old timer is cancelled first, so a relay has at most one live timer; otherwise an
    // earlier timer could expire a relay that has just been rearmed.
    mLoop.cancelTimer(r.timer);
    r.timer = mLoop.addTimer(EventLoop::Clock::now() + mSettings.relayTimeout, [this, token] { expire(token); });
}

void Relays::expire(std::uint32_t token) {
    auto it = mRelays.find(token);
    // Looks the relay up by token, so a timer that fires after the relay is gone does nothing.
    if (it == mRelays.end()) return;
    answerAsker(it->second, it->second.kind == RelayKind::LogRead ? Act3::kEndOfLog : Act3::kNoList, std::nullopt);
    erase(it);
}

void Relays::erase(std::map<std::uint32_t, Relay>::iterator it) {
    mLoop.cancelTimer(it->second.timer);
    mRelays.erase(it);
}

void Relays::answerAsker(const Relay& r, std::uint32_t act3, std::optional<Data> body) {
    // The asker is looked up by id because it may have disconnected since asking; in that case the
    // answer is dropped.
    Client* asker = mSessions.open(r.asker);
    if (!asker) return;
    auto m = std::make_shared<TarvelleMesg>(r.request->values());
    m->setData(std::nullopt);
    m->setAct3(act3);
    mSessions.send(*asker, EasyTrans(std::move(m), std::move(body)));
}

// User and group lists.

bool Relays::systemSelect(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    // Any act3 other than a request is taken as the daemon's answer to a relayed list.
    if (m.act3() != Act3::kRequest)
        listReply(c, t);  // the daemon answers a relayed list request
    else if (m.arg1() == SystWord::kHangup)
        mSubs.hangup(c, t);
    else if (m.arg1() == SystWord::kNotice)
        mSubs.notice(c, t);
    else if (!t->body() && (m.arg1() == SystWord::kUserList || m.arg1() == SystWord::kGroupList))
        listRequest(c, m);
    else
        mSessions.fail(c, m, Error::kUnsupported, "system listing not served");
    return true;
}

void Relays::listRequest(Client& c, const TarvelleMesg& m) {
    if (m.tran() == 0) return;  // nobody to answer
    Relay r;
    r.kind = m.arg1() == SystWord::kUserList ? RelayKind::UserList : RelayKind::GroupList;
    r.asker = c.id;
    r.request = std::make_shared<TarvelleMesg>(m.values());
    const std::uint32_t token = freeToken();
    auto [it, added] = mRelays.emplace(token, std::move(r));
    // The timer is armed before forwarding, so the relay expires even if no handler ever
    // registers.
    arm(token, it->second);
    forwardList(token, it->second);
}

void Relays::forwardList(std::uint32_t token, Relay& r) {
    Client* owner = nullptr;
    const Subscription* sub =
        mSubs.handlerOf(r.kind == RelayKind::UserList ? SubKind::UserList : SubKind::GroupList, &owner);
    if (!sub) return;  // waits for the daemon to register
    r.handler = owner->id;
    auto m = makeMesg(sub->tran, Act1::kSystem, Act2::kSelect, Act3::kRequest);
    m->setArg1(r.request->arg1());
    m->setArg5(token);
    // The daemon's reply copies this body: without one the list would be lost.
    TarvelleSyst body;
    body.setCtrl(token);
    body.setTran(token);
    body.setData(Data{});
    mSessions.send(*owner, EasyTrans(std::move(m), body.serialize()));
}

void Relays::forwardPendingLists() {
    for (auto& [token, r] : mRelays)
        if (r.kind != RelayKind::LogRead && r.handler == 0) forwardList(token, r);
}

void Relays::listReply(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    // Same token lookup as before: arg5 first, then the body's tran when arg5 is zero.
    std::uint32_t token = m.arg5();
    if (auto st = std::dynamic_pointer_cast<SystTrans>(t); !token && st && st->record())
        token = st->record()->tran().value_or(0);
    auto it = mRelays.find(token);
    if (it == mRelays.end() || it->second.handler != c.id || it->second.kind == RelayKind::LogRead) {
        diag("KernelPeer::listReply", "%s: list reply for no relay (token %u); dropped", c.describe().c_str(), token);
        return;
    }
    answerAsker(it->second, m.act3(), t->serializeBody());
    erase(it);
}

// Log reads.

bool Relays::logRequest(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    // Non-request log messages return false, so logRequest does not consume them.
    if (m.act3() != Act3::kRequest) return false;
    // A zero tran is consumed with no reply and no relay.
    if (m.tran() == 0) return true;
    Relay r;
    r.kind = RelayKind::LogRead;
    r.asker = c.id;
    r.request = std::make_shared<TarvelleMesg>(m.values());
    Client* owner = nullptr;
    const Subscription* sub = mSubs.handlerOf(SubKind::LogRead, &owner);
    if (!sub) {
        // With no log handler the asker is told end of log at once, and no token is taken.
        answerAsker(r, Act3::kEndOfLog, std::nullopt);
        return true;
    }
    const std::uint32_t token = freeToken();
    r.handler = owner->id;
    auto fwd = std::make_shared<TarvelleMesg>(m.values());
    fwd->setData(std::nullopt);
    fwd->setTran(sub->tran);
    fwd->setAct3(Act3::kRequest);
    TarvelleLogr body;
    body.setCtrl(token);
    body.setTran(token);
    // Stored and armed before sending, so an immediate reply finds the relay.
    auto [it, added] = mRelays.emplace(token, std::move(r));
    arm(token, it->second);
    mSessions.send(*owner, EasyTrans(std::move(fwd), body.serialize()));
    return true;
}

bool Relays::logReply(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    const std::optional<std::uint32_t> token = logToken(t);
    auto it = token ? mRelays.find(*token) : mRelays.end();
    if (it == mRelays.end() || it->second.handler != c.id || it->second.kind != RelayKind::LogRead) {
        diag("KernelPeer::logReply", "%s: log reply for no relay; dropped", c.describe().c_str());
        return true;
    }
    // End of log closes the relay; other act3 values are relayed as chunks.
    if (m.act3() == Act3::kEndOfLog) {
        answerAsker(it->second, Act3::kEndOfLog, t->serializeBody());
        erase(it);
        return true;
    }
    answerAsker(it->second, Act3::kRequest, t->serializeBody());
    // Rearming per chunk means a long read expires only after relayTimeout passes with no chunk.
    arm(it->first, it->second);  // still reading
    return true;
}

void Relays::clientGone(std::uint64_t client) {
    for (auto it = mRelays.begin(); it != mRelays.end();) {
        // next is taken before erase, which invalidates it.
        auto next = std::next(it);
        if (it->second.asker == client) {
            erase(it);
        } else if (it->second.handler == client) {
            answerAsker(it->second, it->second.kind == RelayKind::LogRead ? Act3::kEndOfLog : Act3::kNoList,
                        std::nullopt);
            erase(it);
        }
        it = next;
    }
    // Questions this client was still answering become "unanswered"; decided questions keep their
    // state.
    for (auto& [id, q] : mQuestions)
        if (q.handler == client && q.state == "asked") q.state = "unanswered";
}

// Process-path questions.

bool Relays::pathAnswer(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (m.act3() != Act3::kSuccess && m.act3() != Act3::kNoProcessPath) return false;
    auto it = mQuestions.find(m.arg1());
    if (it == mQuestions.end() || it->second.handler != c.id) return false;
    // Once decided, repeated answers are consumed without changing the state.
    if (it->second.state != "asked") return true;  // a repeated answer
    auto pt = std::dynamic_pointer_cast<ProcTrans>(t);
    const auto* path = pt && pt->record() ? pt->record()->stringForKey("path") : nullptr;
    // A success with no path string is recorded as not-found.
    if (m.act3() == Act3::kSuccess && path) {
        it->second.state = "found";
        it->second.path = *path;
    } else {
        it->second.state = "not-found";
    }
    return true;
}

nlohmann::json Relays::askPathAnswer(const nlohmann::json& r) {
    const ControlArgs args(r, "ask-path", {"id", "pid", "uid"});
    if (args.has("id")) {
        auto it = mQuestions.find(args.u32("id"));
        if (it == mQuestions.end()) return {{"ok", false}, {"error", "no such question"}};
        nlohmann::json a = {{"ok", true}, {"id", it->first}, {"pid", it->second.pid}, {"state", it->second.state}};
        if (it->second.state == "found") a["path"] = it->second.path;
        return a;
    }
    const std::uint32_t pid = args.u32("pid", std::nullopt, INT_MAX);
    const std::uint32_t uid = args.u32("uid", 0);
    Client* owner = nullptr;
    const Subscription* sub = mSubs.handlerOf(SubKind::ProcLookup, &owner);
    if (!sub) return {{"ok", false}, {"error", "no process lookup handler"}};
    // Question ids come from their own counter, separate from relay tokens.
    const std::uint32_t id = nextNonZero(mNextQuestion);
    Question q;
    q.pid = pid;
    q.handler = owner->id;
    q.state = "asked";
    auto m = makeMesg(sub->tran, Act1::kProcess, Act2::kSelect, Act3::kRequest);
    m->setArg1(id);
    TarvelleProc body;
    body.setPid(q.pid);
    body.setUid(uid);
    mSessions.send(*owner, EasyTrans(std::move(m), body.serialize()));
    mQuestions[id] = std::move(q);
    mQuestionOrder.push_back(id);
    // Evicts from the front of the order queue: storing question 4097 erases the first one stored.
    while (mQuestionOrder.size() > kQuestionsKept) {
        mQuestions.erase(mQuestionOrder.front());
        mQuestionOrder.pop_front();
    }
    return {{"ok", true}, {"id", id}};
}

nlohmann::json Relays::relaysAnswer(const nlohmann::json& request) const {
    ControlArgs(request, "relays", {});
    nlohmann::json relays = nlohmann::json::array();
    for (const auto& [token, r] : mRelays)
        relays.push_back({{"token", token}, {"kind", relayName(static_cast<int>(r.kind))}, {"asker", r.asker},
                          {"asker_tran", r.request->tran()}, {"handler", r.handler}, {"forwarded", r.handler != 0}});
    return {{"ok", true}, {"relays", std::move(relays)}};
}

}  // namespace tarvelle::kpeer
