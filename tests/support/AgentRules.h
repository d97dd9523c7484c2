// The handler rules the menu-bar agent puts in the peer's one rule list at
// each start, inserted from a client as the agent inserts them: its
// connection-information rule at the end, its authorisation rule in front.
// Positions count them like every other rule.
#pragma once

#include <memory>

#include "client/Tarvelle.h"
#include "menubar/HandlerRules.h"

namespace tarvelle::test {

// With a callback, so their events would come to this client.
inline void insertAgentHandlerRules(Tarvelle& client) {
    static const auto sink = std::make_shared<int>(0);
    const Transaction::Selector ignore = [](void*, const TransRef&, const Transaction::Context&) {};
    for (const RuleRef& r : {connectionInfoHandlerRule(), authorisationHandlerRule()})
        TarvelleRule::insertRule(r, false, sink, ignore, nullptr, &client);
}

}  // namespace tarvelle::test
