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
    std::uint32_t compiled = 0;   // the rule's slot in the table's compiled forms
};

// The filter rules that cover one event, in list order: the ones that only
// count, then the first that decides (allow, deny or ask), if one does.
struct RuleMatch {
    std::vector<const RuleEntry*> matched;
    const RuleEntry* decider = nullptr;
    bool askPassedOver = false;  // an Ask rule covered it but had nobody to ask
};

class RuleTable {
public:
    // Places the rule at `where` (front, end, 1..N+1, anything else: end), keeps
    // a free non-zero ruleid of the rule, else gives it a fresh one. Renumbers
    // and stores position and ruleid in the rule; answers the ruleid.
    std::uint32_t insert(RuleRef rule, std::uint32_t where, std::uint64_t owner, std::uint32_t ownerTran);
    // The rule's values are replaced by `values` (ruleid kept) and it moves to
    // the values' position, or stays where it is for kUnchanged. The stored
    // rule, or null for an unknown ruleid.
    RuleRef update(std::uint32_t ruleId, RuleRef values);
    std::optional<RuleEntry> remove(std::uint32_t ruleId);

    const RuleEntry* find(std::uint32_t ruleId) const;

    // Matches the event against the filter rules. Only the rules that name its
    // application, or no application, are visited; of those naming no
    // application, a rule whose every connection entry names a few ports (or
    // a few ports and fixed addresses) is visited only for an event on one of
    // them. When the event has no
    // groups, loadGroups fills them before the first visited rule that asks
    // about groups. Without askDecides an Ask rule only counts, like a rule
    // that decides nothing (nobody can be asked). Entries stay valid until
    // the table next changes.
    RuleMatch match(SocketEvent& event, const DnsAddresses& dns,
                    const std::function<void(SocketEvent&)>& loadGroups = {}, bool askDecides = true) const;
    // Handler rules of one call (1 information, 2 authorisation, 4 log) that a
    // connection registered, in list order.
    const std::vector<const RuleEntry*>& handlers(std::uint32_t call) const;
    const std::vector<RuleEntry>& entries() const { return mEntries; }
    std::size_t size() const { return mEntries.size(); }

private:
    std::size_t placeIndex(std::uint32_t where) const;
    std::size_t indexOf(std::uint32_t ruleId) const;
    void renumberFrom(std::size_t index, std::size_t end = SIZE_MAX);
    std::uint32_t takeRuleId(std::uint32_t wanted);
    void buildIndex() const;

    // A filter rule in the index: its list place and its compiled slot.
    struct Ref {
        std::uint32_t index;
        std::uint32_t slot;
    };
    using Refs = std::vector<Ref>;

    std::vector<RuleEntry> mEntries;
    std::unordered_map<std::uint32_t, std::size_t> mUsed;  // ruleid -> its index
    std::uint32_t mNextId = 1;
    std::uint64_t mNextSeq = 1;

    CompiledRules mCompiled;
    // Built on the first match after a change, so a burst of changes costs one
    // build. Every list is in list order.
    mutable bool mIndexStale = true;
    mutable std::unordered_map<std::uint32_t, Refs> mByPath;  // path id -> filter rules naming it
    // Rules naming no application, keyed by the ports of their connection
    // entries, or by port and address for entries with a fixed address.
    mutable std::unordered_map<std::uint32_t, Refs> mByPort;
    mutable std::unordered_map<std::uint64_t, Refs> mByPortAddr;
    mutable Refs mAnyPath;  // the other rules naming no application
    mutable std::unordered_map<std::uint32_t, std::vector<const RuleEntry*>> mHandlers;  // by call
};

}  // namespace tarvelle::kpeer
