// What the netfilter source of socket events reads from the peer's settings
// ("netfilter" object of the settings file, --netfilter on the command line).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/Result.h"

namespace tarvelle::kpeer {

struct NetfilterSettings {
    // Whether real traffic is decided at all; on under the installed layout
    // (no TARVELLE_ROOT), off otherwise.
    bool enabled = false;
    // Queue of the first packet of each new connection.
    std::uint16_t queueNum = 4707;
    // Queue of the later packets of connections whose rule captures packets:
    // copied and accepted at once.
    std::uint16_t captureQueueNum = 4708;
    // Packets the kernel keeps queued at most (held ones included); past that
    // new connections are dropped. Room for the per-user limits of many users.
    std::uint32_t queueMaxLen = 16384;
    // Open: while no peer reads the queue (a crash) traffic passes. Closed:
    // it is dropped, and a fresh peer holds new connections until the daemon
    // has put the rules back (at most daemonWait; 0: not at all).
    bool failOpen = true;
    std::chrono::milliseconds daemonWait{10000};
    // What one user (or the other machines, for incoming connections) may
    // keep waiting at most: connections held for an answer, and packets
    // without a verdict. Past either, that user's new connections get the
    // no-answer verdict at once, so no user can fill the queue.
    std::uint32_t heldPerUser = 256;
    std::uint32_t queuedPerUser = 1024;
    // Incoming connections to this machine's listeners are decided too.
    bool incoming = true;
    // Destination ports and addresses (a.b.c.d or a.b.c.d/n) never queued.
    std::vector<std::uint16_t> excludePorts;
    std::vector<std::string> excludeAddresses;
    // New IPv6 connections are dropped instead of passing unqueued.
    bool dropIpv6 = false;
    std::string iptables = "/usr/sbin/iptables-nft";
    std::string ip6tables = "/usr/sbin/ip6tables-nft";
    // Name of the peer's chains: NAME-out, NAME-in (NAME-v6 for IPv6).
    std::string chain = "tarvelle";
    // A retransmitted first packet of a connection decided this recently
    // gets the same verdict without a new event.
    std::chrono::milliseconds decidedKeep{3000};
};

// The settings with the "netfilter" object's keys applied over s; the reason for a bad value.
Result<NetfilterSettings> loadNetfilterSettings(const nlohmann::json& j, NetfilterSettings s);
// "a.b.c.d" or "a.b.c.d/n".
bool isIpv4Prefix(const std::string& text);

}  // namespace tarvelle::kpeer
