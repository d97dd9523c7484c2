// The peer's own iptables-nft chains: the first packet of every new IPv4
// connection goes to the queue. Installed at start (after removing what a
// crashed run left), removed at stop. Owned by NetfilterSource.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NetfilterSettings.h"
#include "client/Result.h"

namespace tarvelle::kpeer {

// Packet mark of a denied TCP connection's first packet when it is sent back
// through the chain: the chain answers it with a reset.
inline constexpr std::uint32_t kResetMark = 0x74760001;
// Packet mark of an allowed first packet sent back through the chain: the
// chain copies the bits below the flag (the deciding rule's id) to the
// connection's mark, for its counters, and accepts it.
inline constexpr std::uint32_t kAllowedFlag = 0x80000000;

// Connection mark bit of a connection whose rule captures packets (set with
// the rule's id); its later packets carry the mark to the capture queue.
inline constexpr std::uint32_t kCaptureFlag = 0x40000000;
// Packet mark bit of a captured packet that goes against the connection's
// first packet.
inline constexpr std::uint32_t kReplyFlag = 0x20000000;
// Connection mark bits: the first packet came in (the counters' and copies'
// direction), and the rule collects statistics (its connections are dumped).
inline constexpr std::uint32_t kIncomingFlag = 0x10000000;
inline constexpr std::uint32_t kStatsFlag = 0x08000000;
// The deciding rule's id in a mark; a rule whose id needs more bits is not marked.
inline constexpr std::uint32_t kRuleIdMask = 0x07FFFFFF;

class NetfilterTable {
public:
    explicit NetfilterTable(const NetfilterSettings& settings) : mSettings(settings) {}

    // Removes what an earlier run left, then installs; the reason (and
    // nothing left behind) when a step fails.
    Result<void> install();
    // Removes the chains and the jumps to them; quiet about what is missing.
    void remove();
    // The commands install() runs, one argv each (argv[0] the program).
    std::vector<std::vector<std::string>> installCommands() const;

    // Runs argv (no shell); its exit status, -1 when it could not start.
    // output receives its standard output and error.
    static int run(const std::vector<std::string>& argv, std::string* output = nullptr);

private:
    const NetfilterSettings& mSettings;
};

}  // namespace tarvelle::kpeer
