// The agent's two handler rules: the connection-information rule (its events
// play the sound), put at the end of the list, and the authorisation rule
// (Ask rules' held connections), put in front. Inserted at each start.
#pragma once

#include "records/TarvelleRule.h"

namespace tarvelle {

inline RuleRef connectionInfoHandlerRule() {
    auto rule = TarvelleRule::handlerRule(RuleCall::kInfo, RulePosition::kEnd);
    rule->setRestrict(EventKind::kListen | EventKind::kConnect);
    rule->setMesgSize(2);
    return rule;
}

inline RuleRef authorisationHandlerRule() {
    return TarvelleRule::handlerRule(RuleCall::kAuth, RulePosition::kFront);
}

}  // namespace tarvelle
