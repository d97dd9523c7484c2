#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/PeerFuzzInput.h"
#include "support/ChildProcesses.h"

// Inputs the peer's fuzzer once found troublesome, and its seeds, replayed on every build.
TEST(PeerFuzzRegressions, SavedInputsReplayCleanly) {
    tarvelle::test::TempDir root("tarvelle-peer-fuzz");
    tarvelle::test::EnvOverride env("TARVELLE_ROOT", root.path());
    const std::filesystem::path dir = TARVELLE_PEER_FUZZ_REGRESSIONS;
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tarvelle::testing::peerFuzzOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}
