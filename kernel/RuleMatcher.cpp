/*
 * Decides whether a rule covers a socket event. ruleCoversEvent checks each part the rule has in
 * turn (connections, applications, users, groups, process range, interface) through anyEnabled,
 * which lets a part pass when it has no enabled entry. Connection entries narrow by direction,
 * protocol and endpoint, then test address and port ranges, with host names looked up in the DNS
 * map under dnsKey. Interface kinds are read from a folder whose root a mutex guards, so tests can
 * swap it.
 */
#include "RuleMatcher.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tarvelle::kpeer {

namespace {

// An absent flag counts as 0, so only an explicit kOn enables an entry.
bool on(std::optional<std::uint32_t> enabled) { return enabled.value_or(0) == RuleFlag::kOn; }

bool inRange(const TarvelleNumb& n, std::uint32_t v) {
    // A 0..0 range means no limit; an end below its begin is raised to the begin, so begin 80 with
    // end 0 covers only 80.
    if (n.beg() == 0 && n.end() == 0) return true;
    return v >= n.beg() && v <= std::max(n.beg(), n.end());
}

// A null address covers any value. A named address covers only what the DNS map holds for it, so
// an unresolved name covers nothing; otherwise the numeric range decides.
bool addrCovers(const TarvelleAddr* addr, std::uint32_t v, const DnsAddresses& dns) {
    if (!addr) return true;
    if (addr->addr() && !addr->addr()->empty()) {
        auto it = dns.find(dnsKey(*addr->addr()));
        return it != dns.end() && it->second.contains(v);
    }
    return inRange(*addr, v);
}

bool endpointCovers(const TarvelleConn& c, std::uint32_t addr, std::uint32_t port, const DnsAddresses& dns) {
    auto a = c.addr();
    auto p = c.port();
    return addrCovers(a.get(), addr, dns) && (!p || inRange(*p, port));
}

bool connectionCovers(const TarvelleConn& c, const SocketEvent& e, const DnsAddresses& dns) {
    switch (c.direction().value_or(ConnDirection::kAny)) {
        case ConnDirection::kIncoming: if (e.direction != SockDirection::kIncoming) return false; break;
        case ConnDirection::kOutgoing: if (e.direction != SockDirection::kOutgoing) return false; break;
        case ConnDirection::kListener: if (e.direction != SockDirection::kListener) return false; break;
        default: break;
    }
    switch (c.protocol().value_or(ConnProtocol::kAny)) {
        case ConnProtocol::kTcp: if (e.proto != IpProto::kTcp) return false; break;
        case ConnProtocol::kUdp: if (e.proto != IpProto::kUdp) return false; break;
        default: break;
    }
    // Without a named endpoint, either the local or the remote side may match.
    switch (c.endpoint().value_or(ConnEndpoint::kAny)) {
        case ConnEndpoint::kLocal: return endpointCovers(c, e.localAddr, e.localPort, dns);
        case ConnEndpoint::kRemote: return endpointCovers(c, e.remoteAddr, e.remotePort, dns);
        default:
            return endpointCovers(c, e.localAddr, e.localPort, dns) ||
                   endpointCovers(c, e.remoteAddr, e.remotePort, dns);
    }
}

// True when the list has no enabled entry or one enabled entry passes.
template <class T, class Pred>
bool anyEnabled(const List* list, Pred pred) {
    if (!list) return true;
    bool sawEnabled = false;
    for (const ListItem& item : *list) {
        auto entry = entryAt<T>(item);
        if (!entry || !on(entry->enabled())) continue;
        sawEnabled = true;
        if (pred(*entry)) return true;
    }
    // A list with no entries, or only disabled entries or entries of another kind, covers
    // everything.
    return !sawEnabled;
}

std::mutex gNetRootLock;
std::string gNetRoot = "/sys/class/net";

std::string netRoot() {
    std::lock_guard guard(gNetRootLock);
    return gNetRoot;
}

// The Linux ARPHRD_LOOPBACK hardware type, as read from an interface's type file.
constexpr int kArphrdLoopback = 772;

}  // namespace

bool interfaceCovers(const std::string& wanted, const std::string& seen) {
    if (wanted.empty() || wanted == "#any") return true;
    if (wanted == "#wired") return interfaceKind(seen) == InterfaceKind::kWired;
    if (wanted == "#wireless") return interfaceKind(seen) == InterfaceKind::kWireless;
    return wanted == seen;
}

void setNetClassRoot(std::string root) {
    std::lock_guard guard(gNetRootLock);
    gNetRoot = std::move(root);
}

InterfaceKind interfaceKind(std::string_view name) {
    // The name comes from the event: it must stay one entry of the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return InterfaceKind::kNone;
    if (name == "lo") return InterfaceKind::kLoopback;
    const std::filesystem::path dir = std::filesystem::path(netRoot()) / std::string(name);
    std::error_code ec;
    // Errors from exists land in ec and read as absent, so an unreadable folder falls through to
    // the type check.
    if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec))
        return InterfaceKind::kWireless;
    int type = 0;
    // A missing or unparsable type file leaves the interface wired.
    if (std::ifstream typeFile(dir / "type"); typeFile >> type && type == kArphrdLoopback)
        return InterfaceKind::kLoopback;
    return InterfaceKind::kWired;
}

std::string dnsKey(std::string_view name) {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
    while (!key.empty() && key.back() == '.') key.pop_back();
    return key;
}

bool ruleCoversEvent(const TarvelleRule& rule, const SocketEvent& e, const std::vector<std::uint32_t>& gids,
                     const DnsAddresses& dns) {
    if (!anyEnabled<TarvelleConn>(rule.connection(),
                                  [&](const TarvelleConn& c) { return connectionCovers(c, e, dns); }))
        return false;
    // An event without a path matches no application entry, so an application part with enabled
    // entries then fails; an entry with no path list never covers either.
    const std::string path = e.path.value_or("");
    if (!anyEnabled<TarvelleAppl>(rule.application(), [&](const TarvelleAppl& a) {
            const List* paths = a.appls();
            if (!paths) return false;
            return std::any_of(paths->begin(), paths->end(), [&](const ListItem& p) {
                const auto* text = std::get_if<std::string>(&p);
                return text && !path.empty() && *text == path;
            });
        }))
        return false;
    if (!anyEnabled<TarvelleUser>(rule.user(), [&](const TarvelleUser& u) { return u.uid() == e.uid; }))
        return false;
    if (!anyEnabled<TarvelleGroup>(rule.group(), [&](const TarvelleGroup& g) {
            // A group entry without a gid never covers; gids are the event's groups as the caller
            // loaded them.
            return g.gid() && std::find(gids.begin(), gids.end(), *g.gid()) != gids.end();
        }))
        return false;
    // The process range uses the same 0..0-means-any rule as ports.
    if (auto range = rule.nestedForKey<TarvelleNumb>("process"); range && !inRange(*range, e.pid)) return false;
    if (const std::string* intf = rule.interface(); intf && !interfaceCovers(*intf, e.interface)) return false;
    return true;
}

}  // namespace tarvelle::kpeer
