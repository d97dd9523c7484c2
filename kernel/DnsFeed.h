// The DNS feed: host names of rules go to the daemon's resolver, and the
// addresses it answers are what matching compares a host-name rule with.
// Owns the name -> addresses table.
#pragma once

#include "RuleMatcher.h"
#include "Subscriptions.h"
#include <nlohmann/json.hpp>

namespace tarvelle::kpeer {

class DnsFeed {
public:
    DnsFeed(Sessions& sessions, Subscriptions& subs) : mSessions(sessions), mSubs(subs) {}

    // The rule's host names become known and, with a resolver registered, asked.
    void ask(const TarvelleRule& rule);

    // Routes: a resolved entry (only from the resolver), and the table's listing.
    bool entry(Client& c, const TransRef& t);
    bool select(Client& c, const TransRef& t);

    const DnsAddresses& addresses() const { return mDns; }
    nlohmann::json dnsAnswer(const nlohmann::json& request) const;

private:
    Sessions& mSessions;
    Subscriptions& mSubs;
    DnsAddresses mDns;
};

}  // namespace tarvelle::kpeer
