// Socket events: matching against the rule list, the handler rules' notices
// (connection information, log events, rule actions), and the decision,
// which holds the event for the authorisation handler when a rule asks.
// An Ask rule asks only while an agent (an authorisation handler on an open
// connection) is there; otherwise it is passed over and the rules below it
// decide. A held connection whose agent goes is decided again that way.
// Owns the event id counter, whether Ask rules are being passed over and the
// users' groups; the rest it reads from the other services.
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

    // What a client's agent was asked is decided again once it is gone.
    void clientGone(std::uint64_t client);
    // The same for what a removed authorisation handler was asked.
    void ruleRemoved(const RuleEntry& entry);
    // A stored authorisation handler ends a spell of passed-over Ask rules.
    void ruleStored(const TarvelleRule& rule);

private:
    struct Verdict {
        std::uint32_t verdict = 0;  // 0: ask the handler
        std::uint32_t ruleId = 0;
        const RuleEntry* handler = nullptr;
    };
    // The rules' verdict on an event, asking the current agent if one is there.
    Verdict decide(SocketEvent& e, std::vector<const RuleEntry*>* matched);
    void decideAgain(const std::vector<std::uint32_t>& heldIds);
    void agentPresent(bool present);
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
    bool mPassingOver = false;  // logged once per spell
};

}  // namespace tarvelle::kpeer
