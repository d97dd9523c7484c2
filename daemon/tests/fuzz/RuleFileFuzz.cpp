// libFuzzer target: arbitrary bytes as the rule file.
#include "RuleFileFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvelle::test::ruleFileFuzzOne(data, size);
    return 0;
}
