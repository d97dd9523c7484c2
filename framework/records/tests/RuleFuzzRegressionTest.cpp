#include <gtest/gtest.h>

#include "fuzz/RuleFuzzInput.h"

// Inputs the rule fuzzer once failed on, and its seeds, replayed on every build.
TEST(RuleFuzzRegressions, SavedInputsReplayCleanly) {
    EXPECT_GT(tarvelle::test::replayFuzzInputs(TARVELLE_FUZZ_REGRESSIONS "/rule-fuzz", tarvelle::test::ruleFuzzOne),
              0);
}
