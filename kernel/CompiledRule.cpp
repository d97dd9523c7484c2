#include "CompiledRule.h"

#include <algorithm>

namespace tarvelle::kpeer {

namespace {

template <class T>
std::vector<std::shared_ptr<T>> enabledEntries(const List* list) {
    std::vector<std::shared_ptr<T>> out;
    if (!list) return out;
    for (const ListItem& item : *list)
        if (auto entry = entryAt<T>(item); entry && entry->enabled().value_or(0) == RuleFlag::kOn)
            out.push_back(std::move(entry));
    return out;
}

CompiledRange rangeOf(const TarvelleNumb& n) { return {n.beg(), std::max(n.beg(), n.end())}; }

CompiledConn compileConn(const TarvelleConn& c) {
    CompiledConn out;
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
    out.endpoint = endpoint == ConnEndpoint::kLocal || endpoint == ConnEndpoint::kRemote
                       ? static_cast<std::uint8_t>(endpoint)
                       : static_cast<std::uint8_t>(ConnEndpoint::kAny);
    if (auto a = c.addr()) {
        out.hasAddr = true;
        if (a->addr() && !a->addr()->empty())
            out.host = dnsKey(*a->addr());
        else
            out.addr = rangeOf(*a);
    }
    if (auto p = c.port()) {
        out.hasPort = true;
        out.port = rangeOf(*p);
    }
    return out;
}

bool addrCovers(const CompiledConn& c, std::uint32_t v, const DnsAddresses& dns) {
    if (!c.hasAddr) return true;
    if (!c.host.empty()) {
        auto it = dns.find(c.host);
        return it != dns.end() && it->second.contains(v);
    }
    return c.addr.covers(v);
}

bool endpointCovers(const CompiledConn& c, std::uint32_t addr, std::uint32_t port, const DnsAddresses& dns) {
    return (!c.hasPort || c.port.covers(port)) && addrCovers(c, addr, dns);
}

bool connCovers(const CompiledConn& c, const SocketEvent& e, const DnsAddresses& dns) {
    if (c.direction && e.direction != c.direction) return false;
    if (c.proto && e.proto != c.proto) return false;
    switch (c.endpoint) {
        case ConnEndpoint::kLocal: return endpointCovers(c, e.localAddr, e.localPort, dns);
        case ConnEndpoint::kRemote: return endpointCovers(c, e.remoteAddr, e.remotePort, dns);
        default:
            return endpointCovers(c, e.localAddr, e.localPort, dns) ||
                   endpointCovers(c, e.remoteAddr, e.remotePort, dns);
    }
}

bool holds(const std::vector<std::uint32_t>& v, std::uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

std::uint32_t PathIds::intern(std::string_view path) {
    if (path.empty()) return 0;
    if (auto it = mIds.find(path); it != mIds.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(mIds.size() + 1);
    mIds.emplace(std::string(path), id);
    return id;
}

std::uint32_t PathIds::find(std::string_view path) const {
    if (path.empty()) return 0;
    auto it = mIds.find(path);
    return it == mIds.end() ? 0 : it->second;
}

CompiledRule CompiledRule::compile(const TarvelleRule& rule, PathIds& pathIds) {
    CompiledRule out;
    out.onoff = rule.u32ForKey("onoff");
    out.list = rule.u32ForKey("list");
    out.type = rule.type().value_or(0);
    out.action = rule.u32ForKey("action");
    out.call = rule.call().value_or(0);
    out.filter = out.onoff == RuleFlag::kOn && out.list == RuleList::kConnection && out.type == RuleType::kFilter;
    out.asksGroups = rule.group() != nullptr;

    for (const auto& c : enabledEntries<TarvelleConn>(rule.connection())) {
        out.connRestricts = true;
        out.conns.push_back(compileConn(*c));
    }
    for (const auto& a : enabledEntries<TarvelleAppl>(rule.application())) {
        out.applRestricts = true;
        if (const List* paths = a->appls())
            for (const ListItem& p : *paths)
                if (const auto* text = std::get_if<std::string>(&p); text && !text->empty())
                    out.paths.push_back(pathIds.intern(*text));
    }
    std::sort(out.paths.begin(), out.paths.end());
    out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
    for (const auto& u : enabledEntries<TarvelleUser>(rule.user())) {
        out.userRestricts = true;
        if (u->uid()) out.uids.push_back(*u->uid());
    }
    for (const auto& g : enabledEntries<TarvelleGroup>(rule.group())) {
        out.groupRestricts = true;
        if (g->gid()) out.gids.push_back(*g->gid());
    }
    if (auto range = rule.partForKey<TarvelleNumb>("process")) {
        out.hasProcess = true;
        out.process = rangeOf(*range);
    }
    if (const std::string* intf = rule.interface(); intf && !intf->empty() && *intf != "#any") {
        out.hasInterface = true;
        out.interface = *intf;
    }
    return out;
}

bool CompiledRule::covers(const EventKey& key, const std::vector<std::uint32_t>& eventGids, const DnsAddresses& dns,
                          bool applicationKnown) const {
    const SocketEvent& e = key.event;
    // The cheap words first; the order does not change the answer.
    if (hasProcess && !process.covers(e.pid)) return false;
    if (userRestricts && !holds(uids, e.uid)) return false;
    if (!applicationKnown && applRestricts &&
        (key.pathId == 0 || !std::binary_search(paths.begin(), paths.end(), key.pathId)))
        return false;
    if (hasInterface && !interfaceCovers(interface, e.interface)) return false;
    if (groupRestricts &&
        std::none_of(gids.begin(), gids.end(), [&](std::uint32_t g) { return holds(eventGids, g); }))
        return false;
    if (connRestricts && std::none_of(conns.begin(), conns.end(), [&](const CompiledConn& c) {
            return connCovers(c, e, dns);
        }))
        return false;
    return true;
}

}  // namespace tarvelle::kpeer
