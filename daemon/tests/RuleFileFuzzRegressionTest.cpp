#include <gtest/gtest.h>

#include "fuzz/RuleFileFuzzInput.h"

// Inputs the rule-file fuzzer once failed on, and its seeds, replayed on every build.
TEST(RuleFileFuzzRegressions, SavedInputsReplayCleanly) {
    EXPECT_GT(tarvelle::test::replayFuzzInputs(TARVELLE_FUZZ_REGRESSIONS "/rulefile-fuzz",
                                               tarvelle::test::ruleFileFuzzOne),
              0);
}
