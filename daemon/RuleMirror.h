#pragma once

#include <cstdint>
#include <vector>

#include "records/TarvelleRule.h"

namespace tarvelle {

// The mirror of the kernel's rule list keeps the kernel's order: the rule at
// position p belongs at index p - 1. Callers hold the rule-list lock.

// Removes every rule equal to the given one, then inserts it at its position
// (appended when the position is 0 or past the end).
void placeRule(std::vector<RuleRef>& rules, const RuleRef& rule);
// Removes every rule with this rule id; answers how many went.
std::size_t removeRulesWithId(std::vector<RuleRef>& rules, std::uint32_t ruleId);
// Whether a rule equal to this one is held.
bool holdsEqualRule(const std::vector<RuleRef>& rules, const TarvelleRule& rule);

// Rules that last until the next reboot (category 16) or until an application
// quits (category 8, naming a process id) carry the boot stamp of the boot they
// were made in. They survive only when that stamp is within 60 s of the
// current one; with the current boot time unknown (0) none survives.
bool survivesReboot(const TarvelleRule& rule, std::uint32_t currentBootStamp);

// Term 2 rules belong to the connection of the component that inserted them
// (handler rules, the daemon's fixed rule): their owners insert them afresh at
// every start, so they are neither saved nor merged back, or each restart
// would add one more copy.
inline constexpr std::uint32_t kOwnedTerm = 2;
bool belongsToItsConnection(const TarvelleRule& rule);

}  // namespace tarvelle
