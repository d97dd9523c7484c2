/*
 * Turns one captured packet into the texts of its dump block: a three-line header from its length,
 * time and endpoints, and offset, hex and character columns that dumpLine builds sixteen bytes at
 * a time. buildPacketDump joins every line of a payload, while the data view calls dumpLine itself
 * for only the lines it paints, so both share one layout.
 */
#include "PacketDump.h"

#include <chrono>
#include <cstdio>

#include "client/Utilities.h"
#include "records/TarvellePckt.h"

namespace tarvelle::bytescope {

namespace {

// Two uppercase hex digits, high nibble first, then the separator: 0x3A with " " gives "3A ".
void appendHex(std::string& out, std::uint8_t b, const char* tail) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
    out.append(tail);
}

std::string offsetText(std::uint32_t offset) {
    char buf[16];
    // Six lowercase hex digits at least, more when the value needs them.
    std::snprintf(buf, sizeof buf, "%06x", offset);
    return buf;
}

}  // namespace

bool isInbound(const TarvellePckt& pckt) { return pckt.direction() == PcktDirection::kIn; }

DumpLine dumpLine(const std::uint8_t* data, std::size_t n, std::size_t line, std::uint32_t streamOffset) {
    DumpLine out;
    const std::size_t first = line * kBytesPerLine;
    if (!data || first >= n) return out;
    const std::size_t end = std::min(n, first + kBytesPerLine);
    out.hex.reserve(4 * kBytesPerLine);
    out.ascii.reserve(kBytesPerLine);
    out.offset = offsetText(streamOffset + static_cast<std::uint32_t>(first));
    for (std::size_t j = first; j < end; ++j) {
        const std::size_t i = j + 1;  // counted from 1 within the packet
        const std::uint8_t b = data[j];
        out.ascii.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
        // i counts from 1, so the 16th byte of a line and the payload's last byte get no
        // separator, the 8th gets three blanks and the rest one; a full line is 16 pairs, 14
        // single gaps and one triple gap, 49 characters.
        if (i == n || i % kBytesPerLine == 0) {
            appendHex(out.hex, b, "");
        } else {
            appendHex(out.hex, b, i % 8 == 0 ? "   " : " ");
        }
    }
    return out;
}

std::string dumpHeader(const TarvellePckt& pckt) {
    const Data* data = pckt.data();
    const unsigned long n = data ? static_cast<unsigned long>(data->size()) : 0;
    char first[96];
    std::snprintf(first, sizeof first, "data: dec %lu, hex 0x%lx\n", n, n);
    // The time is read as microseconds and cut to whole seconds; a packet without a time shows the
    // clock's epoch.
    const std::uint64_t seconds = pckt.time().value_or(0) / 1000000u;
    const auto when = Utilities::Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
    std::string head = first;
    head += "date: " + Utilities::dateToString(when) + "\n";
    const bool inbound = isInbound(pckt);
    const std::string loc = pckt.hrLocAddrPort();
    const std::string rem = pckt.hrRemAddrPort();
    head += "addr: " + (inbound ? rem : loc) + " -> " + (inbound ? loc : rem);
    return head;
}

PacketDumpText buildPacketDump(std::uint32_t streamOffset, const TarvellePckt& pckt) {
    PacketDumpText out;
    out.head = dumpHeader(pckt);
    const Data* data = pckt.data();
    // Without payload the three columns stay empty and only the header is filled.
    if (!data || data->empty()) return out;
    const std::size_t n = data->size();
    const std::size_t lines = dumpLineCount(n);
    out.bytes.reserve(8 * lines);
    out.hex.reserve(4 * n);
    out.ascii.reserve(n + lines);
    for (std::size_t k = 0; k < lines; ++k) {
        DumpLine l = dumpLine(data->data(), n, k, streamOffset);
        // Newlines go between lines and never after the last, so the k-th line of every column
        // stays on the same row.
        if (k > 0) {
            out.bytes.push_back('\n');
            out.hex.push_back('\n');
            out.ascii.push_back('\n');
        }
        out.bytes += l.offset;
        out.hex += l.hex;
        out.ascii += l.ascii;
    }
    return out;
}

}  // namespace tarvelle::bytescope
