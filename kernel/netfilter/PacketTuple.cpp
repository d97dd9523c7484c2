/*
 * Reads an IPv4 TCP or UDP packet's protocol, addresses and ports straight from its header bytes.
 * From the same bytes it finds where the transport payload starts and how long it is.
 * transportPayload runs parseIpv4 first, so a packet that parseIpv4 rejects gets no span either.
 */
#include "PacketTuple.h"

#include <netinet/in.h>

#include <algorithm>

namespace tarvelle::kpeer {

namespace {

// Assembles big-endian bytes one at a time, so the result is in host order whatever the machine's
// byte order or p's alignment.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::optional<PacketTuple> parseIpv4(const std::uint8_t* data, std::size_t size) {
    if (!data || size < 20 || (data[0] >> 4) != 4) return std::nullopt;
    // IHL counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
    const std::size_t headerBytes = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    if (headerBytes < 20 || size < headerBytes + 4) return std::nullopt;
    if ((be16(data + 6) & 0x1FFF) != 0) return std::nullopt;  // not the first fragment: no ports
    PacketTuple t;
    t.proto = data[9];
    if (t.proto != IPPROTO_TCP && t.proto != IPPROTO_UDP) return std::nullopt;
    t.src = be32(data + 12);
    t.dst = be32(data + 16);
    t.sport = be16(data + headerBytes);
    t.dport = be16(data + headerBytes + 2);
    return t;
}

std::optional<PayloadSpan> transportPayload(const std::uint8_t* data, std::size_t size) {
    const auto tuple = parseIpv4(data, size);
    if (!tuple) return std::nullopt;
    // The payload ends at the IP total length or at the bytes copied, whichever is less: total
    // length 100 with 64 bytes copied gives end 64.
    const std::size_t end = std::min<std::size_t>(size, be16(data + 2));
    const std::size_t ipBytes = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    std::size_t headerBytes = 8;  // UDP
    if (tuple->proto == IPPROTO_TCP) {
        if (end < ipBytes + 13) return std::nullopt;
        headerBytes = static_cast<std::size_t>(data[ipBytes + 12] >> 4) * 4;
        if (headerBytes < 20) return std::nullopt;
    }
    if (end < ipBytes + headerBytes) return std::nullopt;
    return PayloadSpan{ipBytes + headerBytes, end - ipBytes - headerBytes};
}

}  // namespace tarvelle::kpeer
