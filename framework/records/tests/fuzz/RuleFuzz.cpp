// libFuzzer target: one rule record through the reader of each rule-file version.
#include "RuleFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvelle::test::ruleFuzzOne(data, size);
    return 0;
}
