#include "SocketOwners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "client/Paths.h"

namespace tarvelle::kpeer {

namespace {

constexpr std::size_t kRecentOwners = 16;
constexpr std::size_t kMaxMissed = 1024;

// One sock_diag request for IPv4 sockets of a protocol in the given states.
struct DiagRequest {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};

DiagRequest diagRequest(std::uint16_t flags, std::uint32_t seq, std::uint8_t proto, std::uint32_t states) {
    DiagRequest msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = flags;
    msg.nlh.nlmsg_seq = seq;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = proto;
    msg.req.idiag_states = states;
    return msg;
}

}  // namespace

SocketOwners::SocketOwners() : SocketOwners(Limits{}) {}

SocketOwners::~SocketOwners() {
    if (mFd >= 0) ::close(mFd);
    for (const auto& [pid, pidfd] : mWatched) ::close(pidfd);
    if (mExits >= 0) ::close(mExits);
}

Result<void> SocketOwners::open() {
    mFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (mFd < 0) return Failure{std::string("socket diagnostics: ") + std::strerror(errno)};
    mExits = ::epoll_create1(EPOLL_CLOEXEC);
    if (mExits < 0) return Failure{std::string("process watch: ") + std::strerror(errno)};
    // The kernel answers at once; a lost answer must not stop the loop.
    timeval wait{0, 200000};
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return {};
}

std::optional<std::uint64_t> SocketOwners::socketInode(const char* link, std::size_t size) {
    static constexpr char kPrefix[] = "socket:[";
    constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;
    if (size < kPrefixLen + 2 || std::memcmp(link, kPrefix, kPrefixLen) != 0 || link[size - 1] != ']')
        return std::nullopt;
    std::uint64_t inode = 0;
    const char* end = link + size - 1;
    auto [p, ec] = std::from_chars(link + kPrefixLen, end, inode);
    if (ec != std::errc() || p != end) return std::nullopt;
    return inode;
}

std::optional<SocketOwners::Diag> SocketOwners::diag(std::uint8_t proto, std::uint32_t src, std::uint16_t sport,
                                                     std::uint32_t dst, std::uint16_t dport) {
    if (mFd < 0) return std::nullopt;
    DiagRequest msg = diagRequest(NLM_F_REQUEST, ++mSeq, proto, ~0u);
    msg.req.id.idiag_sport = htons(sport);
    msg.req.id.idiag_dport = htons(dport);
    msg.req.id.idiag_src[0] = htonl(src);
    msg.req.id.idiag_dst[0] = htonl(dst);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(mFd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        std::size_t left = static_cast<std::size_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != mSeq) continue;  // a late answer to an earlier question
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            return Diag{m->idiag_inode, m->idiag_uid};
        }
    }
}

bool SocketOwners::listeners(std::vector<Listener>& out) {
    out.clear();
    if (mFd < 0) return false;
    const DiagRequest msg = diagRequest(NLM_F_REQUEST | NLM_F_DUMP, ++mSeq, IPPROTO_TCP, 1u << 10);  // TCP_LISTEN
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(mFd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        std::size_t left = static_cast<std::size_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != mSeq) continue;  // a late answer to an earlier question
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            out.push_back({ntohl(m->id.idiag_src[0]), ntohs(m->id.idiag_sport), m->idiag_inode, m->idiag_uid});
        }
    }
}

SocketOwners::Owner SocketOwners::find(std::uint8_t proto, std::uint32_t localAddr, std::uint16_t localPort,
                                       std::uint32_t remoteAddr, std::uint16_t remotePort, bool incoming) {
    // The kernel looks a UDP socket up as for a datagram arriving from the
    // far end, a TCP socket by its own end first.
    std::optional<Diag> d = proto == IPPROTO_UDP ? diag(proto, remoteAddr, remotePort, localAddr, localPort)
                                                 : diag(proto, localAddr, localPort, remoteAddr, remotePort);
    // A time-wait remnant of an earlier connection may hold the tuple; the
    // new one goes to the listener, found without the far end.
    if (incoming && proto == IPPROTO_TCP && d && d->inode == 0)
        if (auto listener = diag(proto, localAddr, localPort, 0, 0); listener && listener->inode != 0) d = listener;
    Owner o;
    if (!d) return o;
    o.uid = d->uid;
    o.inode = d->inode;
    // Inode 0: a socket no longer owned by any file (a time-wait remnant).
    if (d->inode != 0) o.pid = pidOf(d->inode, d->uid);
    return o;
}

std::uint32_t SocketOwners::pidOf(std::uint64_t inode, std::optional<std::uint32_t> uid) {
    if (auto it = mInodes.find(inode); it != mInodes.end()) return static_cast<std::uint32_t>(it->second);
    const auto now = Clock::now();
    if (auto missed = mMissed.find(inode); missed != mMissed.end()) {
        if (now < missed->second) return 0;
        mMissed.erase(missed);
    }
    // A program that connects again often gets the descriptor number its
    // last socket had: those of the latest owners of the user's sockets,
    // one link each. Socket inodes are numbered in runs per CPU, so a
    // program's new socket mostly follows its last one: the owner whose last
    // socket is nearest below goes first. Other sockets met on the way are
    // remembered: each is likely the next asked about.
    std::vector<const Recent*> likely;
    for (const Recent& r : mRecent)
        if (!uid || !r.uid || *r.uid == *uid) likely.push_back(&r);
    auto distance = [inode](const Recent* r) { return r->inode < inode ? inode - r->inode : UINT64_MAX; };
    std::stable_sort(likely.begin(), likely.end(),
                     [&](const Recent* a, const Recent* b) { return distance(a) < distance(b); });
    std::vector<std::pair<std::uint64_t, pid_t>> seen;
    std::optional<std::pair<pid_t, int>> hit;
    for (const Recent* r : likely) {
        for (int fd : r->fds) {
            const auto at = fd >= 0 ? socketAt(r->folder, fd) : std::nullopt;
            if (!at) continue;
            seen.emplace_back(*at, r->pid);
            if (*at == inode) hit.emplace(r->pid, fd);
        }
        if (hit) break;
    }
    // Only now: remembering may forget a process, and with it its folder.
    for (const auto& [socket, pid] : seen) remember(socket, pid);
    if (hit) {
        found(hit->first, hit->second, inode, uid);
        return static_cast<std::uint32_t>(hit->first);
    }
    // Then, each process read once and only up to the socket: the latest
    // owners, the processes of the socket's user (the newest first), the rest.
    std::vector<pid_t> order;
    for (const Recent& r : mRecent) order.push_back(r.pid);
    const std::size_t recent = order.size();
    std::vector<pid_t> others;
    if (DIR* d = ::opendir(Paths::procDir().c_str())) {
        while (const dirent* e = ::readdir(d)) {
            pid_t pid = 0;
            const char* end = e->d_name + std::strlen(e->d_name);
            auto [p, ec] = std::from_chars(e->d_name, end, pid);
            if (ec != std::errc() || p != end || pid <= 0) continue;
            if (std::find(order.begin(), order.begin() + static_cast<long>(recent), pid) !=
                order.begin() + static_cast<long>(recent))
                continue;
            struct stat st{};
            const bool mine = uid && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && st.st_uid == *uid;
            (mine ? order : others).push_back(pid);
        }
        ::closedir(d);
    }
    std::sort(order.begin() + static_cast<long>(recent), order.end(), std::greater<>());
    std::sort(others.begin(), others.end(), std::greater<>());
    order.insert(order.end(), others.begin(), others.end());
    for (pid_t pid : order) {
        int fd = -1;
        if (scanProcess(pid, inode, fd)) {
            found(pid, fd, inode, uid);
            return static_cast<std::uint32_t>(pid);
        }
    }
    // Not looked for again for a while: every packet of it would read /proc whole.
    if (mMissed.size() >= kMaxMissed) {
        mMissed.erase(mMissedOrder.front());
        mMissedOrder.pop_front();
    }
    mMissed[inode] = now + mLimits.missKeep;
    mMissedOrder.push_back(inode);
    return 0;
}

SocketOwners::Recent& SocketOwners::Recent::operator=(Recent&& other) noexcept {
    if (this != &other) {
        if (folder >= 0) ::close(folder);
        pid = other.pid;
        folder = std::exchange(other.folder, -1);
        uid = other.uid;
        fds = other.fds;
        next = other.next;
    }
    return *this;
}

SocketOwners::Recent::~Recent() {
    if (folder >= 0) ::close(folder);
}

std::optional<std::uint64_t> SocketOwners::socketAt(int folder, int fd) {
    if (folder < 0) return std::nullopt;
    char name[16];
    std::snprintf(name, sizeof name, "%d", fd);
    char buf[64];
    const ssize_t n = ::readlinkat(folder, name, buf, sizeof buf);
    return n > 0 ? socketInode(buf, static_cast<std::size_t>(n)) : std::nullopt;
}

bool SocketOwners::scanProcess(pid_t pid, std::uint64_t wanted, int& fd) {
    ++mRead;
    const std::string dir = Paths::procDir() + "/" + std::to_string(pid) + "/fd";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return false;
    }
    bool hit = false;
    char link[64];
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
        if (n <= 0) continue;
        const auto inode = socketInode(link, static_cast<std::size_t>(n));
        if (!inode) continue;
        // Sockets on the way are remembered too: a listener is asked about
        // with every incoming connection.
        remember(*inode, pid);
        if (*inode == wanted) {
            std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
            hit = true;
            break;
        }
    }
    ::closedir(d);
    return hit;
}

void SocketOwners::remember(std::uint64_t inode, pid_t pid) {
    auto [it, added] = mInodes.insert_or_assign(inode, pid);
    if (!added) return;
    watch(pid);
    if (!mWatched.contains(pid)) {
        // A process that cannot be watched (gone already) is not remembered.
        mInodes.erase(it);
        return;
    }
    mInodeOrder.emplace_back(inode, pid);
    // The oldest go first; entries a process exit took leave stale ones behind.
    while (mInodes.size() > mLimits.sockets || mInodeOrder.size() > 2 * mLimits.sockets) {
        const auto [oldInode, oldPid] = mInodeOrder.front();
        mInodeOrder.pop_front();
        if (auto old = mInodes.find(oldInode); old != mInodes.end() && old->second == oldPid) mInodes.erase(old);
    }
}

void SocketOwners::found(pid_t pid, int fd, std::uint64_t inode, std::optional<std::uint32_t> uid) {
    auto it = std::find_if(mRecent.begin(), mRecent.end(), [pid](const Recent& r) { return r.pid == pid; });
    Recent r;
    if (it != mRecent.end()) {
        r = std::move(*it);
        mRecent.erase(it);
    } else {
        r.pid = pid;
        // Its folder stays that process's even when the pid is given to another.
        r.folder = ::open((Paths::procDir() + "/" + std::to_string(pid) + "/fd").c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    r.uid = uid;
    r.inode = inode;
    if (fd >= 0 && std::find(r.fds.begin(), r.fds.end(), fd) == r.fds.end()) {
        r.fds[r.next] = fd;
        r.next = (r.next + 1) % r.fds.size();
    }
    mRecent.push_front(std::move(r));
    if (mRecent.size() > kRecentOwners) mRecent.pop_back();
}

void SocketOwners::watch(pid_t pid) {
    if (mExits < 0 || mWatched.contains(pid)) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(pid);
    if (::epoll_ctl(mExits, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
        ::close(pidfd);
        return;
    }
    mWatched.emplace(pid, pidfd);
    mWatchOrder.push_back(pid);
    while (mWatched.size() > mLimits.processes && !mWatchOrder.empty()) {
        const pid_t oldest = mWatchOrder.front();
        mWatchOrder.pop_front();
        if (oldest != pid) forget(oldest);
    }
}

void SocketOwners::forget(pid_t pid) {
    if (auto w = mWatched.find(pid); w != mWatched.end()) {
        ::epoll_ctl(mExits, EPOLL_CTL_DEL, w->second, nullptr);
        ::close(w->second);
        mWatched.erase(w);
    }
    std::erase_if(mInodes, [pid](const auto& entry) { return entry.second == pid; });
    std::erase_if(mRecent, [pid](const Recent& r) { return r.pid == pid; });
    std::erase(mWatchOrder, pid);
}

void SocketOwners::onExits() {
    epoll_event events[64];
    const int n = ::epoll_wait(mExits, events, 64, 0);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t pid = events[i].data.u64;  // a copy: the array is packed
        forget(static_cast<pid_t>(pid));
    }
}

}  // namespace tarvelle::kpeer
