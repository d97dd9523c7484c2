// A rule's matching parts in flat form, made once when the rule enters the
// table, so matching an event reads plain words instead of record keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "RuleMatcher.h"

namespace tarvelle::kpeer {

// One id per application path the rules name; 0 is no path at all.
class PathIds {
public:
    std::uint32_t intern(std::string_view path);
    // 0 for a path no rule names.
    std::uint32_t find(std::string_view path) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> mIds;
};

struct CompiledRange {
    std::uint32_t beg = 0;
    std::uint32_t end = 0;  // already max(beg, end); beg == end == 0 covers all
    bool covers(std::uint32_t v) const { return (beg == 0 && end == 0) || (v >= beg && v <= end); }
};

struct CompiledConn {
    std::uint8_t direction = 0;  // 0 any, else the SockDirection it needs
    std::uint8_t proto = 0;      // 0 any, else the IP protocol
    std::uint8_t endpoint = 0;   // ConnEndpoint: local, remote or either
    bool hasAddr = false;
    bool hasPort = false;
    CompiledRange addr;
    CompiledRange port;
    std::string host;  // dnsKey of a host-name address, resolved when matching
};

// The event as matching needs it: its path looked up once.
struct EventKey {
    const SocketEvent& event;
    std::uint32_t pathId = 0;
};

struct CompiledRule {
    // What the peer reads off every rule.
    std::uint32_t onoff = 0, list = 0, type = 0, action = 0, call = 0;
    bool filter = false;     // onoff 1, filter list and type
    bool asksGroups = false;  // has a group part (the event's groups must be known)

    // A part restricts only when it has an enabled entry.
    bool connRestricts = false, applRestricts = false, userRestricts = false, groupRestricts = false;
    std::vector<CompiledConn> conns;
    std::vector<std::uint32_t> paths;  // sorted path ids of all enabled application entries
    std::vector<std::uint32_t> uids;
    std::vector<std::uint32_t> gids;
    bool hasProcess = false;
    CompiledRange process;
    bool hasInterface = false;
    std::string interface;

    static CompiledRule compile(const TarvelleRule& rule, PathIds& paths);

    // ruleCoversEvent, on the flat form; the application part is left out when
    // the caller already knows it covers.
    bool covers(const EventKey& e, const std::vector<std::uint32_t>& gids, const DnsAddresses& dns,
                bool applicationKnown = false) const;
};

}  // namespace tarvelle::kpeer
