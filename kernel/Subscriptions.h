// Handler registrations ("subscriptions") of the clients: who hears hang-ups,
// rule changes and actions, process changes, statistics and packets, and
// which connection serves the daemon's lists, log reads, process and DNS
// lookups. Owns every registration; a client's go with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "Sessions.h"
#include <nlohmann/json.hpp>

namespace tarvelle::kpeer {

// What a registration subscribes to.
enum class SubKind { Hangup, UserList, GroupList, ProcLookup, ProcChange, LogRead, DnsLookup, Statistics, Packets,
                     RuleChange, RuleAction };
const char* subKindName(SubKind kind);

struct Subscription {
    SubKind kind;
    std::uint32_t tran;
    std::uint32_t list = 0;  // rule handlers: 0 = any
    std::uint32_t term = 0;
};

class Subscriptions {
public:
    explicit Subscriptions(Sessions& sessions) : mSessions(sessions) {}

    // Told after every new registration (and its reply).
    void onSubscribed(std::function<void(SubKind)> handler) { mOnSubscribed = std::move(handler); }

    // Routes: an insert without body registers the kind its act1 and word
    // name, a delete removes the client's registrations of its act1.
    bool systemHandler(Client& c, const TransRef& t);
    bool processHandler(Client& c, const TransRef& t);
    bool ruleHandler(Client& c, const TransRef& t);
    bool dnsHandler(Client& c, const TransRef& t);
    bool logHandler(Client& c, const TransRef& t);
    bool statisticsHandler(Client& c, const TransRef& t);
    bool remove(Client& c, const TransRef& t);
    // system select of the hang-up word: every hang-up handler hears it.
    bool hangup(Client& c, const TransRef& t);
    // system select of the notice word (root only): every rule-action handler
    // hears the text as a rule-action notice with an alert; the reply's arg1
    // counts them.
    bool notice(Client& c, const TransRef& t);

    // The newest registration of the kind, with its connection; null when none.
    const Subscription* handlerOf(SubKind kind, Client** owner);
    // Every open client's registrations of the kind, in connection order.
    void forEach(SubKind kind, const std::function<void(Client&, const Subscription&)>& fn);
    // A message (act3 success, under each registration's tran) with body to every handler of the kind.
    void toEvery(SubKind kind, std::uint32_t act1, std::uint32_t act2, const Data& body);

    const std::vector<Subscription>* of(std::uint64_t client) const;
    void clientGone(std::uint64_t client) { mSubs.erase(client); }
    // Test control: every client with its registrations.
    nlohmann::json clientsAnswer(const nlohmann::json& request) const;

private:
    bool subscribe(Client& c, const TransRef& t, SubKind kind, bool daemonRole);

    Sessions& mSessions;
    std::function<void(SubKind)> mOnSubscribed;
    std::map<std::uint64_t, std::vector<Subscription>> mSubs;  // by client, in registration order
};

}  // namespace tarvelle::kpeer
