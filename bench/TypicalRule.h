// The rule the benchmarks treat as typical.
#pragma once

#include "records/TarvelleRule.h"

namespace tarvelle::bench {

// A typical rule: two connections, one application with two paths, one user
// and one extra action.
inline std::shared_ptr<TarvelleRule> typicalRule() {
    // The first connection is remote, outgoing TCP to an address range on port 443; the second
    // differs only in being UDP, naming a host instead of addresses, and using port 53.
    auto c1 = std::make_shared<TarvelleConn>();
    c1->setEnabled(RuleFlag::kOn);
    c1->setEndpoint(ConnEndpoint::kRemote);
    c1->setDirection(ConnDirection::kOutgoing);
    c1->setProtocol(ConnProtocol::kTcp);
    c1->addr()->setStringValue("10.0.0.1-10.0.0.255");
    c1->port()->setStringValue("443");
    auto c2 = std::make_shared<TarvelleConn>();
    c2->setEnabled(RuleFlag::kOn);
    c2->setEndpoint(ConnEndpoint::kRemote);
    c2->setDirection(ConnDirection::kOutgoing);
    c2->setProtocol(ConnProtocol::kUdp);
    c2->addr()->setStringValue("updates.example.org");
    c2->port()->setStringValue("53");

    // Only the connections are passed to build; the application, user and extra action are
    // attached afterwards through setters on the built rule.
    auto rule = TarvelleRule::build({.log = RuleFlag::kOn,
                                     .term = RuleTerm::kSystem,
                                     .type = RuleType::kFilter,
                                     .call = RuleCall::kInfo,
                                     .action = RuleAction::kAllow,
                                     .position = RulePosition::kEnd,
                                     .connection = List{ListItem{CodableRef(c1)}, ListItem{CodableRef(c2)}}});
    auto appl = std::make_shared<TarvelleAppl>();
    appl->setEnabled(RuleFlag::kOn);
    // One application record holds both paths as a two-item list, rather than two application
    // records.
    appl->setAppls(List{ListItem{std::string("/usr/bin/firefox")}, ListItem{std::string("/usr/lib/firefox/firefox")}});
    rule->setApplication(List{ListItem{CodableRef(appl)}});
    auto user = std::make_shared<TarvelleUser>();
    user->setEnabled(RuleFlag::kOn);
    user->setUid(1000);
    // The user is a single record with uid 1000.
    rule->setUser(List{ListItem{CodableRef(user)}});
    auto action = std::make_shared<TarvelleRuleAction>();
    action->setEnabled(RuleFlag::kOn);
    action->setAction(TarvelleRuleAction::kTypeAlert);
    action->setData("Firefox went out");
    rule->setRaction(List{ListItem{CodableRef(action)}});
    // Called last, once every part of the rule is in place, just before the rule is handed back.
    rule->ensureIdentity();
    return rule;
}

}  // namespace tarvelle::bench
