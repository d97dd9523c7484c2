/*
 * Keeps a local copy of the kernel's rule list in the kernel's order, matching rules by identity
 * (created stamp plus unique id). The free functions do this on a plain vector with a linear walk.
 * RuleMirror gives the same results but keeps a key vector aligned with its rules and a count per
 * identity, so a look-up needs no walk. After editableRules, place, removeWithId, holdsEqual and
 * append rebuild that index before using it. The last two functions decide which rules are dropped
 * by a reboot or kept out of merging and saving.
 */
#include "daemon/RuleMirror.h"

#include <algorithm>

namespace tarvelle {

namespace {

// isEqual, with the one-word test first: a mirror of thousands of rules is
// searched once per report.
struct SameIdentity {
    // A missing created stamp is stored as 0 and a missing unique id as 0. A unique id of 0 never
    // matches any rule.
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
    // The matcher keeps only the created stamp's value, so a rule without one could match held
    // rules stamped 0. It therefore erases nothing and is simply inserted.
    if (rule->created()) std::erase_if(rules, SameIdentity(*rule));
    // Unsigned: position 0 wraps to the largest index and is appended too.
    const std::uint32_t index = rule->position().value_or(0) - 1u;
    // Clamping to the list size turns any position past the end into an append. For example,
    // position 7 in a 4-rule list inserts at index 4.
    const std::size_t at = std::min<std::size_t>(index, rules.size());
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), rule);
}

std::size_t removeRulesWithId(std::vector<RuleRef>& rules, std::uint32_t ruleId) {
    return std::erase_if(rules, [&](const RuleRef& r) { return r->ruleId() == ruleId; });
}

bool holdsEqualRule(const std::vector<RuleRef>& rules, const TarvelleRule& rule) {
    return rule.created() && std::any_of(rules.begin(), rules.end(), SameIdentity(rule));
}

// ---- RuleMirror ----------------------------------------------------------------

std::uint64_t RuleMirror::identity(const TarvelleRule& rule) {
    const auto created = rule.created();
    const std::uint32_t uniqueId = rule.uniqueId().value_or(0);
    if (!created || uniqueId == 0) return 0;
    // For example, created 5 and unique id 9 give 0x0000000500000009.
    return (std::uint64_t{*created} << 32) | uniqueId;
}

void RuleMirror::reindex() {
    mKeys.clear();
    mHeld.clear();
    mKeys.reserve(mRules.size());
    for (const RuleRef& r : mRules) {
        const std::uint64_t key = identity(*r);
        mKeys.push_back(key);
        // Keys of 0 stay in mKeys so the indices line up, but they are never counted, so
        // holdsEqual cannot report them.
        if (key) ++mHeld[key];
    }
    mStale = false;
}

std::size_t RuleMirror::findNear(std::uint64_t key, std::size_t guess) const {
    const std::size_t n = mKeys.size();
    // Checks guess + d, then guess - d, so the nearest match wins and a tie goes to the higher
    // index. The loop ends once both sides have run past the list.
    for (std::size_t d = 0; d < n; ++d) {
        if (guess + d < n && mKeys[guess + d] == key) return guess + d;
        if (d <= guess && mKeys[guess - d] == key) return guess - d;
        if (guess + d >= n && d > guess) break;
    }
    return n;
}

void RuleMirror::forget(std::uint64_t key) {
    if (!key) return;
    if (auto it = mHeld.find(key); it != mHeld.end() && --it->second == 0) mHeld.erase(it);
}

void RuleMirror::place(const RuleRef& rule) {
    if (!rule) return;
    if (mStale) reindex();
    const std::uint64_t key = identity(*rule);
    // Unsigned: position 0 wraps to the largest index and is appended too.
    const std::uint32_t wanted = rule->position().value_or(0) - 1u;
    const auto held = key ? mHeld.find(key) : mHeld.end();
    // One held copy, nearly always close to the place reported for it:
    // replaced there and turned into place.
    const std::size_t to = held != mHeld.end() ? std::min<std::size_t>(wanted, mRules.size() - 1) : 0;
    // Only a single held copy is replaced in place. With several copies, every one is removed
    // below and the rule is inserted once.
    const std::size_t from = held != mHeld.end() && held->second == 1 ? findNear(key, to) : mRules.size();
    if (from < mRules.size()) {
        mRules[from] = rule;
        // Moves the replaced element from `from` to `to` and shifts the ones between by one place.
        // For example, moving from 5 to 2 pushes the elements at 2..4 to 3..5. mHeld is untouched
        // because the count stays at one.
        auto rotate = [&](auto& v) {
            const auto at = [&v](std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
            if (to < from)
                std::rotate(at(to), at(from), at(from + 1));
            else if (to > from)
                std::rotate(at(from), at(from + 1), at(to + 1));
        };
        rotate(mRules);
        rotate(mKeys);
        return;
    }
    // Several copies are held here: the list is compacted without any of them, and their count is
    // dropped.
    if (key && mHeld.count(key)) {
        std::size_t out = 0;
        for (std::size_t i = 0; i < mRules.size(); ++i) {
            if (mKeys[i] == key) continue;
            mRules[out] = std::move(mRules[i]);
            mKeys[out] = mKeys[i];
            ++out;
        }
        mRules.resize(out);
        mKeys.resize(out);
        mHeld.erase(key);
    }
    const auto at = static_cast<std::ptrdiff_t>(std::min<std::size_t>(wanted, mRules.size()));
    mRules.insert(mRules.begin() + at, rule);
    mKeys.insert(mKeys.begin() + at, key);
    if (key) ++mHeld[key];
}

std::size_t RuleMirror::removeWithId(std::uint32_t ruleId) {
    if (mStale) reindex();
    std::size_t out = 0;
    for (std::size_t i = 0; i < mRules.size(); ++i) {
        // forget lowers the identity's count and erases it when the count reaches zero.
        if (mRules[i]->ruleId() == ruleId) {
            forget(mKeys[i]);
            continue;
        }
        mRules[out] = std::move(mRules[i]);
        mKeys[out] = mKeys[i];
        ++out;
    }
    // The count is taken before resize shrinks the vectors.
    const std::size_t removed = mRules.size() - out;
    mRules.resize(out);
    mKeys.resize(out);
    return removed;
}

bool RuleMirror::holdsEqual(const TarvelleRule& rule) {
    if (mStale) reindex();
    const std::uint64_t key = identity(rule);
    return key && mHeld.count(key);
}

void RuleMirror::append(const RuleRef& rule) {
    if (mStale) reindex();
    const std::uint64_t key = identity(*rule);
    mRules.push_back(rule);
    mKeys.push_back(key);
    if (key) ++mHeld[key];
}

void RuleMirror::clear() {
    mRules.clear();
    mKeys.clear();
    mHeld.clear();
    mStale = false;
}

// -----------------------------------------------------------------------------------

bool survivesReboot(const TarvelleRule& rule, std::uint32_t currentBootStamp) {
    const std::uint32_t category = rule.category().value_or(0);
    if (category != RuleCategory::kReboot && category != RuleCategory::kQuit) return true;
    // With the current boot stamp unknown, no rule of either category survives.
    if (currentBootStamp == 0) return false;
    // A missing boottime counts as 0. Widening to 64 bits lets the difference go negative. For
    // example, a stored 1000 against a current 1030 gives -30 and is kept, while a current 1100
    // gives -100 and is dropped.
    const std::int64_t diff = static_cast<std::int64_t>(rule.boottime().value_or(0)) - currentBootStamp;
    return diff >= -60 && diff <= 60;
}

// A missing term counts as 0.
bool belongsToItsConnection(const TarvelleRule& rule) { return rule.term().value_or(0) == kOwnedTerm; }

}  // namespace tarvelle
