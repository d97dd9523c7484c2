// libFuzzer target: arbitrary bytes as a user or group list.
#include "AccountsFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvelle::test::accountsFuzzOne(data, size);
    return 0;
}
