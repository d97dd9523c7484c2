/*
 * Replays saved fuzzer inputs for the reader and accounts targets through the same one-input entry
 * points. Each test passes only if replayFuzzInputs reports more than zero inputs, so an empty
 * folder fails.
 */
#include <gtest/gtest.h>

#include "fuzz/AccountsFuzzInput.h"
#include "fuzz/ReaderFuzzInput.h"

// Inputs the fuzzers once failed on, and their seeds, replayed on every build.
TEST(ReaderFuzzRegressions, SavedInputsReplayCleanly) {
    EXPECT_GT(tarvelle::test::replayFuzzInputs(TARVELLE_FUZZ_REGRESSIONS "/reader-fuzz",
                                               [](const std::uint8_t* data, std::size_t size) {
                                                   tarvelle::test::readerFuzzOne(data, size);
                                               }),
              0);
}

TEST(AccountsFuzzRegressions, SavedInputsReplayCleanly) {
    EXPECT_GT(tarvelle::test::replayFuzzInputs(TARVELLE_FUZZ_REGRESSIONS "/accounts-fuzz",
                                               tarvelle::test::accountsFuzzOne),
              0);
}
