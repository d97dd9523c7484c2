// Which process owns a local IPv4 socket: the kernel's socket diagnostics
// give the socket's inode, a cached inode -> pid map built from
// /proc/PID/fd gives the process. Owned by NetfilterSource, used on the
// peer's thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/Result.h"

namespace tarvelle::kpeer {

class SocketOwners {
public:
    struct Owner {
        std::uint32_t pid = 0;  // 0: not found
        std::optional<std::uint32_t> uid;
        std::uint64_t inode = 0;
    };

    SocketOwners() = default;
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    Result<void> open();
    // The owner of the socket with that local and remote end (host order).
    Owner find(std::uint8_t proto, std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
               std::uint16_t remotePort);

    // Every listening IPv4 TCP socket; false when the kernel could not be asked.
    struct Listener {
        std::uint32_t addr = 0;  // host order
        std::uint16_t port = 0;
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;
    };
    bool listeners(std::vector<Listener>& out);
    // The process holding a socket inode; 0 when none is found.
    std::uint32_t processOf(std::uint64_t inode) { return inode ? pidOf(inode) : 0; }

    // "socket:[1234]" -> 1234; none for another link.
    static std::optional<std::uint64_t> socketInode(const char* link, std::size_t size);

private:
    struct Diag {
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;
    };
    std::optional<Diag> diag(std::uint8_t proto, std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                             std::uint16_t dport);
    std::uint32_t pidOf(std::uint64_t inode);
    // Adds every socket of pid to the map; true when wanted is among them.
    bool scanProcess(pid_t pid, std::uint64_t wanted);
    void remember(pid_t pid);

    int mFd = -1;
    std::uint32_t mSeq = 0;
    std::unordered_map<std::uint64_t, pid_t> mInodes;
    std::deque<pid_t> mRecent;  // owners found lately, looked at first
};

}  // namespace tarvelle::kpeer
