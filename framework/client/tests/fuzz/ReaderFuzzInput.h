// One fuzz input through the reader: shared by the libFuzzer target and the
// regression test that replays saved inputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/TarvelleException.h"
#include "client/WireFraming.h"
#include "../ProbeRecords.h"

namespace tarvelle::test {

// The first byte picks the piece size the stream arrives in (0: all at once);
// a small limit makes the oversize path reachable.
inline std::size_t readerFuzzOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] == 0 ? size : data[0];
    ++data;
    --size;
    std::size_t delivered = 0;
    FrameReader reader(4096);
    auto deliver = [&delivered](TransRef t) {
        // Every transaction carries a message, with or without body.
        if (!t || !t->mesg()) __builtin_trap();
        delivered += t->mesg()->tran() & 1;
        if (CodableRef body = t->body()) (void)body->serialize();
    };
    try {
        std::size_t off = 0;
        while (off < size) {
            const std::size_t n = reader.feed(ByteView(data + off, std::min(piece, size - off)));
            off += n;
            while (reader.next(deliver)) {
            }
            if (n == 0) __builtin_trap();  // full without a whole record: the limit check must have raised
        }
    } catch (const TarvelleException&) {
        // A broken stream is a valid outcome.
    }
    if (reader.held() > 4096 || reader.capacity() > 2 * 4096 + 10) __builtin_trap();
    return delivered;
}

}  // namespace tarvelle::test
