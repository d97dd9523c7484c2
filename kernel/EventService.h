// Socket events: matching against the rule list, the handler rules' notices
// (connection information, log events, rule actions), and the decision,
// which holds the event for the authorisation handler when a rule asks.
// Owns the event id counter and the users' groups; the rest it reads from
// the other services.
#pragma once

#include "DnsFeed.h"
#include "GroupCache.h"
#include "HeldConnections.h"
#include "RuleService.h"
#include "SocketEvent.h"

namespace tarvelle::kpeer {

class Listings;

class EventService : public SocketEventSink {
public:
    EventService(Sessions& sessions, Subscriptions& subs, const RuleService& rules, const DnsFeed& dns,
                 HeldConnections& held, Listings& listings, const PeerSettings& settings)
        : mSessions(sessions), mSubs(subs), mRules(rules), mDns(dns), mHeld(held), mListings(listings),
          mSettings(settings) {}

    Decision socketEvent(SocketEvent event) override;

private:
    void noteMatch(TarvelleRule& rule) const;
    void sendToHandlerRule(const RuleEntry& e, MesgRef m, const Data& body);
    void connectionInfo(const SocketEvent& e, std::uint32_t eventId, const Data& body);
    void logEvent(const RuleEntry& rule, const SocketEvent& e, const Data& body);
    void ruleAction(const RuleEntry& rule, const SocketEvent& e, const Data& body);
    const RuleEntry* authorisationHandler();

    Sessions& mSessions;
    Subscriptions& mSubs;
    const RuleService& mRules;
    const DnsFeed& mDns;
    HeldConnections& mHeld;
    Listings& mListings;
    const PeerSettings& mSettings;
    std::uint32_t mNextEventId = 1;
    GroupCache mGroups;
};

}  // namespace tarvelle::kpeer
