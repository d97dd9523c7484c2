/*
 * Keeps each client's handler registrations in a map keyed by client id, and answers the protocol
 * requests that add, remove and use them. The handlers route insert requests to subscribe. It
 * checks privilege for daemon-role kinds, appends a Subscription holding the request's tran,
 * replies success and then calls the onSubscribed hook. Senders such as hangup, notice and toEvery
 * walk the map through forEach, which skips ids that mSessions no longer reports open. Each
 * message they send reuses the registration's tran, so the client can tie it to its request.
 * Registrations stay until remove or clientGone erases them.
 */
#include "Subscriptions.h"

#include "ControlArgs.h"
#include "PeerInternal.h"
#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {
}  // namespace

// Returns fixed text for each enumerator, used in refusal messages and in the clients answer; a
// value outside the enumeration falls through the switch to "?".
const char* subKindName(SubKind kind) {
    switch (kind) {
        case SubKind::Hangup: return "hangup";
        case SubKind::UserList: return "user-list";
        case SubKind::GroupList: return "group-list";
        case SubKind::ProcLookup: return "process-lookup";
        case SubKind::ProcChange: return "process-change";
        case SubKind::LogRead: return "log-read";
        case SubKind::DnsLookup: return "dns-lookup";
        case SubKind::Statistics: return "statistics";
        case SubKind::Packets: return "packets";
        case SubKind::RuleChange: return "rule-change";
        case SubKind::RuleAction: return "rule-action";
    }
    return "?";
}

bool Subscriptions::systemHandler(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    // Hang-up is open to any client, while the user and group list kinds serve the daemon role and
    // need privilege; any other arg1 word is failed as a bad request, and true is returned either
    // way.
    if (m.arg1() == SystWord::kHangup) return subscribe(c, t, SubKind::Hangup, false);
    if (m.arg1() == SystWord::kUserList) return subscribe(c, t, SubKind::UserList, true);
    if (m.arg1() == SystWord::kGroupList) return subscribe(c, t, SubKind::GroupList, true);
    mSessions.fail(c, m, Error::kBadRequest, "system handler of unknown kind");
    return true;
}

bool Subscriptions::processHandler(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (m.arg1() == ProcWord::kLookup) return subscribe(c, t, SubKind::ProcLookup, true);
    if (m.arg1() == ProcWord::kChange) return subscribe(c, t, SubKind::ProcChange, true);
    mSessions.fail(c, m, Error::kBadRequest, "process handler of unknown kind");
    return true;
}

bool Subscriptions::ruleHandler(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    // Rule handlers are told apart by arg3, not arg1, because subscribe reads arg1 and arg2 of
    // these requests as the list and term filter.
    if (m.arg3() == HandlerType::kRuleChange) return subscribe(c, t, SubKind::RuleChange, false);
    if (m.arg3() == HandlerType::kRuleAction) return subscribe(c, t, SubKind::RuleAction, false);
    mSessions.fail(c, m, Error::kBadRequest, "rule handler of unknown type");
    return true;
}

bool Subscriptions::dnsHandler(Client& c, const TransRef& t) { return subscribe(c, t, SubKind::DnsLookup, true); }

bool Subscriptions::logHandler(Client& c, const TransRef& t) { return subscribe(c, t, SubKind::LogRead, true); }

bool Subscriptions::statisticsHandler(Client& c, const TransRef& t) {
    // Only act1 statistics selects Statistics; every other act1 routed here registers for Packets.
    return subscribe(c, t, t->mesg()->act1() == Act1::kStatistics ? SubKind::Statistics : SubKind::Packets, false);
}

bool Subscriptions::subscribe(Client& c, const TransRef& t, SubKind kind, bool daemonRole) {
    const TarvelleMesg& m = *t->mesg();
    // Daemon-role kinds need a privileged client, and the refusal text names the kind, for example
    // "dns-lookup handler needs uid 0".
    if (daemonRole && !mSessions.privileged(c)) {
        mSessions.refuse(c, m, formatText("%s handler needs uid 0", subKindName(kind)).c_str());
        return true;
    }
    // tran is the request's own transaction number, and every message later sent to this
    // registration carries it.
    Subscription sub{kind, m.tran()};
    if (kind == SubKind::RuleChange || kind == SubKind::RuleAction) {
        sub.list = m.arg1();
        sub.term = m.arg2();
    }
    // A repeated registration is appended again rather than merged, so forEach then calls the
    // client once per copy.
    mSubs[c.id].push_back(sub);
    mSessions.reply(c, m, Act3::kSuccess);
    // The hook runs after the reply has been queued, so whatever it sends reaches the client
    // behind the success answer.
    if (mOnSubscribed) mOnSubscribed(kind);
    return true;
}

bool Subscriptions::remove(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    auto ofMessage = [&m](const Subscription& s) {
        // An arg1 of zero removes every kind under the act1, while a nonzero word removes only its
        // own kind; for example act1 system with arg1 0 drops Hangup, UserList and GroupList
        // together. Any act1 outside these cases matches nothing.
        switch (m.act1()) {
            case Act1::kSystem:
                return (s.kind == SubKind::Hangup && (m.arg1() == 0 || m.arg1() == SystWord::kHangup)) ||
                       (s.kind == SubKind::UserList && (m.arg1() == 0 || m.arg1() == SystWord::kUserList)) ||
                       (s.kind == SubKind::GroupList && (m.arg1() == 0 || m.arg1() == SystWord::kGroupList));
            case Act1::kProcess:
                return (s.kind == SubKind::ProcLookup && (m.arg1() == 0 || m.arg1() == ProcWord::kLookup)) ||
                       (s.kind == SubKind::ProcChange && (m.arg1() == 0 || m.arg1() == ProcWord::kChange));
            case Act1::kDns: return s.kind == SubKind::DnsLookup;
            case Act1::kLog: return s.kind == SubKind::LogRead;
            case Act1::kStatistics: return s.kind == SubKind::Statistics;
            case Act1::kPacket: return s.kind == SubKind::Packets;
        }
        return false;
    };
    if (auto it = mSubs.find(c.id); it != mSubs.end()) {
        std::erase_if(it->second, ofMessage);
        // The client's entry is dropped once it is empty, so of() answers null for that client
        // again.
        if (it->second.empty()) mSubs.erase(it);
    }
    // Success is replied even when nothing matched or the client had no registrations.
    mSessions.reply(c, m, Act3::kSuccess);
    return true;
}

bool Subscriptions::hangup(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (!mSessions.memberOrPrivileged(c)) {
        mSessions.refuse(c, m, "hang-up");
        return true;
    }
    // The requester is answered before the broadcast, and it hears the hang-up too when it holds a
    // Hangup registration itself.
    mSessions.reply(c, m, Act3::kSuccess);
    forEach(SubKind::Hangup, [this](Client& other, const Subscription& s) {
        auto mesg = makeMesg(s.tran, Act1::kSystem, Act2::kSelect, Act3::kSuccess);
        mesg->setArg1(SystWord::kHangup);
        mSessions.send(other, Transaction(mesg));
    });
    return true;
}

bool Subscriptions::notice(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (!mSessions.privileged(c)) {
        mSessions.refuse(c, m, "notice");
        return true;
    }
    // The agents expand an alert text against the connection's socket record;
    // this one names no connection, and the text no placeholder.
    const Data body = sockRecord(SocketEvent{}, 0);
    std::uint32_t told = 0;
    forEach(SubKind::RuleAction, [&](Client& other, const Subscription& s) {
        auto mesg = makeMesg(s.tran, Act1::kRule, Act2::kInsert, Act3::kSuccess);
        mesg->setArg3(HandlerType::kRuleAction);
        mesg->setArg4(kRuleActionAlert);
        // The request's text, when it has any, becomes the data of each notice; without it the
        // notices carry only the socket record.
        if (m.data()) mesg->setData(*m.data());
        mSessions.send(other, EasyTrans(std::move(mesg), body));
        ++told;
    });
    // told counts registrations, not clients, so a client registered twice counts twice.
    mSessions.reply(c, m, Act3::kSuccess, told);
    return true;
}

const Subscription* Subscriptions::handlerOf(SubKind kind, Client** owner) {
    const Subscription* found = nullptr;
    // std::map walks ids in ascending order, so the result is the last matching registration of
    // the highest open id; closed clients are skipped but keep their entries.
    for (auto& [id, subs] : mSubs) {
        Client* c = mSessions.open(id);
        if (!c) continue;
        for (const Subscription& s : subs) {
            if (s.kind != kind) continue;
            found = &s;  // later connections and later registrations win
            if (owner) *owner = c;
        }
    }
    return found;
}

void Subscriptions::forEach(SubKind kind, const std::function<void(Client&, const Subscription&)>& fn) {
    // Clients whose id mSessions.open does not resolve are skipped, and their registrations stay
    // in mSubs until clientGone.
    for (auto& [id, subs] : mSubs) {
        Client* c = mSessions.open(id);
        if (!c) continue;
        for (const Subscription& s : subs)
            if (s.kind == kind) fn(*c, s);
    }
}

void Subscriptions::toEvery(SubKind kind, std::uint32_t act1, std::uint32_t act2, const Data& body) {
    forEach(kind, [&](Client& c, const Subscription& s) {
        // Each handler gets a fresh message under its own tran, carrying the same body.
        mSessions.send(c, EasyTrans(makeMesg(s.tran, act1, act2, Act3::kSuccess), body));
    });
}

const std::vector<Subscription>* Subscriptions::of(std::uint64_t client) const {
    auto it = mSubs.find(client);
    return it == mSubs.end() ? nullptr : &it->second;
}

nlohmann::json Subscriptions::clientsAnswer(const nlohmann::json& request) const {
    using nlohmann::json;
    // Constructed only to check the request against an empty key list; the object is discarded at
    // once, so its effect lies in its constructor.
    ControlArgs(request, "clients", {});
    json clients = json::array();
    // Every client of the sessions is listed, with an empty subscriptions array when it has none;
    // list and term appear only for the two rule kinds.
    for (const auto& [id, c] : mSessions.clients()) {
        json subs = json::array();
        if (const std::vector<Subscription>* own = of(id)) {
            for (const Subscription& s : *own) {
                json one = {{"kind", subKindName(s.kind)}, {"tran", s.tran}};
                if (s.kind == SubKind::RuleChange || s.kind == SubKind::RuleAction) {
                    one["list"] = s.list;
                    one["term"] = s.term;
                }
                subs.push_back(std::move(one));
            }
        }
        clients.push_back({{"id", id},
                           {"name", c->name},
                           {"uid", c->cred.uid},
                           {"gid", c->cred.gid},
                           {"pid", c->cred.pid},
                           {"queued", c->pending()},
                           {"subscriptions", std::move(subs)}});
    }
    return {{"ok", true}, {"clients", std::move(clients)}};
}

}  // namespace tarvelle::kpeer
