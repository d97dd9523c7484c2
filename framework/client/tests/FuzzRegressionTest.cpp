#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/ReaderFuzzInput.h"

// Inputs the fuzzer once found troublesome, replayed on every build.
TEST(ReaderFuzzRegressions, SavedInputsReplayCleanly) {
    const std::filesystem::path dir = TARVELLE_FUZZ_REGRESSIONS;
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tarvelle::testing::readerFuzzOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}
