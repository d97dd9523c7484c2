/*
 * Compiles each rule's record into flat words once, when the rule enters the table, and matches
 * socket events against that form. add walks the rule's enabled connection, application, user and
 * group entries, appends their compiled forms to the shared connection and id arrays, and returns
 * a slot that release later frees for reuse. Names become small ids through two NameIds tables, so
 * keyOf can look an event's path and interface up once and covers then compares ids. Released
 * rules leave dead entries in the shared arrays until compactIfSparse rewrites those arrays.
 */
#include "CompiledRule.h"

#include <algorithm>

namespace tarvelle::kpeer {

namespace {

// Only entries whose enabled flag is on are kept; a missing flag counts as off, and a null list
// gives an empty result.
template <class T>
std::vector<std::shared_ptr<T>> enabledEntries(const List* list) {
    std::vector<std::shared_ptr<T>> out;
    if (!list) return out;
    for (const ListItem& item : *list)
        if (auto entry = entryAt<T>(item); entry && entry->enabled().value_or(0) == RuleFlag::kOn)
            out.push_back(std::move(entry));
    return out;
}

// The end is raised to at least the start, so beg 80 with end 0 becomes 80..80 and covers only 80,
// while 0..0 stays the range that covers everything.
CompiledRange rangeOf(const TarvelleNumb& n) { return {n.beg(), std::max(n.beg(), n.end())}; }

CompiledConn compileConn(const TarvelleConn& c, NameIds& names) {
    CompiledConn out;
    // An unknown or any direction or protocol leaves the field at 0, which connCovers reads as
    // any.
    switch (c.direction().value_or(ConnDirection::kAny)) {
        case ConnDirection::kIncoming: out.direction = SockDirection::kIncoming; break;
        case ConnDirection::kOutgoing: out.direction = SockDirection::kOutgoing; break;
        case ConnDirection::kListener: out.direction = SockDirection::kListener; break;
        default: break;
    }
    switch (c.protocol().value_or(ConnProtocol::kAny)) {
        case ConnProtocol::kTcp: out.proto = IpProto::kTcp; break;
        case ConnProtocol::kUdp: out.proto = IpProto::kUdp; break;
        default: break;
    }
    const std::uint32_t endpoint = c.endpoint().value_or(ConnEndpoint::kAny);
    // Only local and remote are kept as they are; any other endpoint value is stored as any, which
    // connCovers checks against both sides.
    out.endpoint = endpoint == ConnEndpoint::kLocal || endpoint == ConnEndpoint::kRemote
                       ? static_cast<std::uint8_t>(endpoint)
                       : static_cast<std::uint8_t>(ConnEndpoint::kAny);
    if (auto a = c.addr()) {
        out.hasAddr = true;
        // A non-empty host name takes the place of the numeric range and is matched later against
        // resolved addresses; otherwise the numbers form the range.
        if (a->addr() && !a->addr()->empty())
            out.host = names.intern(dnsKey(*a->addr()));
        else
            out.addr = rangeOf(*a);
    }
    if (auto p = c.port()) {
        out.hasPort = true;
        out.port = rangeOf(*p);
    }
    return out;
}

// Sorted without repeats, for binary_search.
void sortUnique(std::vector<std::uint32_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

// Ids count from 1 in first-seen order, so the first name gets 1, the second 2, and a repeat gets
// its old id back; 0 stays reserved for the empty name.
std::uint32_t NameIds::intern(std::string_view name) {
    if (name.empty()) return 0;
    if (auto it = mIds.find(name); it != mIds.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(mNames.size() + 1);
    // The pointer is to the map's own key, which stays put across rehashing because unordered_map
    // does not move its nodes, so name() can read it back by id.
    mNames.push_back(&mIds.emplace(std::string(name), id).first->first);
    return id;
}

// Unlike intern this never adds a name, so an event's path that no rule names gets 0.
std::uint32_t NameIds::find(std::string_view name) const {
    if (name.empty()) return 0;
    auto it = mIds.find(name);
    return it == mIds.end() ? 0 : it->second;
}

// Appends at the array's end: with 10 ids already stored and 3 new ones, the slice is at 10 with
// count 3.
Slice CompiledRules::pushIds(const std::vector<std::uint32_t>& v) {
    const Slice s{static_cast<std::uint32_t>(mIds.size()), static_cast<std::uint32_t>(v.size())};
    mIds.insert(mIds.end(), v.begin(), v.end());
    return s;
}

std::uint32_t CompiledRules::add(const TarvelleRule& rule) {
    CompiledRule out;
    out.live = true;
    out.type = rule.type().value_or(0);
    out.action = rule.u32ForKey("action");
    out.call = rule.call().value_or(0);
    out.filter = rule.u32ForKey("onoff") == RuleFlag::kOn && rule.u32ForKey("list") == RuleList::kConnection &&
                 out.type == RuleType::kFilter;

    // The start is taken before pushing, so the count is the array's growth, 0 when no connection
    // entry is enabled.
    out.conns.at = static_cast<std::uint32_t>(mConns.size());
    for (const auto& c : enabledEntries<TarvelleConn>(rule.connection())) {
        out.connRestricts = true;
        mConns.push_back(compileConn(*c, mNames));
    }
    out.conns.count = static_cast<std::uint32_t>(mConns.size() - out.conns.at);

    std::vector<std::uint32_t> ids;
    for (const auto& a : enabledEntries<TarvelleAppl>(rule.application())) {
        out.applRestricts = true;
        if (const List* paths = a->appls())
            for (const ListItem& p : *paths)
                if (const auto* text = std::get_if<std::string>(&p); text && !text->empty())
                    ids.push_back(mPaths.intern(*text));
    }
    // Sorted so that covers can binary_search the path and uid slices.
    sortUnique(ids);
    out.paths = pushIds(ids);
    ids.clear();
    for (const auto& u : enabledEntries<TarvelleUser>(rule.user())) {
        out.userRestricts = true;
        if (u->uid()) ids.push_back(*u->uid());
    }
    // A rule may name every system account.
    sortUnique(ids);
    out.uids = pushIds(ids);
    ids.clear();
    for (const auto& g : enabledEntries<TarvelleGroup>(rule.group())) {
        out.groupRestricts = true;
        if (g->gid()) ids.push_back(*g->gid());
    }
    // Group ids are not sorted; covers scans them with find.
    out.gids = pushIds(ids);
    // Only a rule that names a group needs the event's groups; an empty or
    // disabled group part (as rules from the wire carry) does not.
    out.asksGroups = out.gids.count != 0;
    if (auto range = rule.nestedForKey<TarvelleNumb>("process")) {
        out.hasProcess = true;
        out.process = rangeOf(*range);
    }
    if (const std::string* intf = rule.interface(); intf && !intf->empty() && *intf != "#any") {
        if (*intf == "#wired") {
            out.interface = InterfaceWord::kWired;
        } else if (*intf == "#wireless") {
            out.interface = InterfaceWord::kWireless;
        } else {
            out.interface = InterfaceWord::kNamed;
            out.interfaceName = mNames.intern(*intf);
        }
    }

    // Freed slots are reused last-freed first, and the slot numbers of other rules never move.
    if (mFree.empty()) {
        mRules.push_back(out);
        return static_cast<std::uint32_t>(mRules.size() - 1);
    }
    const std::uint32_t slot = mFree.back();
    mFree.pop_back();
    mRules[slot] = out;
    return slot;
}

// The rule's slices stay in the arrays as dead entries; only the counters record them until a
// compaction.
void CompiledRules::release(std::uint32_t slot) {
    CompiledRule& r = mRules[slot];
    mDeadConns += r.conns.count;
    mDeadIds += r.paths.count + r.uids.count + r.gids.count;
    // The default rule has live false, so compaction skips this slot.
    r = CompiledRule{};
    mFree.push_back(slot);
    compactIfSparse();
}

void CompiledRules::compactIfSparse() {
    // Rewritten once the dead entries outweigh the live ones, so churn costs
    // a constant factor of the live size.
    if (mDeadConns + mDeadIds < 1024 || 2 * (mDeadConns + mDeadIds) < mConns.size() + mIds.size()) return;
    // Reached only with at least 1024 dead entries that make up at least half of both arrays
    // together: 1500 dead out of 2800 gives 3000 >= 2800 and compacts.
    std::vector<CompiledConn> conns;
    std::vector<std::uint32_t> ids;
    conns.reserve(mConns.size() - mDeadConns);
    ids.reserve(mIds.size() - mDeadIds);
    auto moveIds = [&](Slice& s) {
        const auto at = static_cast<std::uint32_t>(ids.size());
        ids.insert(ids.end(), mIds.begin() + s.at, mIds.begin() + s.at + s.count);
        s.at = at;
    };
    // Live rules' slices are copied in slot order and each slice's start is rewritten to its new
    // place; spans taken from conns or paths before this point refer to the old arrays.
    for (CompiledRule& r : mRules) {
        if (!r.live) continue;
        const auto at = static_cast<std::uint32_t>(conns.size());
        conns.insert(conns.end(), mConns.begin() + r.conns.at, mConns.begin() + r.conns.at + r.conns.count);
        r.conns.at = at;
        moveIds(r.paths);
        moveIds(r.uids);
        moveIds(r.gids);
    }
    mConns = std::move(conns);
    mIds = std::move(ids);
    mDeadConns = mDeadIds = 0;
}

// The interface kind is left empty here and filled in by covers only when a wired or wireless rule
// needs it.
EventKey CompiledRules::keyOf(const SocketEvent& event) const {
    return {event, event.path ? mPaths.find(*event.path) : 0, mNames.find(event.interface), std::nullopt};
}

bool CompiledRules::hostCovers(std::uint32_t host, std::uint32_t v, const DnsAddresses& dns) const {
    // A host name with no resolved addresses in dns covers nothing.
    auto it = dns.find(mNames.name(host));
    return it != dns.end() && it->second.contains(v);
}

bool CompiledRules::addrCovers(const CompiledConn& c, std::uint32_t v, const DnsAddresses& dns) const {
    if (!c.hasAddr) return true;
    return c.host ? hostCovers(c.host, v, dns) : c.addr.covers(v);
}

bool CompiledRules::connCovers(const CompiledConn& c, const SocketEvent& e, const DnsAddresses& dns) const {
    // A direction or protocol of 0 skips its test.
    if (c.direction && e.direction != c.direction) return false;
    if (c.proto && e.proto != c.proto) return false;
    // Port and address must match on the same side of the socket, so a local port cannot be paired
    // with a remote address to satisfy one entry.
    auto endpointCovers = [&](std::uint32_t addr, std::uint32_t port) {
        return (!c.hasPort || c.port.covers(port)) && addrCovers(c, addr, dns);
    };
    switch (c.endpoint) {
        case ConnEndpoint::kLocal: return endpointCovers(e.localAddr, e.localPort);
        case ConnEndpoint::kRemote: return endpointCovers(e.remoteAddr, e.remotePort);
        // Either side may match.
        default: return endpointCovers(e.localAddr, e.localPort) || endpointCovers(e.remoteAddr, e.remotePort);
    }
}

bool CompiledRules::covers(const CompiledRule& r, const EventKey& key, const std::vector<std::uint32_t>& eventGids,
                           const DnsAddresses& dns, bool applicationKnown) const {
    const SocketEvent& e = key.event;
    // The cheap words first; the order does not change the answer.
    if (r.hasProcess && !r.process.covers(e.pid)) return false;
    if (r.userRestricts) {
        const auto u = ids(r.uids);
        if (!std::binary_search(u.begin(), u.end(), e.uid)) return false;
    }
    // With pathId 0 the event's program is named by no rule, so a rule that restricts applications
    // cannot cover it.
    if (!applicationKnown && r.applRestricts) {
        const auto p = paths(r);
        if (key.pathId == 0 || !std::binary_search(p.begin(), p.end(), key.pathId)) return false;
    }
    switch (r.interface) {
        case InterfaceWord::kAny: break;
        case InterfaceWord::kNamed:
            if (key.interfaceId != r.interfaceName) return false;
            break;
        case InterfaceWord::kWired:
        case InterfaceWord::kWireless: {
            // Read once per key and kept in its mutable field, so later rules in the same walk
            // reuse it.
            if (!key.interfaceKind) key.interfaceKind = interfaceKind(e.interface);
            if (*key.interfaceKind !=
                (r.interface == InterfaceWord::kWired ? InterfaceKind::kWired : InterfaceKind::kWireless))
                return false;
            break;
        }
    }
    if (r.groupRestricts) {
        const auto g = ids(r.gids);
        // One group id shared by the rule and the event's groups is enough.
        if (std::none_of(g.begin(), g.end(), [&](std::uint32_t id) {
                return std::find(eventGids.begin(), eventGids.end(), id) != eventGids.end();
            }))
            return false;
    }
    if (r.connRestricts) {
        const auto c = conns(r);
        // One enabled connection entry covering the event is enough.
        if (std::none_of(c.begin(), c.end(), [&](const CompiledConn& conn) { return connCovers(conn, e, dns); }))
            return false;
    }
    return true;
}

}  // namespace tarvelle::kpeer
