/*
 * Keeps the table of host names and their addresses that host-name rules are matched against.
 * ask() records every host name in a rule's connections and, when a client holds the DNS lookup
 * subscription, sends that client an insert request for each name. entry() takes resolved
 * addresses only from that same client and replaces the name's set. select() and dnsAnswer() list
 * the table, the first as one message per name, the second as JSON for a control request.
 */
#include "DnsFeed.h"

#include "ControlArgs.h"
#include "PeerInternal.h"
#include "base/Diagnostics.h"
#include "client/DNSCache.h"

namespace tarvelle::kpeer {

void DnsFeed::ask(const TarvelleRule& rule) {
    const List* conns = rule.connection();
    if (!conns) return;
    Client* owner = nullptr;
    const Subscription* sub = mSubs.handlerOf(SubKind::DnsLookup, &owner);
    for (const ListItem& item : *conns) {
        const auto* ref = std::get_if<CodableRef>(&item);
        auto c = ref ? std::dynamic_pointer_cast<TarvelleConn>(*ref) : nullptr;
        auto a = c ? c->addr() : nullptr;
        if (!a || !a->addr() || a->addr()->empty()) continue;
        const std::string key = dnsKey(*a->addr());
        // try_emplace leaves an already resolved name's addresses untouched; a new name gets an
        // empty set until the resolver answers.
        mDns.try_emplace(key);  // known, not yet resolved
        if (!sub) continue;
        auto m = makeMesg(sub->tran, Act1::kDns, Act2::kInsert, Act3::kRequest);
        DNSCacheEntry entry(key);
        mSessions.send(*owner, EasyTrans(std::move(m), entry.serialize()));
    }
}

bool DnsFeed::entry(Client& c, const TransRef& t) {
    // Only the resolver the peer asks may say what a name's addresses are.
    Client* owner = nullptr;
    // The holder is looked up on each call, so a client that never held the DNS handler, or no
    // longer holds it, is refused.
    if (!mSubs.handlerOf(SubKind::DnsLookup, &owner) || owner != &c) {
        mSessions.refuse(c, *t->mesg(), "resolved DNS entry from a connection that does not hold the DNS handler");
        return true;
    }
    auto entry = std::dynamic_pointer_cast<DNSCacheEntry>(t->body());
    if (!entry || !entry->name() || entry->name()->empty()) return true;
    auto& addrs = mDns[dnsKey(*entry->name())];
    // The answer replaces the set: an address the resolver no longer gives stops matching.
    addrs.clear();
    addrs.insert(entry->addrs().begin(), entry->addrs().end());
    return true;
}

bool DnsFeed::select(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    // Replies carry the request's transaction, so a request with transaction 0 gets no listing.
    if (m.tran() == 0) return true;
    for (const auto& [name, addrs] : mDns) {
        auto out = makeMesg(m.tran(), Act1::kDns, Act2::kSelect, Act3::kSuccess);
        DNSCacheEntry entry(name);
        for (std::uint32_t a : addrs) entry.addAddr(a);
        mSessions.send(c, EasyTrans(std::move(out), entry.serialize()));
    }
    return true;
}

nlohmann::json DnsFeed::dnsAnswer(const nlohmann::json& request) const {
    // The object is built only for its checks: a request with any key besides "cmd" throws
    // ControlError before the table is read.
    ControlArgs(request, "dns", {});
    nlohmann::json names = nlohmann::json::object();
    for (const auto& [name, addrs] : mDns) {
        nlohmann::json list = nlohmann::json::array();
        for (std::uint32_t a : addrs)
            list.push_back(formatText("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF));
        names[name] = std::move(list);
    }
    return {{"ok", true}, {"dns", std::move(names)}};
}

}  // namespace tarvelle::kpeer
