// The texts of one packet's block in a stream dump: header lines, offsets,
// hex bytes and printable characters. Pure functions, no widgets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/ProtocolNumbers.h"

namespace tarvelle {

class TarvellePckt;

namespace bytescope {

// One dump line of a payload (16 bytes or fewer for the last), without newline.
struct DumpLine {
    std::string offset;  // "%06x" of the line's stream offset
    std::string hex;     // "%02X" pairs, one blank apart, three after the eighth
    std::string ascii;   // the byte for 32..126, "." otherwise
};

// The four texts of a block; no column ends with a newline.
struct PacketDumpText {
    std::string head;
    std::string bytes;
    std::string hex;
    std::string ascii;
};

inline constexpr std::size_t kBytesPerLine = 16;

// The packet came in to this machine: shown remote -> local, tinted green.
bool isInbound(const TarvellePckt& pckt);

inline std::size_t dumpLineCount(std::size_t payloadLength) {
    return (payloadLength + kBytesPerLine - 1) / kBytesPerLine;
}

// Line `line` (from 0) of a payload of n bytes whose first byte sits at
// stream offset `streamOffset`. Offsets wrap at 32 bits like the stream count.
DumpLine dumpLine(const std::uint8_t* data, std::size_t n, std::size_t line, std::uint32_t streamOffset);

// The three header lines (no final newline): payload length, capture date,
// and the endpoints (remote first for inbound packets).
std::string dumpHeader(const TarvellePckt& pckt);

// The whole block: its lines joined with newlines.
PacketDumpText buildPacketDump(std::uint32_t streamOffset, const TarvellePckt& pckt);

}  // namespace bytescope
}  // namespace tarvelle
