// nf-traffic: traffic to 127.0.0.1 that the netfilter tests need a program
// of its own for.
//   nf-traffic [--user UID] udp-flood PORT FLOWS   datagrams over and over on
//       FLOWS sockets, until killed
//   nf-traffic [--user UID] tcp-flood PORT COUNT   COUNT connects kept in
//       flight (one that ends is made again), until killed
//   nf-traffic udp-send PORT COUNT [LOCALPORT]     COUNT datagrams, each from
//       a socket of its own that is closed right after sending; with
//       LOCALPORT, one socket bound there, kept open a while after
// --user: becomes that user (and its group) first; only root may.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int connecting(const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return fd;
}

[[noreturn]] void udpFlood(const sockaddr_in& to, int flows) {
    std::vector<int> fds;
    for (int i = 0; i < flows; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) fds.push_back(fd);
    }
    for (;;) {
        bool sent = false;
        for (int fd : fds) sent |= ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
        // Every flow's send buffer is taken by queued datagrams: wait for room.
        if (!sent) ::usleep(200);
    }
}

[[noreturn]] void tcpFlood(const sockaddr_in& to, int inFlight) {
    std::vector<pollfd> fds;
    for (int i = 0; i < inFlight; ++i) fds.push_back({connecting(to), POLLOUT, 0});
    for (;;) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (pollfd& p : fds) {
            if (p.revents == 0) continue;
            ::close(p.fd);
            p.fd = connecting(to);
            p.revents = 0;
        }
    }
}

int udpSend(const sockaddr_in& to, int count, int localPort) {
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 1;
        if (localPort > 0) {
            const sockaddr_in from = loopback(localPort);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return 1;
        }
        if (::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1) return 1;
        if (localPort > 0) ::usleep(500000);
        ::close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--user") {
        const auto uid = static_cast<uid_t>(std::atoi(args[1].c_str()));
        rlimit files{8192, 8192};
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            return 2;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 3) return 2;
    const sockaddr_in to = loopback(std::atoi(args[1].c_str()));
    const int count = std::atoi(args[2].c_str());
    if (args[0] == "udp-flood") udpFlood(to, count);
    if (args[0] == "tcp-flood") tcpFlood(to, count);
    if (args[0] == "udp-send") return udpSend(to, count, args.size() > 3 ? std::atoi(args[3].c_str()) : 0);
    return 2;
}
