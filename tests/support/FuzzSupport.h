// Shared by the libFuzzer targets and the tests that replay the inputs they
// once failed on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarvelle::test {

// A broken invariant ends the run with its reason: libFuzzer keeps the input,
// and a replaying test fails loudly.
inline void fuzzCheck(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// Feeds every file of dir (not starting with '.') to one; the number fed.
template <typename F>
int replayFuzzInputs(const std::filesystem::path& dir, F&& one) {
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s\n", entry.path().c_str());
        one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    return replayed;
}

}  // namespace tarvelle::test
