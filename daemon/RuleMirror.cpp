#include "daemon/RuleMirror.h"

#include <algorithm>

namespace tarvelle {

void placeRule(std::vector<RuleRef>& rules, const RuleRef& rule) {
    if (!rule) return;
    std::erase_if(rules, [&](const RuleRef& r) { return r->isEqual(rule.get()); });
    // Unsigned: position 0 wraps to the largest index and is appended too.
    const std::uint32_t index = rule->position().value_or(0) - 1u;
    const std::size_t at = std::min<std::size_t>(index, rules.size());
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), rule);
}

std::size_t removeRulesWithId(std::vector<RuleRef>& rules, std::uint32_t ruleId) {
    return std::erase_if(rules, [&](const RuleRef& r) { return r->ruleId() == ruleId; });
}

bool holdsEqualRule(const std::vector<RuleRef>& rules, const TarvelleRule& rule) {
    return std::any_of(rules.begin(), rules.end(), [&](const RuleRef& r) { return r->isEqual(&rule); });
}

bool survivesReboot(const TarvelleRule& rule, std::uint32_t currentBootStamp) {
    const std::uint32_t category = rule.category().value_or(0);
    if (category != RuleCategory::kReboot && category != RuleCategory::kQuit) return true;
    if (currentBootStamp == 0) return false;
    const std::int64_t diff = static_cast<std::int64_t>(rule.boottime().value_or(0)) - currentBootStamp;
    return diff >= -60 && diff <= 60;
}

}  // namespace tarvelle
