// Whether a filter rule covers a socket event.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "SocketEvent.h"
#include "records/TarvelleRule.h"

namespace tarvelle::kpeer {

// Host name (lower case) -> its IPv4 addresses, as the DNS feed resolved them.
using DnsAddresses = std::map<std::string, std::set<std::uint32_t>, std::less<>>;

// Every part the rule has must cover the event: connection entries,
// applications, users, groups, process range and interface. Within one part
// one enabled entry is enough; a part without enabled entries covers all.
// A host-name address covers only the addresses the DNS feed gave for it.
// The interface "#wired" covers every interface but loopback and wireless
// ones, "#wireless" those the kernel knows as wireless.
bool ruleCoversEvent(const TarvelleRule& rule, const SocketEvent& event, const std::vector<std::uint32_t>& gids,
                     const DnsAddresses& dns);

// What a rule's "#wired" and "#wireless" see in an interface: wireless when
// NET_ROOT/NAME/wireless exists, loopback for "lo" or an ARPHRD_LOOPBACK type,
// wired for any other named interface.
enum class InterfaceKind { kNone, kLoopback, kWired, kWireless };
InterfaceKind interfaceKind(std::string_view name);
// Whether a rule's interface word ("#any", "#wired", "#wireless", a name or
// none) covers the interface an event came through.
bool interfaceCovers(const std::string& wanted, const std::string& seen);
// The folder interfaces are looked up in, /sys/class/net unless a test sets
// one of its own.
void setNetClassRoot(std::string root);

// One item of a rule's list as the record kind T; null when it is another kind.
template <class T>
std::shared_ptr<T> entryAt(const ListItem& item) {
    const auto* ref = std::get_if<CodableRef>(&item);
    return ref ? std::dynamic_pointer_cast<T>(*ref) : nullptr;
}

// Lower-cased host name, the key of DnsAddresses.
std::string dnsKey(std::string_view name);

}  // namespace tarvelle::kpeer
