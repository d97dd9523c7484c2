#include "SocketOwners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "client/Paths.h"

namespace tarvelle::kpeer {

namespace {

constexpr std::size_t kRecentOwners = 8;
// The map is rebuilt from nothing when it grows past this many sockets.
constexpr std::size_t kMaxInodes = 65536;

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

SocketOwners::~SocketOwners() {
    if (mFd >= 0) ::close(mFd);
}

Result<void> SocketOwners::open() {
    mFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (mFd < 0) return Failure{std::string("socket diagnostics: ") + std::strerror(errno)};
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
                                       std::uint32_t remoteAddr, std::uint16_t remotePort) {
    // The kernel looks a UDP socket up as for a datagram arriving from the
    // far end, a TCP socket by its own end first.
    const std::optional<Diag> d = proto == IPPROTO_UDP ? diag(proto, remoteAddr, remotePort, localAddr, localPort)
                                                       : diag(proto, localAddr, localPort, remoteAddr, remotePort);
    Owner o;
    if (!d) return o;
    o.uid = d->uid;
    o.inode = d->inode;
    // Inode 0: a socket no longer owned by any file (a time-wait remnant).
    if (d->inode != 0) o.pid = pidOf(d->inode);
    return o;
}

std::uint32_t SocketOwners::pidOf(std::uint64_t inode) {
    if (auto it = mInodes.find(inode); it != mInodes.end()) {
        remember(it->second);
        return static_cast<std::uint32_t>(it->second);
    }
    // A process that opened sockets lately is the likely owner of a new one.
    for (pid_t pid : std::deque<pid_t>(mRecent)) {
        if (scanProcess(pid, inode)) {
            remember(pid);
            return static_cast<std::uint32_t>(pid);
        }
    }
    if (mInodes.size() > kMaxInodes) mInodes.clear();
    pid_t found = 0;
    if (DIR* d = ::opendir(Paths::procDir().c_str())) {
        while (const dirent* e = ::readdir(d)) {
            pid_t pid = 0;
            const char* end = e->d_name + std::strlen(e->d_name);
            auto [p, ec] = std::from_chars(e->d_name, end, pid);
            if (ec != std::errc() || p != end || pid <= 0) continue;
            if (scanProcess(pid, inode) && found == 0) found = pid;
        }
        ::closedir(d);
    }
    if (found) remember(found);
    return static_cast<std::uint32_t>(found);
}

bool SocketOwners::scanProcess(pid_t pid, std::uint64_t wanted) {
    const std::string dir = Paths::procDir() + "/" + std::to_string(pid) + "/fd";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return false;
    }
    bool found = false;
    char link[64];
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
        if (n <= 0) continue;
        if (auto inode = socketInode(link, static_cast<std::size_t>(n))) {
            mInodes[*inode] = pid;
            found = found || *inode == wanted;
        }
    }
    ::closedir(d);
    return found;
}

void SocketOwners::remember(pid_t pid) {
    auto it = std::find(mRecent.begin(), mRecent.end(), pid);
    if (it == mRecent.begin() && it != mRecent.end()) return;
    if (it != mRecent.end()) mRecent.erase(it);
    mRecent.push_front(pid);
    if (mRecent.size() > kRecentOwners) mRecent.pop_back();
}

}  // namespace tarvelle::kpeer
