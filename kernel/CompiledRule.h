// Rules' matching parts in flat form, made once when a rule enters the table,
// so matching an event reads plain words instead of record keys. All rules'
// forms live in a few shared arrays, so a walk over many rules reads memory
// in a row instead of one heap block per rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "RuleMatcher.h"

namespace tarvelle::kpeer {

// One id per name the rules hold (application paths, host names, interfaces);
// 0 is no name at all.
class NameIds {
public:
    std::uint32_t intern(std::string_view name);
    // 0 for a name no rule holds.
    std::uint32_t find(std::string_view name) const;
    const std::string& name(std::uint32_t id) const { return *mNames[id - 1]; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> mIds;
    std::vector<const std::string*> mNames;  // id - 1 -> the map's own key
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
    std::uint32_t host = 0;  // name id of a host-name address (dnsKey), resolved when matching
    CompiledRange addr;
    CompiledRange port;
};

// Where one rule's entries sit in a side array.
struct Slice {
    std::uint32_t at = 0;
    std::uint32_t count = 0;
};

enum class InterfaceWord : std::uint8_t { kAny, kWired, kWireless, kNamed };

struct CompiledRule {
    // What the peer reads off every rule.
    std::uint32_t type = 0, action = 0, call = 0;
    bool live = false;        // the slot holds a rule
    bool filter = false;      // onoff 1, filter list and type
    bool asksGroups = false;  // names a group (the event's groups must be known)

    // A part restricts only when it has an enabled entry.
    bool connRestricts = false, applRestricts = false, userRestricts = false, groupRestricts = false;
    bool hasProcess = false;
    InterfaceWord interface = InterfaceWord::kAny;
    std::uint32_t interfaceName = 0;  // kNamed: its name id
    CompiledRange process;
    Slice conns;  // in CompiledRules' connection array
    Slice paths;  // sorted path ids of all enabled application entries, in the id array
    Slice uids;
    Slice gids;
};

// The event as matching needs it: its names looked up once, its interface's
// kind read only when a rule asks.
struct EventKey {
    const SocketEvent& event;
    std::uint32_t pathId = 0;
    std::uint32_t interfaceId = 0;
    mutable std::optional<InterfaceKind> interfaceKind;
};

// Every rule's compiled form, in slots that stay put while other rules come
// and go.
class CompiledRules {
public:
    std::uint32_t add(const TarvelleRule& rule);
    void release(std::uint32_t slot);
    const CompiledRule& operator[](std::uint32_t slot) const { return mRules[slot]; }

    EventKey keyOf(const SocketEvent& event) const;
    std::span<const std::uint32_t> paths(const CompiledRule& rule) const { return ids(rule.paths); }
    std::span<const CompiledConn> conns(const CompiledRule& rule) const {
        return {mConns.data() + rule.conns.at, rule.conns.count};
    }

    // ruleCoversEvent, on the flat form; the application part is left out when
    // the caller already knows it covers.
    bool covers(const CompiledRule& rule, const EventKey& e, const std::vector<std::uint32_t>& gids,
                const DnsAddresses& dns, bool applicationKnown = false) const;

private:
    std::span<const std::uint32_t> ids(Slice s) const { return {mIds.data() + s.at, s.count}; }
    Slice pushIds(const std::vector<std::uint32_t>& v);
    // Inline: the walk spends most of its time here.
    inline bool connCovers(const CompiledConn& c, const SocketEvent& e, const DnsAddresses& dns) const;
    inline bool addrCovers(const CompiledConn& c, std::uint32_t v, const DnsAddresses& dns) const;
    bool hostCovers(std::uint32_t host, std::uint32_t v, const DnsAddresses& dns) const;
    void compactIfSparse();

    std::vector<CompiledRule> mRules;
    std::vector<std::uint32_t> mFree;  // released slots
    std::vector<CompiledConn> mConns;
    std::vector<std::uint32_t> mIds;  // paths, uids, gids
    std::size_t mDeadConns = 0, mDeadIds = 0;  // left behind by released or replaced rules
    NameIds mPaths;
    NameIds mNames;  // host names and interfaces
};

}  // namespace tarvelle::kpeer
