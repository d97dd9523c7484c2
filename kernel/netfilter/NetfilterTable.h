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

    // Installs the chains in one step each table, replacing what an earlier
    // run left (a crash) without a moment in between when packets would
    // pass unqueued; the reason (and nothing left behind) when it fails.
    Result<void> install();
    // Removes the chains and the jumps to them; quiet about what is missing.
    void remove();

    // Runs argv (no shell); its exit status, -1 when it could not start.
    // output receives its standard output and error; input, when given, is
    // its standard input.
    static int run(const std::vector<std::string>& argv, std::string* output = nullptr,
                   const std::string* input = nullptr);

private:
    // iptables-restore input for one table: each chain (made, or emptied
    // when there) with its rules, and one jump to it from its hook chain.
    struct Chain {
        std::string name;
        std::string hook;  // OUTPUT or INPUT
        std::vector<std::vector<std::string>> rules;  // each: the arguments after "-A NAME"
    };
    std::string restoreInput(const std::string& ipt, const std::vector<Chain>& chains) const;
    Result<void> installTable(const std::string& ipt, const std::vector<Chain>& chains) const;
    std::vector<Chain> ipv4Chains() const;
    static void removeChain(const std::string& ipt, const std::string& chain, const char* hook);

    const NetfilterSettings& mSettings;
};

}  // namespace tarvelle::kpeer
