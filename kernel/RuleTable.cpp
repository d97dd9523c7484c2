/*
 * Keeps the ordered rule list with 1-based positions, an id-to-index map (mUsed) and compiled
 * forms in mCompiled, and finds which rule decides an event. Every change renumbers the moved span
 * and marks the lookup index stale; the next match or handlers call rebuilds it, filing filter
 * rules by application path, by port or port-and-address, or in a catch-all list. match merges the
 * candidate lists in list order and returns the first covering rule whose action decides.
 */
#include "RuleTable.h"

#include <algorithm>

namespace tarvelle::kpeer {

std::size_t RuleTable::placeIndex(std::uint32_t where) const {
    // kFront and positions 1..size+1 place the rule there; any other value appends. With 3 rules,
    // 2 gives index 1, while 4 and 9 both give index 3.
    if (where == RulePosition::kFront) return 0;
    if (where >= 1 && where <= mEntries.size() + 1) return where - 1;
    return mEntries.size();
}

std::size_t RuleTable::indexOf(std::uint32_t ruleId) const {
    // Positions are kept current, so the stored one finds the entry at once.
    auto it = mUsed.find(ruleId);
    if (it == mUsed.end()) return mEntries.size();
    const std::size_t guess = it->second;
    // A stale guess falls back to a scan; an unknown id returns size, the not-found mark callers
    // test for.
    if (guess < mEntries.size() && mEntries[guess].rule->ruleId() == ruleId) return guess;
    for (std::size_t i = 0; i < mEntries.size(); ++i)
        if (mEntries[i].rule->ruleId() == ruleId) return i;
    return mEntries.size();
}

void RuleTable::renumberFrom(std::size_t index, std::size_t end) {
    // Any renumbering marks the lookup index stale, since its refs hold entry indices.
    mIndexStale = true;
    for (std::size_t i = index; i < std::min(end, mEntries.size()); ++i) {
        mEntries[i].rule->setPosition(static_cast<std::uint32_t>(i + 1));
        mUsed[*mEntries[i].rule->ruleId()] = i;
    }
}

std::uint32_t RuleTable::takeRuleId(std::uint32_t wanted) {
    // A wanted id that is free is kept; otherwise the counter skips 0 and every used id. With ids
    // 1 and 2 used and mNextId 1, the rule gets 3 and mNextId becomes 4.
    if (wanted != 0 && !mUsed.contains(wanted)) return wanted;
    while (mNextId == 0 || mUsed.contains(mNextId)) ++mNextId;
    return mNextId++;
}

std::uint32_t RuleTable::insert(RuleRef rule, std::uint32_t where, std::uint64_t owner, std::uint32_t ownerTran) {
    const std::uint32_t id = takeRuleId(rule->ruleId().value_or(0));
    rule->setRuleId(id);
    const std::size_t at = placeIndex(where);
    mUsed[id] = at;
    const std::uint32_t slot = mCompiled.add(*rule);
    RuleEntry entry{std::move(rule), owner, ownerTran, mNextSeq++, slot};
    mEntries.insert(mEntries.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    renumberFrom(at);
    return id;
}

RuleRef RuleTable::update(std::uint32_t ruleId, RuleRef values) {
    const std::size_t from = indexOf(ruleId);
    if (from == mEntries.size()) return nullptr;
    const std::uint32_t where = values->position().value_or(RulePosition::kUnchanged);
    RuleEntry& entry = mEntries[from];
    entry.rule = std::move(values);
    entry.rule->setRuleId(ruleId);
    mCompiled.release(entry.compiled);
    entry.compiled = mCompiled.add(*entry.rule);
    // The place among the others, counted as if the rule were taken out.
    std::size_t to = from;
    if (where != RulePosition::kUnchanged) {
        const std::size_t others = mEntries.size() - 1;
        // With 5 rules there are 4 others, so position 5 or any larger value moves the rule to
        // index 4, the end.
        to = where == RulePosition::kFront ? 0 : where >= 1 && where <= others + 1 ? where - 1 : others;
    }
    const auto at = [this](std::size_t i) { return mEntries.begin() + static_cast<std::ptrdiff_t>(i); };
    // Rotation shifts the rules between from and to by one: moving index 4 to 1 pushes the old
    // 1..3 down to 2..4.
    if (to < from)
        std::rotate(at(to), at(from), at(from + 1));
    else if (to > from)
        std::rotate(at(from), at(from + 1), at(to + 1));
    // Only the rules between its old and new place change position.
    renumberFrom(std::min(from, to), std::max(from, to) + 1);
    return mEntries[to].rule;
}

std::optional<RuleEntry> RuleTable::remove(std::uint32_t ruleId) {
    const std::size_t at = indexOf(ruleId);
    if (at == mEntries.size()) return std::nullopt;
    RuleEntry entry = std::move(mEntries[at]);
    mEntries.erase(mEntries.begin() + static_cast<std::ptrdiff_t>(at));
    // The id leaves mUsed, so takeRuleId may hand it out again.
    mUsed.erase(ruleId);
    mCompiled.release(entry.compiled);
    renumberFrom(at);
    return entry;
}

const RuleEntry* RuleTable::find(std::uint32_t ruleId) const {
    const std::size_t at = indexOf(ruleId);
    // The pointer stays valid only until the next insert, update or remove changes the vector.
    return at == mEntries.size() ? nullptr : &mEntries[at];
}

namespace {

// An entry whose ports (times its addresses) are fewer than this is keyed
// under each.
constexpr std::uint32_t kMaxKeysPerEntry = 16;

std::uint64_t portAddrKey(std::uint32_t port, std::uint32_t addr) { return std::uint64_t{port} << 32 | addr; }

bool narrow(const CompiledRange& r, std::uint32_t limit) {
    // A 0..0 range means any value and is never narrow. With limit 16, ports 80..95 are narrow and
    // 80..96 are not.
    return !(r.beg == 0 && r.end == 0) && r.end - r.beg < limit;
}

// Every value of a narrow range, up to the largest word without wrapping.
template <class F>
void forEachIn(const CompiledRange& r, F f) {
    for (std::uint32_t v = r.beg;; ++v) {
        f(v);
        if (v == r.end) break;
    }
}

template <class T>
void sortUnique(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The keys of a rule naming no application: every port, or port and
// address, one of its connection entries can cover. False when an entry
// covers too many (the rule is then visited for every event). A host name
// is resolved only when matching, so its entry is keyed by port alone.
bool indexKeys(std::span<const CompiledConn> conns, std::vector<std::uint32_t>& ports,
               std::vector<std::uint64_t>& portAddrs) {
    ports.clear();
    portAddrs.clear();
    if (conns.empty()) return false;
    for (const CompiledConn& c : conns) {
        if (!c.hasPort || !narrow(c.port, kMaxKeysPerEntry)) return false;
        // portCount is 1..16 here, so the address limit shrinks with it: 4 ports leave 16/4 = 4
        // addresses, at most 16 pairs.
        const std::uint32_t portCount = c.port.end - c.port.beg + 1;
        if (c.hasAddr && !c.host && narrow(c.addr, kMaxKeysPerEntry / portCount)) {
            forEachIn(c.port, [&](std::uint32_t p) {
                forEachIn(c.addr, [&](std::uint32_t a) { portAddrs.push_back(portAddrKey(p, a)); });
            });
        } else {
            forEachIn(c.port, [&](std::uint32_t p) { ports.push_back(p); });
        }
    }
    sortUnique(ports);
    sortUnique(portAddrs);
    return true;
}

}  // namespace

void RuleTable::buildIndex() const {
    mByPath.clear();
    mByPort.clear();
    mByPortAddr.clear();
    mAnyPath.clear();
    mHandlers.clear();
    std::vector<std::uint32_t> ports;
    std::vector<std::uint64_t> portAddrs;
    for (std::size_t i = 0; i < mEntries.size(); ++i) {
        const RuleEntry& e = mEntries[i];
        const CompiledRule& c = mCompiled[e.compiled];
        if (c.filter) {
            const Ref ref{static_cast<std::uint32_t>(i), e.compiled};
            // A rule naming applications is filed only under its paths; a rule with neither paths
            // nor narrow ports goes to mAnyPath and is checked for every event.
            if (c.applRestricts) {
                for (std::uint32_t id : mCompiled.paths(c)) mByPath[id].push_back(ref);
            } else if (c.connRestricts && indexKeys(mCompiled.conns(c), ports, portAddrs)) {
                for (std::uint32_t port : ports) mByPort[port].push_back(ref);
                for (std::uint64_t key : portAddrs) mByPortAddr[key].push_back(ref);
            } else {
                mAnyPath.push_back(ref);
            }
        }
        // Only handler rules with an owner transaction are listed, in list order, as pointers into
        // mEntries.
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
                           const std::function<void(SocketEvent&)>& loadGroups, bool askDecides) const {
    if (mIndexStale) buildIndex();
    RuleMatch out;
    const EventKey key = mCompiled.keyOf(event);
    auto listOf = [](const auto& map, auto k) -> const Refs* {
        auto it = map.find(k);
        return it == map.end() || it->second.empty() ? nullptr : &it->second;
    };
    // The lists that can hold a rule covering the event, each in list order;
    // a rule naming no application may sit in several of the keyed ones.
    struct Cursor {
        const Ref* at;
        const Ref* end;
    };
    // Six lists at most: the path list, mAnyPath, two port lists and two port-address lists.
    Cursor lists[6];
    std::size_t count = 0;
    auto add = [&](const Refs* refs) {
        if (refs) lists[count++] = {refs->data(), refs->data() + refs->size()};
    };
    add(key.pathId ? listOf(mByPath, key.pathId) : nullptr);
    add(mAnyPath.empty() ? nullptr : &mAnyPath);
    if (!mByPort.empty()) {
        add(listOf(mByPort, event.remotePort));
        if (event.localPort != event.remotePort) add(listOf(mByPort, event.localPort));
    }
    if (!mByPortAddr.empty()) {
        const std::uint64_t remote = portAddrKey(event.remotePort, event.remoteAddr);
        const std::uint64_t local = portAddrKey(event.localPort, event.localAddr);
        add(listOf(mByPortAddr, remote));
        if (local != remote) add(listOf(mByPortAddr, local));
    }
    // Groups load lazily, when the first candidate rule needs them, and only if the event has none
    // and a loader was given.
    bool groupsLoaded = !event.gids.empty() || !loadGroups;
    while (count != 0) {
        // The next rule in list order; a rule met in two lists is visited once.
        std::size_t first = 0;
        for (std::size_t i = 1; i < count; ++i)
            if (lists[i].at->index < lists[first].at->index) first = i;
        const Ref ref = *lists[first].at;
        for (std::size_t i = count; i-- > 0;) {
            // Every list whose head is this rule moves past it; an exhausted list is replaced by
            // the last one, which the backward loop has already seen.
            if (lists[i].at->index == ref.index && ++lists[i].at == lists[i].end) lists[i] = lists[--count];
        }
        const CompiledRule& c = mCompiled[ref.slot];
        if (!groupsLoaded && c.asksGroups) {
            loadGroups(event);
            groupsLoaded = true;
        }
        if (!mCompiled.covers(c, key, event.gids, dns, true)) continue;
        const RuleEntry& entry = mEntries[ref.index];
        out.matched.push_back(&entry);
        // With askDecides false, an Ask rule is recorded as matched but passed over, and the
        // search goes on.
        if (c.action == RuleAction::kAsk && !askDecides) {
            out.askPassedOver = true;
            continue;
        }
        // The first Allow, Deny or deciding Ask rule ends the search; covering rules with other
        // actions are only collected.
        if (c.action == RuleAction::kAllow || c.action == RuleAction::kDeny || c.action == RuleAction::kAsk) {
            out.decider = &entry;
            break;
        }
    }
    return out;
}

}  // namespace tarvelle::kpeer
