#include "daemon/RuleMirror.h"

#include <algorithm>

namespace tarvelle {

namespace {

// isEqual, with the one-word test first: a mirror of thousands of rules is
// searched once per report.
struct SameIdentity {
    std::uint32_t created;
    std::uint32_t uniqueId;
    explicit SameIdentity(const TarvelleRule& r) : created(r.created().value_or(0)), uniqueId(r.uniqueId().value_or(0)) {}
    bool operator()(const RuleRef& r) const {
        if (uniqueId == 0 || r->uniqueId().value_or(0) != uniqueId) return false;
        const auto c = r->created();
        return c && *c == created;
    }
};

}  // namespace

void placeRule(std::vector<RuleRef>& rules, const RuleRef& rule) {
    if (!rule) return;
    if (rule->created()) std::erase_if(rules, SameIdentity(*rule));
    // Unsigned: position 0 wraps to the largest index and is appended too.
    const std::uint32_t index = rule->position().value_or(0) - 1u;
    const std::size_t at = std::min<std::size_t>(index, rules.size());
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), rule);
}

std::size_t removeRulesWithId(std::vector<RuleRef>& rules, std::uint32_t ruleId) {
    return std::erase_if(rules, [&](const RuleRef& r) { return r->ruleId() == ruleId; });
}

bool holdsEqualRule(const std::vector<RuleRef>& rules, const TarvelleRule& rule) {
    return rule.created() && std::any_of(rules.begin(), rules.end(), SameIdentity(rule));
}

bool survivesReboot(const TarvelleRule& rule, std::uint32_t currentBootStamp) {
    const std::uint32_t category = rule.category().value_or(0);
    if (category != RuleCategory::kReboot && category != RuleCategory::kQuit) return true;
    if (currentBootStamp == 0) return false;
    const std::int64_t diff = static_cast<std::int64_t>(rule.boottime().value_or(0)) - currentBootStamp;
    return diff >= -60 && diff <= 60;
}

bool belongsToItsConnection(const TarvelleRule& rule) { return rule.term().value_or(0) == kOwnedTerm; }

}  // namespace tarvelle
