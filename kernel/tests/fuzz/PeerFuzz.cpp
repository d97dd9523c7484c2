// libFuzzer target: arbitrary bytes as one client's stream, interleaved with
// test-control lines, through the peer's session and dispatch code.
#include "PeerFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvelle::test::peerFuzzOne(data, size);
    return 0;
}
