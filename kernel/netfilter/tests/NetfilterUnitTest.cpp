// The netfilter source's parts that need no privileges: packet headers,
// socket owners of this process's own sockets, the settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/Loopback.h"
#include "NetfilterSettings.h"
#include "PacketTuple.h"
#include "SocketOwners.h"

using namespace tarvelle::kpeer;

using tarvelle::test::loopback;
using tarvelle::test::portOf;

namespace {

// An IPv4 header of ihl words (options zero) followed by ports 40000 -> 443.
std::vector<std::uint8_t> packet(std::uint8_t proto, std::uint8_t ihl = 5, std::uint16_t fragment = 0) {
    // The buffer holds the header of ihl 32-bit words and 8 bytes behind it, enough for both
    // ports. For example, ihl 5 gives 28 bytes and ihl 7 gives 36. Bytes 2 and 3, the total
    // length, stay zero here; withPayload fills them in.
    std::vector<std::uint8_t> p(ihl * 4u + 8u, 0);
    // Version 4 goes in the high nibble and ihl in the low nibble, so ihl 5 gives 0x45. An ihl
    // below 5 still writes the byte as asked, which the short-header case relies on.
    p[0] = static_cast<std::uint8_t>(0x40 | ihl);
    // Bytes 6 and 7 hold the flags and fragment offset, big-endian. 0x2000 is the more-fragments
    // bit with offset zero, so it is still a first fragment. 0x0010 has a nonzero offset.
    p[6] = static_cast<std::uint8_t>(fragment >> 8);
    p[7] = static_cast<std::uint8_t>(fragment);
    // Byte 9 is the protocol field.
    p[9] = proto;
    const std::uint8_t addrs[8] = {10, 0, 0, 2, 93, 184, 216, 34};
    std::copy(addrs, addrs + 8, p.begin() + 12);
    // The ports are big-endian: 0x9C40 is 40000 and 0x01BB is 443. They sit right after the
    // header, so IP options push them further in.
    const std::uint8_t ports[4] = {0x9C, 0x40, 0x01, 0xBB};
    std::copy(ports, ports + 4, p.begin() + ihl * 4);
    return p;
}

// Owns a descriptor and closes it when destroyed. A negative value, such as a failed socket or
// accept, is not closed.
class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) ::close(mFd);
    }
    int get() const { return mFd; }

private:
    int mFd;
};

}  // namespace

// Each case says whether parseIpv4 should yield a tuple. For those that do, all four fields must
// be the values packet() wrote.
TEST(PacketTuple, ReadsPortsBehindTheHeaderOnlyWhenTheyAreThere) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool found;
    } cases[] = {
        {"tcp", packet(IPPROTO_TCP), true},
        {"udp", packet(IPPROTO_UDP), true},
        {"tcp behind ip options", packet(IPPROTO_TCP, 7), true},
        {"first fragment with more to come", packet(IPPROTO_UDP, 5, 0x2000), true},
        {"later fragment carries no ports", packet(IPPROTO_UDP, 5, 0x0010), false},
        {"icmp", packet(IPPROTO_ICMP), false},
        {"header length below 20 bytes", packet(IPPROTO_TCP, 4), false},
        {"cut before the ports", {}, false},
        {"ipv6", {}, false},
    };
    // These two cases are filled after the array. The first is a TCP packet with ihl 6 cut to 26
    // bytes: only two bytes lie past its 24-byte header, so the ports are incomplete.
    cases[7].bytes = packet(IPPROTO_TCP, 6);
    cases[7].bytes.resize(6 * 4 + 2);
    // 0x65 keeps ihl 5 but sets version 6 in the high nibble.
    cases[8].bytes = packet(IPPROTO_TCP);
    cases[8].bytes[0] = 0x65;
    for (const Case& c : cases) {
        const auto t = parseIpv4(c.bytes.data(), c.bytes.size());
        // A fatal assertion here ends the test at the first case whose presence is wrong, so the
        // field checks never read a missing value.
        ASSERT_EQ(t.has_value(), c.found) << c.what;
        if (!t) continue;
        EXPECT_EQ(t->src, 0x0A000002u) << c.what;
        EXPECT_EQ(t->dst, 0x5DB8D822u) << c.what;
        EXPECT_EQ(t->sport, 40000) << c.what;
        EXPECT_EQ(t->dport, 443) << c.what;
    }
    // A null pointer with zero length must yield no tuple either.
    EXPECT_FALSE(parseIpv4(nullptr, 0));
}

// A whole packet: ihl words of IP header, a transport header (TCP of doff
// words, or UDP), the payload "hello", the IP total length as given (0: the
// real one) and bytes of padding behind it.
static std::vector<std::uint8_t> withPayload(std::uint8_t proto, std::uint8_t ihl, std::uint8_t doff = 5,
                                             std::uint16_t totalLength = 0, std::size_t padding = 0) {
    // Starts from packet(), so the addresses, protocol and ports carry over. The ports lie in the
    // first 4 transport bytes, which the resize keeps.
    std::vector<std::uint8_t> p = packet(proto, ihl);
    // A TCP header is doff words long; a UDP header is always 8 bytes.
    const std::size_t transport = proto == IPPROTO_TCP ? doff * 4u : 8u;
    p.resize(ihl * 4u + transport, 0);
    // The TCP data offset sits in the high nibble of header byte 12, so doff 5 gives 0x50.
    if (proto == IPPROTO_TCP) p[ihl * 4u + 12] = static_cast<std::uint8_t>(doff << 4);
    for (char c : std::string("hello")) p.push_back(static_cast<std::uint8_t>(c));
    // A totalLength of 0 means the real size. For ihl 5 and TCP doff 5 that is 20 + 20 + 5 = 45,
    // written into bytes 2 and 3 big-endian.
    const std::size_t total = totalLength ? totalLength : p.size();
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    // The 0xEE padding is appended after the total is written, so it lies beyond the IP total
    // length.
    p.resize(p.size() + padding, 0xEE);
    return p;
}

// payload is the text expected, or nullopt where no span must be found. With total length 42, only
// 2 of the 5 bytes count, giving "he". With doff 15 the TCP header is 60 bytes, but a total of 60
// leaves it only 40. A total of 40 is exactly the two headers, giving an empty payload.
TEST(PacketTuple, PayloadLiesBehindBothHeadersAndWithinTheTotalLength) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> payload;
    } cases[] = {
        {"tcp", withPayload(IPPROTO_TCP, 5), "hello"},
        {"tcp with ip and tcp options", withPayload(IPPROTO_TCP, 7, 8), "hello"},
        {"udp", withPayload(IPPROTO_UDP, 5), "hello"},
        {"padding behind the total length is no payload", withPayload(IPPROTO_UDP, 5, 5, 0, 6), "hello"},
        {"total length shorter than the copy", withPayload(IPPROTO_TCP, 5, 5, 20 + 20 + 2), "he"},
        {"tcp data offset below 20 bytes", withPayload(IPPROTO_TCP, 5, 4), std::nullopt},
        {"tcp header past the total length", withPayload(IPPROTO_TCP, 5, 15, 20 + 40), std::nullopt},
        {"bare header, no payload", withPayload(IPPROTO_TCP, 5, 5, 40), ""},
        {"icmp", withPayload(IPPROTO_ICMP, 5), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto span = transportPayload(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(span.has_value(), c.payload.has_value()) << c.what;
        if (!span) continue;
        // The span must lie inside the buffer before it is used to build the compared string.
        ASSERT_LE(span->offset + span->length, c.bytes.size()) << c.what;
        EXPECT_EQ(std::string(c.bytes.begin() + static_cast<long>(span->offset),
                              c.bytes.begin() + static_cast<long>(span->offset + span->length)),
                  *c.payload)
            << c.what;
    }
}

// socketInode takes a descriptor link's text and its length. Only "socket:[digits]" gives a
// number, and 0 counts. Other link kinds, empty or non-digit brackets and a missing closing
// bracket give none.
TEST(SocketOwners, SocketInodeFromAnFdLink) {
    struct Case {
        const char* link;
        std::optional<std::uint64_t> inode;
    } cases[] = {
        {"socket:[123456]", 123456}, {"socket:[0]", 0},     {"pipe:[123]", std::nullopt},
        {"socket:[]", std::nullopt}, {"socket:[12a]", std::nullopt}, {"socket:[99", std::nullopt},
        {"/dev/null", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SocketOwners::socketInode(c.link, std::strlen(c.link)), c.inode) << c.link;
}

// Opens real loopback sockets of each kind and asks find for the owner of each tuple. Every one
// must be this process under its effective uid.
TEST(SocketOwners, FindsThisProcessAsOwnerOfItsTcpAndUdpSockets) {
    SocketOwners owners;
    const auto opened = owners.open();
    ASSERT_TRUE(opened) << opened.error();
    // Addresses are passed to find in host order, like the values parseIpv4 returns.
    const std::uint32_t lo = INADDR_LOOPBACK;
    const auto self = static_cast<std::uint32_t>(::getpid());

    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    // Port 0 lets the kernel choose a port; portOf reads back the one it picked.
    sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const std::uint16_t serverPort = portOf(listener.get());
    sockaddr_in server = loopback(serverPort);
    // A connection the server closed first: its time-wait remnant holds the tuple.
    std::uint16_t closedPort = 0;
    {
        // Both descriptors close at the end of this block. The recv blocks until the server's FIN
        // arrives, so the server side has closed before the client does.
        Fd earlier(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(::connect(earlier.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
        closedPort = portOf(earlier.get());
        // accept follows connect; the connection has already completed into the listen backlog.
        Fd accepted(::accept(listener.get(), nullptr, nullptr));
        ::shutdown(accepted.get(), SHUT_RDWR);
        char c;
        ::recv(earlier.get(), &c, 1, 0);  // its FIN
    }
    // A live connection, looked up below from the client's end.
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    const std::uint16_t clientPort = portOf(client.get());

    // Connected UDP, and unconnected UDP that sends with sendto.
    Fd udpServer(::socket(AF_INET, SOCK_DGRAM, 0));
    // The UDP server takes a kernel-chosen port on 127.0.0.1.
    ASSERT_EQ(::bind(udpServer.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const std::uint16_t udpServerPort = portOf(udpServer.get());
    Fd udpConnected(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in udpTo = loopback(udpServerPort);
    // Connecting a UDP socket fixes its remote end, so it has a full tuple.
    ASSERT_EQ(::connect(udpConnected.get(), reinterpret_cast<sockaddr*>(&udpTo), sizeof udpTo), 0);
    Fd udpLoose(::socket(AF_INET, SOCK_DGRAM, 0));
    // sendto on an unbound socket makes the kernel bind it to a local port, which portOf reads in
    // the case list.
    ASSERT_EQ(::sendto(udpLoose.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&udpTo), sizeof udpTo), 1);

    // Only the time-wait case sets incoming. In the listener cases the remote port belongs to no
    // live connection, so only the listening socket can own the tuple.
    struct Case {
        const char* what;
        std::uint8_t proto;
        std::uint16_t localPort;
        std::uint16_t remotePort;
        bool found;
        bool incoming = false;
    } cases[] = {
        {"tcp client", IPPROTO_TCP, clientPort, serverPort, true},
        {"tcp listener seen from a new peer", IPPROTO_TCP, serverPort, 40999, true},
        {"tcp listener, a new connection on a tuple in time-wait", IPPROTO_TCP, serverPort, closedPort, true, true},
        {"udp connected", IPPROTO_UDP, portOf(udpConnected.get()), udpServerPort, true},
        {"udp sendto", IPPROTO_UDP, portOf(udpLoose.get()), udpServerPort, true},
        {"no such tcp socket", IPPROTO_TCP, 1, 2, false},
    };
    // A found owner must be this pid with the effective uid. A miss gives pid 0 and no uid.
    for (const Case& c : cases) {
        // The arguments are: protocol, local address and port, remote address and port, and the
        // incoming flag.
        const auto o = owners.find(c.proto, lo, c.localPort, lo, c.remotePort, c.incoming);
        EXPECT_EQ(o.pid, c.found ? self : 0u) << c.what;
        EXPECT_EQ(o.uid.has_value(), c.found) << c.what;
        if (o.uid) {
            EXPECT_EQ(*o.uid, ::geteuid()) << c.what;
        }
    }
}

namespace {

// A UDP socket on 127.0.0.1: its port and inode.
struct Bound {
    // The socket is created in the member initializer, before the constructor body binds it.
    Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
    // Binding uses EXPECT because gtest's fatal assertions cannot be used in a constructor.
    Bound() {
        sockaddr_in any = loopback(0);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        port = portOf(fd.get());
        // fstat on a socket descriptor gives the socket's inode, the number a "socket:[N]" link
        // carries.
        struct stat st{};
        ::fstat(fd.get(), &st);
        inode = st.st_ino;
    }
};

// Counts the all-digit entries in /proc, one per process at this moment.
std::size_t processCount() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        n += std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return n;
}

}  // namespace

// The limits allow 4 known sockets, 16 processes and a 60-second memory for misses. Ten sockets
// must each still be found while the known set never grows past 4.
TEST(SocketOwners, TheMapIsBoundedAndAMissReadsProcOnceAWhile) {
    SocketOwners owners({.sockets = 4, .processes = 16, .missKeep = std::chrono::seconds(60)});
    ASSERT_TRUE(owners.open());
    const std::uint32_t lo = INADDR_LOOPBACK;
    // Each of the ten default-constructed Bound values opens and binds its own socket.
    std::vector<Bound> sockets(10);
    for (const Bound& b : sockets) {
        // These UDP sockets are unconnected; each must still be traced to this process by its
        // local port.
        EXPECT_EQ(owners.find(IPPROTO_UDP, lo, b.port, lo, 9).pid, static_cast<std::uint32_t>(::getpid()));
        EXPECT_LE(owners.knownSockets(), 4u);
    }

    // A socket nobody holds any more.
    const std::uint64_t gone = Bound().inode;
    // The process count is taken before the lookup, with a floor of 1. It is taken again after the
    // lookup, with a slack of 16, so processes started in between still fit the bound.
    const std::size_t before = owners.processesRead(), processes = std::max(processCount(), std::size_t{1});
    EXPECT_EQ(owners.processOf(gone), 0u);
    // The miss must read some processes, but no more than about one read per process.
    const std::size_t read = owners.processesRead() - before;
    EXPECT_GT(read, 0u);
    EXPECT_LE(read, std::max(processes, processCount()) + 16) << "a process was read twice";
    // Asking again for the same inode within missKeep must read nothing more.
    EXPECT_EQ(owners.processOf(gone), 0u);
    EXPECT_EQ(owners.processesRead() - before, read) << "the miss was looked for again";
}

TEST(SocketOwners, AnOwnerThatEndsIsForgotten) {
    SocketOwners owners;
    ASSERT_TRUE(owners.open());
    // A socket the first child holds; on a word it hands it to a second
    // child of its own and ends.
    auto held = std::make_unique<Bound>();
    // The port is saved because held is destroyed before the lookups.
    const std::uint16_t port = held->port;
    // word carries bytes from the parent to the children. told carries the second child's pid back
    // to the parent.
    int word[2], told[2];
    ASSERT_EQ(::pipe(word), 0);
    ASSERT_EQ(::pipe(told), 0);
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    // The first child inherits the socket through fork and closes the pipe ends it does not use.
    if (first == 0) {
        ::close(word[1]);
        ::close(told[0]);
        char c;
        // Waits for the parent's byte. If the pipe reaches its end first, the child exits with
        // status 1.
        if (::read(word[0], &c, 1) != 1) ::_exit(1);
        // The second child inherits the socket and word[0]. It holds no write end of word, since
        // the first child closed it before forking.
        const pid_t second = ::fork();
        if (second == 0) {
            // Reads until end of file, which comes once the parent closes word[1].
            while (::read(word[0], &c, 1) > 0) {
            }
            ::_exit(0);  // at the end of the word pipe
        }
        (void)!::write(told[1], &second, sizeof second);
        ::_exit(0);
    }
    ::close(word[0]);
    ::close(told[1]);
    // Closes the parent's descriptor.
    held.reset();  // only the children hold it now
    const std::uint32_t lo = INADDR_LOOPBACK;
    // Returns just the pid of the tuple's owner.
    auto owner = [&] { return owners.find(IPPROTO_UDP, lo, port, lo, 9).pid; };
    // At this point the first child is the only holder; the second does not exist yet.
    EXPECT_EQ(owner(), static_cast<std::uint32_t>(first));

    // The word makes the first child fork the second and exit.
    ASSERT_EQ(::write(word[1], "x", 1), 1);
    pid_t second = 0;
    // Reading the pid also ensures the second child exists before the first child's exit is
    // handled.
    ASSERT_EQ(::read(told[0], &second, sizeof second), static_cast<ssize_t>(sizeof second));
    ::waitpid(first, nullptr, 0);
    // exitFd must become readable once an exit is noticed; the wait is capped at 3000 ms.
    pollfd exits{owners.exitFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&exits, 1, 3000), 1) << "the end of the first child was not seen";
    // After onExits handles the exit, find must name the second child, not the process that ended.
    owners.onExits();
    EXPECT_EQ(owner(), static_cast<std::uint32_t>(second));

    ::close(word[1]);
    ::close(told[0]);
    ::waitpid(second, nullptr, 0);
}

// Reads a full object over default settings. fail_mode "closed" must clear failOpen, and
// daemon_wait_ms 0 gives a zero wait.
TEST(NetfilterSettings, ReadsItsObjectAndRefusesBadValues) {
    const auto loaded = loadNetfilterSettings(nlohmann::json::parse(R"({"enabled": true, "queue_num": 9,
        "fail_mode": "closed", "exclude_ports": [53], "exclude_addresses": ["10.0.0.0/8", "192.168.1.1"],
        "drop_ipv6": true, "incoming": false, "queue_max_len": 16, "daemon_wait_ms": 0, "held_per_user": 3,
        "queued_per_user": 7})"), NetfilterSettings{});
    ASSERT_TRUE(loaded) << loaded.error();
    const NetfilterSettings& s = *loaded;
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.queueNum, 9);
    EXPECT_FALSE(s.failOpen);
    EXPECT_FALSE(s.incoming);
    EXPECT_TRUE(s.dropIpv6);
    EXPECT_EQ(s.queueMaxLen, 16u);
    EXPECT_EQ(s.excludePorts, std::vector<std::uint16_t>{53});
    // Two addresses are given: a /8 prefix and a single host.
    EXPECT_EQ(s.excludeAddresses.size(), 2u);
    EXPECT_EQ(s.daemonWait.count(), 0);
    EXPECT_EQ(s.heldPerUser, 3u);
    EXPECT_EQ(s.queuedPerUser, 7u);

    // Each text must be refused with a non-empty error. The refusals cover: an unknown fail_mode;
    // port 0 or a port above 65535; an address with extra words, a prefix above 32 or a host name;
    // a queue number above 16 bits; zero limits; an unknown key; a non-object; and a negative
    // wait. The last two set one queue number alone, so the clash is with the other queue's value
    // in the defaults.
    const char* bad[] = {
        R"({"fail_mode": "sometimes"})",           R"({"exclude_ports": [0]})",
        R"({"exclude_ports": [70000]})",           R"({"exclude_addresses": ["10.0.0.1 -j ACCEPT"]})",
        R"({"exclude_addresses": ["10.0.0.0/33"]})", R"({"exclude_addresses": ["host.example"]})",
        R"({"queue_num": 70000})",                 R"({"queue_max_len": 0})",
        R"({"queue": 1})",                         R"([1])",
        R"({"held_per_user": 0})",                 R"({"queued_per_user": 0})",
        R"({"daemon_wait_ms": -1})",
        R"({"capture_queue_num": 70000})",
        // Both queues on one number: decisions would get copies' verdicts.
        R"({"capture_queue_num": 4707})",         R"({"queue_num": 4708})",
    };
    for (const char* text : bad) {
        // Each text starts from fresh defaults, so nothing carries over from a previous text.
        const auto refused = loadNetfilterSettings(nlohmann::json::parse(text), NetfilterSettings{});
        ASSERT_FALSE(refused) << text;
        EXPECT_NE(refused.error(), "") << text;
    }
}
