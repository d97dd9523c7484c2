// Which process owns a local IPv4 socket: the kernel's socket diagnostics
// give the socket's inode, a bounded inode -> pid map read from
// /proc/PID/fd gives the process. Processes in the map are watched for
// their exit, which takes them out. Owned by NetfilterSource, used on the
// peer's thread only.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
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
    // How much is remembered at most.
    struct Limits {
        std::size_t sockets = 16384;  // inode -> pid entries
        std::size_t processes = 1024;  // processes watched for their exit
        // A socket no process was found for is not looked for again this long.
        std::chrono::milliseconds missKeep{5000};
    };

    SocketOwners();
    explicit SocketOwners(Limits limits) : mLimits(limits) {}
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    Result<void> open();
    // The owner of the socket with that local and remote end (host order);
    // incoming: the first packet of a connection to this machine.
    Owner find(std::uint8_t proto, std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
               std::uint16_t remotePort, bool incoming = false);

    // Every listening IPv4 TCP socket; false when the kernel could not be asked.
    struct Listener {
        std::uint32_t addr = 0;  // host order
        std::uint16_t port = 0;
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;
    };
    bool listeners(std::vector<Listener>& out);
    // The process holding a socket inode (the socket's user's processes are
    // looked at first); 0 when none is found.
    std::uint32_t processOf(std::uint64_t inode, std::optional<std::uint32_t> uid = std::nullopt) {
        return inode ? pidOf(inode, uid) : 0;
    }

    // Readable when a process of the map has ended; onExits() forgets those.
    int exitFd() const { return mExits; }
    void onExits();

    // Sockets remembered, and process folders read so far.
    std::size_t knownSockets() const { return mInodes.size(); }
    std::size_t processesRead() const { return mRead; }

    // "socket:[1234]" -> 1234; none for another link.
    static std::optional<std::uint64_t> socketInode(const char* link, std::size_t size);

private:
    using Clock = std::chrono::steady_clock;
    struct Diag {
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;
    };
    // A process that owned a socket lately, its sockets' user, and the
    // descriptors they were at; its /proc/PID/fd folder is kept open.
    struct Recent {
        Recent() = default;
        Recent(Recent&& other) noexcept { *this = std::move(other); }
        Recent& operator=(Recent&& other) noexcept;
        ~Recent();
        pid_t pid = 0;
        int folder = -1;
        std::optional<std::uint32_t> uid;
        std::array<int, 2> fds{-1, -1};
        std::size_t next = 0;
        std::uint64_t inode = 0;  // of its last socket found
    };

    std::optional<Diag> diag(std::uint8_t proto, std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                             std::uint16_t dport);
    std::uint32_t pidOf(std::uint64_t inode, std::optional<std::uint32_t> uid);
    // Reads pid's descriptors up to the one holding wanted (its number in
    // fd), remembering the sockets on the way; false when none does.
    bool scanProcess(pid_t pid, std::uint64_t wanted, int& fd);
    // The socket at descriptor fd of an open /proc/PID/fd folder.
    static std::optional<std::uint64_t> socketAt(int folder, int fd);
    void remember(std::uint64_t inode, pid_t pid);
    void found(pid_t pid, int fd, std::uint64_t inode, std::optional<std::uint32_t> uid);
    void watch(pid_t pid);
    void forget(pid_t pid);

    Limits mLimits;
    int mFd = -1;
    int mExits = -1;  // epoll of the watched processes' pidfds
    std::uint32_t mSeq = 0;
    std::unordered_map<std::uint64_t, pid_t> mInodes;
    std::deque<std::pair<std::uint64_t, pid_t>> mInodeOrder;  // oldest first
    std::unordered_map<std::uint64_t, Clock::time_point> mMissed;  // inode -> not looked for until
    std::deque<std::uint64_t> mMissedOrder;
    std::deque<Recent> mRecent;  // the latest first, looked at first
    std::unordered_map<pid_t, int> mWatched;  // pid -> its pidfd
    std::deque<pid_t> mWatchOrder;
    std::size_t mRead = 0;
};

}  // namespace tarvelle::kpeer
