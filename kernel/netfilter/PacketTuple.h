// The connection a queued IPv4 packet belongs to, read from its headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvelle::kpeer {

struct PacketTuple {
    std::uint8_t proto = 0;  // IPPROTO_TCP or IPPROTO_UDP
    std::uint32_t src = 0;   // host order
    std::uint32_t dst = 0;
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    auto operator<=>(const PacketTuple&) const = default;
};

// The tuple of a TCP or UDP packet; none for another protocol, a fragment
// after the first, or headers cut short.
std::optional<PacketTuple> parseIpv4(const std::uint8_t* data, std::size_t size);

// Where the TCP or UDP payload of such a packet lies: offset and length
// (within the IP total length); none when its headers are cut short.
struct PayloadSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};
std::optional<PayloadSpan> transportPayload(const std::uint8_t* data, std::size_t size);

}  // namespace tarvelle::kpeer
