// The peer's one ordered rule list (positions 1..N) with its rule ids.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "CompiledRule.h"
#include "records/TarvelleRule.h"

namespace tarvelle::kpeer {

// Short names of the shared position and term words.
inline constexpr std::uint32_t kPositionFront = RulePosition::kFront;
inline constexpr std::uint32_t kPositionEnd = RulePosition::kEnd;
inline constexpr std::uint32_t kTermUser = RuleTerm::kUser;
inline constexpr std::uint32_t kTermSystem = RuleTerm::kSystem;

struct RuleEntry {
    RuleRef rule;
    std::uint64_t owner = 0;  // connection that inserted it
    std::uint32_t ownerTran = 0;  // the insert's transaction id: handler rules' events go there
    std::uint64_t seq = 0;        // insert order: the latest handler of a kind wins
    std::shared_ptr<const CompiledRule> compiled;  // the rule's flat form, made at insert and update
};

// The filter rules that cover one event, in list order: the ones that only
// count, then the first that decides (allow, deny or ask), if one does.
struct RuleMatch {
    std::vector<const RuleEntry*> matched;
    const RuleEntry* decider = nullptr;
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

    // Matches the event against the filter rules. Only the rules that name its
    // application, or no application, are visited. When the event has no
    // groups, loadGroups fills them before the first visited rule that asks
    // about groups. Entries stay valid until the table next changes.
    RuleMatch match(SocketEvent& event, const DnsAddresses& dns,
                    const std::function<void(SocketEvent&)>& loadGroups = {}) const;
    // Handler rules of one call (1 information, 2 authorisation, 4 log) that a
    // connection registered, in list order.
    const std::vector<const RuleEntry*>& handlers(std::uint32_t call) const;
    const std::vector<RuleEntry>& entries() const { return mEntries; }
    std::size_t size() const { return mEntries.size(); }

private:
    std::size_t placeIndex(std::uint32_t where) const;
    std::size_t indexOf(std::uint32_t ruleId) const;
    void renumberFrom(std::size_t index);
    std::uint32_t takeRuleId(std::uint32_t wanted);
    void compile(RuleEntry& entry);
    void buildIndex() const;

    std::vector<RuleEntry> mEntries;
    std::unordered_map<std::uint32_t, std::size_t> mUsed;  // ruleid -> its index
    std::uint32_t mNextId = 1;
    std::uint64_t mNextSeq = 1;

    PathIds mPathIds;
    // Built on the first match after a change, so a burst of changes costs one build.
    mutable bool mIndexStale = true;
    mutable std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> mByPath;  // path id -> filter indexes
    mutable std::vector<std::uint32_t> mAnyPath;  // filter rules naming no application
    mutable std::unordered_map<std::uint32_t, std::vector<const RuleEntry*>> mHandlers;  // by call
};

}  // namespace tarvelle::kpeer
