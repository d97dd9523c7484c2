// One fuzz input through the rule readers of every rule-file version, then
// round trip through the current format: shared by the libFuzzer target and
// the regression test that replays saved inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "records/TarvelleRule.h"
#include "support/FuzzSupport.h"

namespace tarvelle::test {

// The first byte picks the version (2.1 to 2.9); the rest is one record as it
// follows its tag in a rule file.
inline void ruleFuzzOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint32_t version = 0x00020000u | (data[0] % 9u + 1u);
    const ByteView body(data + 1, size - 1);
    const TarvelleRule::Reader reader = TarvelleRule::readerForVersion(version);
    fuzzCheck(reader != nullptr, "every version 2.1 to 2.9 has a reader");
    auto rule = std::make_shared<TarvelleRule>();
    const std::int32_t used = ((*rule).*reader)(body, 0);
    if (used == kMalformed) return;
    fuzzCheck(used > 0 && static_cast<std::size_t>(used) <= body.size(), "a reader consumes what it was given");

    // Decode, encode, decode: the second encoding is the first.
    rule->ensureIdentity();
    Data first;
    rule->encode(first);
    auto again = std::make_shared<TarvelleRule>();
    const std::int32_t back = again->deserialize_2_9(first, 4);
    fuzzCheck(back != kMalformed, "the current reader takes back what the rule encodes to");
    fuzzCheck(static_cast<std::size_t>(back) + 4 == first.size(), "the encoding is read back whole");
    Data second;
    again->encode(second);
    fuzzCheck(second == first, "decode, encode, decode gives the same rule");
    (void)again->clone();
}

}  // namespace tarvelle::test
