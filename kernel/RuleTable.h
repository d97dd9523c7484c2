// The peer's one ordered rule list (positions 1..N) with its rule ids.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "records/TarvelleRule.h"

namespace tarvelle::kpeer {

// Position words with a meaning of their own.
inline constexpr std::uint32_t kPositionFront = 0x10000000;
inline constexpr std::uint32_t kPositionEnd = 0x20000000;

inline constexpr std::uint32_t kTermUser = 1;    // permanent user rules
inline constexpr std::uint32_t kTermSystem = 2;  // rules of the system's own components

struct RuleEntry {
    RuleRef rule;
    std::uint64_t owner = 0;  // connection that inserted it
    std::uint32_t ownerTran = 0;  // the insert's transaction id: handler rules' events go there
    std::uint64_t seq = 0;        // insert order: the latest handler of a kind wins
};

class RuleTable {
public:
    // Places the rule at `where` (front, end, 1..N+1, anything else: end), keeps
    // a free non-zero ruleid of the rule, else gives it a fresh one. Renumbers
    // and stores position and ruleid in the rule; answers the ruleid.
    std::uint32_t insert(RuleRef rule, std::uint32_t where, std::uint64_t owner, std::uint32_t ownerTran);
    // The rule's values are replaced by `values` (ruleid kept) and it moves to
    // the values' position. The stored rule, or null for an unknown ruleid.
    RuleRef update(std::uint32_t ruleId, RuleRef values);
    std::optional<RuleEntry> remove(std::uint32_t ruleId);

    const RuleEntry* find(std::uint32_t ruleId) const;
    const std::vector<RuleEntry>& entries() const { return mEntries; }
    std::size_t size() const { return mEntries.size(); }

private:
    std::size_t placeIndex(std::uint32_t where) const;
    std::size_t indexOf(std::uint32_t ruleId) const;
    void renumberFrom(std::size_t index);
    std::uint32_t takeRuleId(std::uint32_t wanted);

    std::vector<RuleEntry> mEntries;
    std::unordered_map<std::uint32_t, std::size_t> mUsed;  // ruleid -> its index
    std::uint32_t mNextId = 1;
    std::uint64_t mNextSeq = 1;
};

}  // namespace tarvelle::kpeer
