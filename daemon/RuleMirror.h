#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "records/TarvelleRule.h"

namespace tarvelle {

// The mirror of the kernel's rule list keeps the kernel's order: the rule at
// position p belongs at index p - 1. Positions count every rule of the
// peer's list, so the mirror holds them all (the system's own ones too) and
// only the saving leaves some out. Callers hold the rule-list lock.

// Removes every rule equal to the given one, then inserts it at its position
// (appended when the position is 0 or past the end).
void placeRule(std::vector<RuleRef>& rules, const RuleRef& rule);
// Removes every rule with this rule id; answers how many went.
std::size_t removeRulesWithId(std::vector<RuleRef>& rules, std::uint32_t ruleId);
// Whether a rule equal to this one is held.
bool holdsEqualRule(const std::vector<RuleRef>& rules, const TarvelleRule& rule);

// The mirror with an index from identity (created, uniqueid) to how many held
// rules carry it: a look-up or a report of a rule not held costs no walk of the
// list, so merging or listing thousands of rules stays linear. Same results as
// the functions above.
class RuleMirror {
public:
    const std::vector<RuleRef>& rules() const { return mRules; }
    // The list itself, for a caller that changes it directly: the index is
    // rebuilt before its next use.
    std::vector<RuleRef>& editableRules() {
        mStale = true;
        return mRules;
    }
    std::size_t size() const { return mRules.size(); }

    // placeRule; a held copy is looked for first where the report puts it.
    void place(const RuleRef& rule);
    // removeRulesWithId
    std::size_t removeWithId(std::uint32_t ruleId);
    // holdsEqualRule
    bool holdsEqual(const TarvelleRule& rule);
    void append(const RuleRef& rule);
    void clear();

private:
    // (created << 32) | uniqueid; 0 for a rule without identity (never equal
    // to another).
    static std::uint64_t identity(const TarvelleRule& rule);
    void reindex();
    void forget(std::uint64_t key);
    // The index of the held rule with this key nearest to guess.
    std::size_t findNear(std::uint64_t key, std::size_t guess) const;

    std::vector<RuleRef> mRules;
    std::vector<std::uint64_t> mKeys;  // mKeys[i] is identity(*mRules[i])
    std::unordered_map<std::uint64_t, std::uint32_t> mHeld;
    bool mStale = false;
};

// Rules that last until the next reboot (category 16) or until an application
// quits (category 8, naming a process id) carry the boot stamp of the boot they
// were made in. They survive only when that stamp is within 60 s of the
// current one; with the current boot time unknown (0) none survives.
bool survivesReboot(const TarvelleRule& rule, std::uint32_t currentBootStamp);

// System-term rules belong to the connection of the component that inserted them
// (handler rules, the daemon's fixed rule): their owners insert them afresh at
// every start, so they are neither saved nor merged back, or each restart
// would add one more copy.
inline constexpr std::uint32_t kOwnedTerm = RuleTerm::kSystem;
bool belongsToItsConnection(const TarvelleRule& rule);

}  // namespace tarvelle
