#include "daemon/LogReader.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvelle {

namespace {

constexpr std::string_view kBreak = "\r\n";

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asAscii(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// Where the line that holds offset pos begins, looking back from pos (the
// bytes from pos to end hold no break): the offset of the break before it, or
// none when the line starts the file.
std::optional<std::uint64_t> breakBefore(const LogReadAt& readAt, std::uint64_t pos, std::uint64_t end,
                                         std::size_t window, bool* ok) {
    *ok = true;
    std::string chunk;
    while (pos > 0) {
        const std::uint64_t from = pos > window ? pos - window : 0;
        // One byte past pos, for a break that straddles the step's edge.
        const std::uint64_t to = std::min(pos + 1, end);
        if (!readAt(from, static_cast<std::size_t>(to - from), chunk)) {
            *ok = false;
            return std::nullopt;
        }
        const auto at = chunk.rfind(kBreak);
        if (at != std::string::npos) return from + at;
        pos = from;
    }
    return std::nullopt;
}

}  // namespace

std::string readLogBackward(const LogReadAt& readAt, std::uint64_t size, std::uint32_t count,
                            const LogSendBlock& send, const LogReadLimits& limits) {
    const std::size_t window = std::max<std::size_t>(limits.window, 2);
    const std::size_t maxLine = std::max(limits.maxLine, window);
    std::string block;
    block.reserve(limits.blockReserve);
    std::uint32_t taken = 0;
    // True while more lines may be taken.
    const auto take = [&](std::string_view piece) {
        if (isAscii(piece))
            block += piece;
        else
            block += asAscii(piece);
        block += kBreak;
        ++taken;
        if (block.size() > limits.blockLimit) {
            send(std::move(block));
            block = std::string();
            block.reserve(limits.blockReserve);
        }
        return taken < count;
    };

    // Everything before end is unread; end is the start of a line break or the file's size.
    std::uint64_t end = size;
    std::string text;
    while (taken < count) {
        std::uint64_t start = end > window ? end - window : 0;
        if (!readAt(start, static_cast<std::size_t>(end - start), text)) break;
        // A window inside one long line: grow it back to a break, the file's
        // start or the longest line read whole.
        while (start > 0 && text.find(kBreak) == std::string::npos && end - start < maxLine) {
            std::uint64_t from = start > window ? start - window : 0;
            if (end > maxLine) from = std::max(from, end - maxLine);
            std::string more;
            if (!readAt(from, static_cast<std::size_t>(start - from), more)) return block;
            text.insert(0, more);
            start = from;
        }
        if (start > 0 && text.find(kBreak) == std::string::npos) {
            // Longer than the longest whole line: its beginning goes once as a
            // cut line, the rest of it is passed over.
            bool ok = false;
            const auto brk = breakBefore(readAt, start, end, window, &ok);
            if (!ok) break;
            const std::uint64_t lineStart = brk ? *brk + kBreak.size() : 0;
            std::string head;
            if (!readAt(lineStart, static_cast<std::size_t>(std::min<std::uint64_t>(maxLine, end - lineStart)), head))
                break;
            if (!take(head) || !brk) break;
            end = *brk;
            continue;
        }

        // Pieces between the breaks; the first one may be the cut end of an
        // older line unless the window starts the file.
        std::vector<std::string_view> pieces;
        std::size_t from = 0;
        for (;;) {
            const auto at = text.find(kBreak, from);
            if (at == std::string::npos) break;
            pieces.emplace_back(text.data() + from, at - from);
            from = at + kBreak.size();
        }
        pieces.emplace_back(text.data() + from, text.size() - from);
        const std::size_t first = start == 0 ? 0 : 1;
        bool more = true;
        for (std::size_t i = pieces.size(); more && i > first; --i) more = take(pieces[i - 1]);
        if (!more || start == 0) break;
        end = start + pieces.front().size();
    }
    return block;
}

}  // namespace tarvelle
