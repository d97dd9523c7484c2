#include <gtest/gtest.h>

#include "fuzz/PeerFuzzInput.h"
#include "support/ChildProcesses.h"
#include "support/FuzzSupport.h"

// Inputs the peer's fuzzer once found troublesome, and its seeds, replayed on every build.
TEST(PeerFuzzRegressions, SavedInputsReplayCleanly) {
    tarvelle::test::TempDir root("tarvelle-peer-fuzz");
    tarvelle::test::EnvOverride env("TARVELLE_ROOT", root.path());
    EXPECT_GT(tarvelle::test::replayFuzzInputs(TARVELLE_FUZZ_REGRESSIONS "/peer-fuzz", tarvelle::test::peerFuzzOne),
              0);
}
