// Whether a filter rule covers a socket event.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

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

// Lower-cased host name, the key of DnsAddresses.
std::string dnsKey(std::string_view name);

}  // namespace tarvelle::kpeer
