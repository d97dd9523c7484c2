#include "RuleTable.h"

#include <algorithm>

namespace tarvelle::kpeer {

std::size_t RuleTable::placeIndex(std::uint32_t where) const {
    if (where == RulePosition::kFront) return 0;
    if (where >= 1 && where <= mEntries.size() + 1) return where - 1;
    return mEntries.size();
}

std::size_t RuleTable::indexOf(std::uint32_t ruleId) const {
    // Positions are kept current, so the stored one finds the entry at once.
    auto it = mUsed.find(ruleId);
    if (it == mUsed.end()) return mEntries.size();
    const std::size_t guess = it->second;
    if (guess < mEntries.size() && mEntries[guess].rule->ruleId() == ruleId) return guess;
    for (std::size_t i = 0; i < mEntries.size(); ++i)
        if (mEntries[i].rule->ruleId() == ruleId) return i;
    return mEntries.size();
}

void RuleTable::renumberFrom(std::size_t index) {
    mIndexStale = true;
    for (std::size_t i = index; i < mEntries.size(); ++i) {
        mEntries[i].rule->setPosition(static_cast<std::uint32_t>(i + 1));
        mUsed[*mEntries[i].rule->ruleId()] = i;
    }
}

std::uint32_t RuleTable::takeRuleId(std::uint32_t wanted) {
    if (wanted != 0 && !mUsed.contains(wanted)) return wanted;
    while (mNextId == 0 || mUsed.contains(mNextId)) ++mNextId;
    return mNextId++;
}

std::uint32_t RuleTable::insert(RuleRef rule, std::uint32_t where, std::uint64_t owner, std::uint32_t ownerTran) {
    const std::uint32_t id = takeRuleId(rule->ruleId().value_or(0));
    rule->setRuleId(id);
    const std::size_t at = placeIndex(where);
    mUsed[id] = at;
    RuleEntry entry{std::move(rule), owner, ownerTran, mNextSeq++, nullptr};
    compile(entry);
    mEntries.insert(mEntries.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    renumberFrom(at);
    return id;
}

RuleRef RuleTable::update(std::uint32_t ruleId, RuleRef values) {
    const std::size_t from = indexOf(ruleId);
    if (from == mEntries.size()) return nullptr;
    RuleEntry entry = std::move(mEntries[from]);
    mEntries.erase(mEntries.begin() + static_cast<std::ptrdiff_t>(from));
    entry.rule = std::move(values);
    entry.rule->setRuleId(ruleId);
    compile(entry);
    const std::size_t to = placeIndex(entry.rule->position().value_or(0));
    mEntries.insert(mEntries.begin() + static_cast<std::ptrdiff_t>(to), std::move(entry));
    renumberFrom(std::min(from, to));
    return mEntries[to].rule;
}

std::optional<RuleEntry> RuleTable::remove(std::uint32_t ruleId) {
    const std::size_t at = indexOf(ruleId);
    if (at == mEntries.size()) return std::nullopt;
    RuleEntry entry = std::move(mEntries[at]);
    mEntries.erase(mEntries.begin() + static_cast<std::ptrdiff_t>(at));
    mUsed.erase(ruleId);
    renumberFrom(at);
    return entry;
}

const RuleEntry* RuleTable::find(std::uint32_t ruleId) const {
    const std::size_t at = indexOf(ruleId);
    return at == mEntries.size() ? nullptr : &mEntries[at];
}

void RuleTable::compile(RuleEntry& entry) {
    entry.compiled = std::make_shared<const CompiledRule>(CompiledRule::compile(*entry.rule, mPathIds));
}

void RuleTable::buildIndex() const {
    mByPath.clear();
    mAnyPath.clear();
    mHandlers.clear();
    for (std::size_t i = 0; i < mEntries.size(); ++i) {
        const RuleEntry& e = mEntries[i];
        const CompiledRule& c = *e.compiled;
        if (c.filter) {
            if (!c.applRestricts)
                mAnyPath.push_back(static_cast<std::uint32_t>(i));
            else
                for (std::uint32_t id : c.paths) mByPath[id].push_back(static_cast<std::uint32_t>(i));
        }
        if (e.ownerTran != 0 && c.type == RuleType::kHandler) mHandlers[c.call].push_back(&e);
    }
    mIndexStale = false;
}

const std::vector<const RuleEntry*>& RuleTable::handlers(std::uint32_t call) const {
    static const std::vector<const RuleEntry*> kNone;
    if (mIndexStale) buildIndex();
    auto it = mHandlers.find(call);
    return it == mHandlers.end() ? kNone : it->second;
}

RuleMatch RuleTable::match(SocketEvent& event, const DnsAddresses& dns,
                           const std::function<void(SocketEvent&)>& loadGroups) const {
    if (mIndexStale) buildIndex();
    RuleMatch out;
    const EventKey key{event, mPathIds.find(event.path.value_or(""))};
    static const std::vector<std::uint32_t> kNoRules;
    auto named = key.pathId ? mByPath.find(key.pathId) : mByPath.end();
    const std::vector<std::uint32_t>& byPath = named == mByPath.end() ? kNoRules : named->second;
    bool groupsLoaded = !event.gids.empty() || !loadGroups;
    // Both lists are in list order: walk them as one.
    auto a = byPath.begin();
    auto b = mAnyPath.begin();
    while (a != byPath.end() || b != mAnyPath.end()) {
        const bool fromPath = b == mAnyPath.end() || (a != byPath.end() && *a < *b);
        const RuleEntry& entry = mEntries[fromPath ? *a++ : *b++];
        const CompiledRule& c = *entry.compiled;
        if (!groupsLoaded && c.asksGroups) {
            loadGroups(event);
            groupsLoaded = true;
        }
        if (!c.covers(key, event.gids, dns, true)) continue;
        out.matched.push_back(&entry);
        if (c.action == RuleAction::kAllow || c.action == RuleAction::kDeny || c.action == RuleAction::kAsk) {
            out.decider = &entry;
            break;
        }
    }
    return out;
}

}  // namespace tarvelle::kpeer
