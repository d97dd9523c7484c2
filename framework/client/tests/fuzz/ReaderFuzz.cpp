// libFuzzer target: arbitrary bytes into the reader's reassembly and record decoding.
#include "ReaderFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvelle::test::readerFuzzOne(data, size);
    return 0;
}
