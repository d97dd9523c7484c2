#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvelle {

struct LogReadLimits {
    std::size_t window = 1000;      // bytes read per step, backwards
    std::size_t blockLimit = 999;   // a block is sent once it holds more
    std::size_t blockReserve = 1500;
    // Longest line read whole; of a longer one only its first maxLine bytes
    // are sent, once.
    std::size_t maxLine = 65536;
};

// Reads exactly len bytes at offset into out; false when it cannot.
using LogReadAt = std::function<bool(std::uint64_t offset, std::size_t len, std::string& out)>;
using LogSendBlock = std::function<void(std::string&& block)>;

// Takes up to count lines of a log of size bytes, newest first, each followed
// by "\r\n", into blocks; every block that grows past the limit goes to send.
// Lines are never split between blocks nor sent twice. A file that ends with
// "\r\n" gives an empty first line. Bytes past ASCII in a line come as "\xNN".
// Answers the last block, not yet sent (possibly empty).
std::string readLogBackward(const LogReadAt& readAt, std::uint64_t size, std::uint32_t count,
                            const LogSendBlock& send, const LogReadLimits& limits = {});

}  // namespace tarvelle
