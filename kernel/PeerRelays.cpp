// Relays between the applications and the daemon, and the peer's own
// questions to the daemon.
#include <algorithm>
#include <climits>

#include "ControlArgs.h"
#include "PeerInternal.h"
#include "client/DNSCache.h"
#include "records/TarvelleLogr.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleSyst.h"

namespace tarvelle::kpeer {

namespace {

// Values of a list request's arg1. Only kUserListWord is compared: any other arg1 is relayed as a
// group list.
constexpr std::uint32_t kUserListWord = 2;
constexpr std::uint32_t kGroupListWord = 4;
// Number of process-path questions askPathAnswer keeps; beyond this count the oldest is forgotten.
constexpr std::size_t kQuestionsKept = 4096;

// Returns the counter's current value and advances it. After a wrap the counter restarts at 1, not
// 0: from 0xFFFFFFFF it returns 0xFFFFFFFF and leaves the counter at 1.
std::uint32_t nextNonZero(std::uint32_t& counter) {
    const std::uint32_t v = counter++;
    if (counter == 0) counter = 1;
    return v;
}

// Indexed by RelayKind's underlying value in the order user list, group list, log read; used only
// for the relays control answer.
const char* relayName(int kind) {
    static const char* names[] = {"user-list", "group-list", "log-read"};
    return names[kind];
}

// The relay token a daemon's log reply carries in its body.
std::optional<std::uint32_t> logToken(const TransRef& t) {
    // Yields nothing unless the transaction is a log transaction with a record. logRequest puts
    // the relay token in that record's tran.
    auto lt = std::dynamic_pointer_cast<LogrTrans>(t);
    if (!lt || !lt->record()) return std::nullopt;
    return lt->record()->tran();
}

}  // namespace

// Visits every subscription of every client that is not closing. The last match in mClients'
// iteration order wins, and owner is updated with it. With no match, null is returned and owner is
// left as it was.
const Subscription* KernelPeer::handlerOf(SubKind kind, Client** owner) {
    const Subscription* found = nullptr;
    for (auto& [id, c] : mClients) {
        if (c->closing) continue;
        for (const Subscription& s : c->subs) {
            if (s.kind != kind) continue;
            found = &s;  // later connections and later registrations win
            if (owner) *owner = c.get();
        }
    }
    return found;
}

// The reply is a copy of the asker's own request with its data cleared and act3 replaced, so it
// carries the asker's tran. Nothing is sent if the asker is gone or closing.
void KernelPeer::answerAsker(const Relay& r, std::uint32_t act3, std::optional<Data> body) {
    auto it = mClients.find(r.asker);
    if (it == mClients.end() || it->second->closing) return;
    auto m = std::make_shared<TarvelleMesg>(r.request->values());
    m->setData(std::nullopt);
    m->setAct3(act3);
    send(*it->second, EasyTrans(std::move(m), std::move(body)));
}

// User and group lists.

void KernelPeer::listRequest(Client& c, const TarvelleMesg& m) {
    // A zero tran means the asker expects no reply, so no relay is created.
    if (m.tran() == 0) return;  // nobody to answer
    Relay r;
    r.kind = m.arg1() == kUserListWord ? RelayKind::UserList : RelayKind::GroupList;
    r.asker = c.id;
    r.request = std::make_shared<TarvelleMesg>(m.values());
    r.deadline = Clock::now() + mSettings.relayTimeout;
    // Tokens still held by live relays are skipped, so two pending relays never share one.
    std::uint32_t token = nextNonZero(mNextToken);
    while (mRelays.contains(token)) token = nextNonZero(mNextToken);
    auto [it, added] = mRelays.emplace(token, std::move(r));
    // Forwarded at once if a handler exists; otherwise handler stays 0 and forwardPendingLists
    // retries it later.
    forwardList(token, it->second);
}

void KernelPeer::forwardList(std::uint32_t token, Relay& r) {
    Client* owner = nullptr;
    const Subscription* sub = handlerOf(r.kind == RelayKind::UserList ? SubKind::UserList : SubKind::GroupList, &owner);
    if (!sub) return;  // waits for the daemon to register
    // A nonzero handler marks the relay as forwarded, and listReply accepts an answer only from
    // this client.
    r.handler = owner->id;
    auto m = makeMesg(sub->tran, Act1::kSystem, Act2::kSelect, Act3::kRequest);
    m->setArg1(r.request->arg1());
    // The token travels twice, in arg5 and in the body's tran. listReply reads arg5 first and
    // falls back to the body when arg5 is zero.
    m->setArg5(token);
    // The daemon's reply copies this body: without one the list would be lost.
    TarvelleSyst body;
    body.setCtrl(token);
    body.setTran(token);
    body.setData(Data{});
    send(*owner, EasyTrans(std::move(m), body.serialize()));
}

// Retries list relays that found no handler when they were made. Log reads are excluded because
// logRequest never stores one without a handler.
void KernelPeer::forwardPendingLists() {
    for (auto& [token, r] : mRelays)
        if (r.kind != RelayKind::LogRead && r.handler == 0) forwardList(token, r);
}

void KernelPeer::listReply(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    std::uint32_t token = m.arg5();
    // Example: with arg5 = 0 and a system body whose tran is 7, the relay looked up is token 7.
    if (auto st = std::dynamic_pointer_cast<SystTrans>(t); !token && st && st->record())
        token = st->record()->tran().value_or(0);
    auto it = mRelays.find(token);
    // Replies from any client other than the recorded handler, or aimed at a log-read relay, are
    // dropped so they cannot answer someone else's request.
    if (it == mRelays.end() || it->second.handler != c.id || it->second.kind == RelayKind::LogRead) {
        diag("KernelPeer::listReply", "%s: list reply for no relay (token %u); dropped", c.describe().c_str(), token);
        return;
    }
    // The asker receives the daemon's act3 and body unchanged; after that the relay is finished.
    answerAsker(it->second, m.act3(), t->serializeBody());
    mRelays.erase(it);
}

// Log reads.

void KernelPeer::logRequest(Client& c, const TarvelleMesg& m) {
    if (m.tran() == 0) return;
    Relay r;
    r.kind = RelayKind::LogRead;
    r.asker = c.id;
    r.request = std::make_shared<TarvelleMesg>(m.values());
    r.deadline = Clock::now() + mSettings.relayTimeout;
    Client* owner = nullptr;
    const Subscription* sub = handlerOf(SubKind::LogRead, &owner);
    // With no log handler the asker is told end of log immediately, and no relay or token is kept.
    if (!sub) {
        answerAsker(r, Act3::kEndOfLog, std::nullopt);
        return;
    }
    std::uint32_t token = nextNonZero(mNextToken);
    while (mRelays.contains(token)) token = nextNonZero(mNextToken);
    r.handler = owner->id;
    // The forwarded request is the asker's own message with its tran switched to the handler's
    // subscription tran.
    auto fwd = std::make_shared<TarvelleMesg>(m.values());
    fwd->setData(std::nullopt);
    fwd->setTran(sub->tran);
    fwd->setAct3(Act3::kRequest);
    TarvelleLogr body;
    body.setCtrl(token);
    body.setTran(token);
    // The relay is stored before sending, so a reply that arrives on the next read finds it.
    mRelays.emplace(token, std::move(r));
    send(*owner, EasyTrans(std::move(fwd), body.serialize()));
}

void KernelPeer::logReply(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    const std::optional<std::uint32_t> token = logToken(t);
    auto it = token ? mRelays.find(*token) : mRelays.end();
    if (it == mRelays.end() || it->second.handler != c.id || it->second.kind != RelayKind::LogRead) {
        diag("KernelPeer::logReply", "%s: log reply for no relay; dropped", c.describe().c_str());
        return;
    }
    // End of log closes the relay. Any other act3 is passed on as a chunk, and the relay stays
    // open for more.
    if (m.act3() == Act3::kEndOfLog) {
        answerAsker(it->second, Act3::kEndOfLog, t->serializeBody());
        mRelays.erase(it);
        return;
    }
    answerAsker(it->second, Act3::kRequest, t->serializeBody());
    // Each chunk pushes the deadline forward, so a long read expires only after relayTimeout with
    // no chunk.
    it->second.deadline = Clock::now() + mSettings.relayTimeout;  // still reading
}

// Relays this client asked for are dropped without a reply. Relays it was handling are answered
// with end of log or no list, so their askers are not left waiting.
void KernelPeer::relayClientGone(std::uint64_t client) {
    for (auto it = mRelays.begin(); it != mRelays.end();) {
        if (it->second.asker == client) {
            it = mRelays.erase(it);
        } else if (it->second.handler == client) {
            answerAsker(it->second, it->second.kind == RelayKind::LogRead ? Act3::kEndOfLog : Act3::kNoList,
                        std::nullopt);
            it = mRelays.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [id, q] : mQuestions)
        if (q.handler == client && q.state == "asked") q.state = "unanswered";
}

void KernelPeer::expireRelays(Clock::time_point now) {
    for (auto it = mRelays.begin(); it != mRelays.end();) {
        // A deadline equal to now counts as expired.
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        answerAsker(it->second, it->second.kind == RelayKind::LogRead ? Act3::kEndOfLog : Act3::kNoList,
                    std::nullopt);
        it = mRelays.erase(it);
    }
}

// Earliest deadline among pending relays, or nothing when there are none.
std::optional<KernelPeer::Clock::time_point> KernelPeer::nextRelayDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [token, r] : mRelays)
        if (!next || r.deadline < *next) next = r.deadline;
    return next;
}

// Process-path questions.

bool KernelPeer::processAnswer(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    // Only kSuccess and act3 2 are taken as path answers; other act3 values return false, so the
    // message is not consumed here.
    if (m.act3() != Act3::kSuccess && m.act3() != 2) return false;
    auto it = mQuestions.find(m.arg1());
    // arg1 carries the question id from askPathAnswer. An answer from a client other than the
    // asked handler is not consumed.
    if (it == mQuestions.end() || it->second.handler != c.id) return false;
    // Once decided, further answers are consumed but leave the state unchanged.
    if (it->second.state != "asked") return true;  // a repeated answer
    auto pt = std::dynamic_pointer_cast<ProcTrans>(t);
    const auto* path = pt && pt->record() ? pt->record()->stringForKey("path") : nullptr;
    // A success that carries no path string is recorded as not-found.
    if (m.act3() == Act3::kSuccess && path) {
        it->second.state = "found";
        it->second.path = *path;
    } else {
        it->second.state = "not-found";
    }
    return true;
}

nlohmann::json KernelPeer::askPathAnswer(const nlohmann::json& r) {
    const ControlArgs args(r, "ask-path", {"id", "pid", "uid"});
    // With an id this only reports a stored question; without one it asks a new question.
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
    const Subscription* sub = handlerOf(SubKind::ProcLookup, &owner);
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
    send(*owner, EasyTrans(std::move(m), body.serialize()));
    // The order queue caps the table: with kQuestionsKept at 4096, storing the 4097th question
    // erases the oldest one.
    mQuestions[id] = std::move(q);
    mQuestionOrder.push_back(id);
    while (mQuestionOrder.size() > kQuestionsKept) {
        mQuestions.erase(mQuestionOrder.front());
        mQuestionOrder.pop_front();
    }
    return {{"ok", true}, {"id", id}};
}

// DNS feed.

void KernelPeer::askDns(const TarvelleRule& rule) {
    const List* conns = rule.connection();
    if (!conns) return;
    Client* owner = nullptr;
    const Subscription* sub = handlerOf(SubKind::DnsLookup, &owner);
    for (const ListItem& item : *conns) {
        const auto* ref = std::get_if<CodableRef>(&item);
        auto c = ref ? std::dynamic_pointer_cast<TarvelleConn>(*ref) : nullptr;
        auto a = c ? c->addr() : nullptr;
        if (!a || !a->addr() || a->addr()->empty()) continue;
        const std::string key = dnsKey(*a->addr());
        // Each address is recorded as a key with an empty address set even when no resolver
        // exists, so dnsSelect and dnsAnswer list it as known but unresolved.
        mDns.try_emplace(key);  // known, not yet resolved
        if (!sub) continue;
        auto m = makeMesg(sub->tran, Act1::kDns, Act2::kInsert, Act3::kRequest);
        DNSCacheEntry entry(key);
        send(*owner, EasyTrans(std::move(m), entry.serialize()));
    }
}

void KernelPeer::dnsEntry(Client& c, const TransRef& t) {
    // Only the resolver the peer asks may say what a name's addresses are.
    Client* owner = nullptr;
    // Only the client that currently holds the DNS handler may set addresses; any other client is
    // refused.
    if (!handlerOf(SubKind::DnsLookup, &owner) || owner != &c) {
        refuse(c, *t->mesg(), "resolved DNS entry from a connection that does not hold the DNS handler");
        return;
    }
    auto entry = std::dynamic_pointer_cast<DNSCacheEntry>(t->body());
    if (!entry || !entry->name() || entry->name()->empty()) return;
    // A new entry replaces the name's earlier addresses rather than merging with them, and creates
    // the key if the name was unknown.
    auto& addrs = mDns[dnsKey(*entry->name())];
    addrs.clear();
    addrs.insert(entry->addrs().begin(), entry->addrs().end());
}

void KernelPeer::dnsSelect(Client& c, const TarvelleMesg& m) {
    if (m.tran() == 0) return;
    // One success message per known name, including names with no addresses yet.
    for (const auto& [name, addrs] : mDns) {
        auto out = makeMesg(m.tran(), Act1::kDns, Act2::kSelect, Act3::kSuccess);
        DNSCacheEntry entry(name);
        for (std::uint32_t a : addrs) entry.addAddr(a);
        send(c, EasyTrans(std::move(out), entry.serialize()));
    }
}

nlohmann::json KernelPeer::dnsAnswer() const {
    nlohmann::json names = nlohmann::json::object();
    for (const auto& [name, addrs] : mDns) {
        nlohmann::json list = nlohmann::json::array();
        for (std::uint32_t a : addrs)
            list.push_back(formatText("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF));
        names[name] = std::move(list);
    }
    return {{"ok", true}, {"dns", std::move(names)}};
}

nlohmann::json KernelPeer::relaysAnswer() const {
    nlohmann::json relays = nlohmann::json::array();
    for (const auto& [token, r] : mRelays)
        relays.push_back({{"token", token}, {"kind", relayName(static_cast<int>(r.kind))}, {"asker", r.asker},
                          {"asker_tran", r.request->tran()}, {"handler", r.handler}, {"forwarded", r.handler != 0}});
    return {{"ok", true}, {"relays", std::move(relays)}};
}

}  // namespace tarvelle::kpeer
