// One fuzz input through the rule-file reader, then round trip through the
// writer's encoding: shared by the libFuzzer target and the regression test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/RuleFile.h"
#include "support/FuzzSupport.h"

namespace tarvelle::test {

inline void ruleFileFuzzOne(const std::uint8_t* data, std::size_t size) {
    const Data bytes(data, data + size);
    RuleFileRead read = RuleFile::parse(bytes);
    using Status = RuleFileRead::Status;
    fuzzCheck(read.status == Status::Read || (read.rules.empty() && !read.whole), "only a read file has rules");
    if (read.rules.empty()) return;

    // What a save writes is read back whole, and writing that again gives the same bytes.
    const auto first = RuleFile::encode(read.rules);
    if (!first) return;  // refused: the save keeps the old file
    RuleFileRead back = RuleFile::parse(*first);
    fuzzCheck(back.status == Status::Read && back.whole, "a saved file is read back whole");
    fuzzCheck(back.rules.size() == read.rules.size(), "a saved file holds every rule");
    const auto second = RuleFile::encode(back.rules);
    fuzzCheck(second && *second == *first, "read, save, read gives the same file");
}

}  // namespace tarvelle::test
