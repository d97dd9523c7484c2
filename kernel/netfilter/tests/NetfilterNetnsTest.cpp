// Real connections through the peer's netfilter chains, each test in a new
// network namespace of its own (loopback only), so nothing of the machine's
// traffic is touched. Skipped with the reason where that is not allowed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "Conntrack.h"
#include "KpeerTestSupport.h"
#include "support/Loopback.h"
#include "NetfilterTable.h"
#include "SocketEvent.h"
#include "support/DaemonProcess.h"
#include "client/SockTrans.h"
#include "daemon/RuleFile.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleSock.h"
#include "records/TarvelleStat.h"
#include "support/NetNamespace.h"

using tarvelle::test::loopback;
using tarvelle::test::portOf;

namespace {

// The nft-backed iptables binary, through which the tests read back the chains the peer installed
// in this namespace.
constexpr const char* kIptables = "/usr/sbin/iptables-nft";

// The rule set as iptables -S prints it, one "-A chain ..." line per rule, so counting a line
// tells how many times a jump was added.
std::string iptablesRules() {
    std::string out;
    kpeer::NetfilterTable::run({kIptables, "-S"}, &out);
    return out;
}

// The verbose listing with per-rule packet counters, added to a failure message to show how far
// traffic got through each chain.
std::string debugRules() {
    std::string out;
    kpeer::NetfilterTable::run({kIptables, "-L", "-v", "-n"}, &out);
    return out;
}

// Overlapping matches count, because each search starts one past the last match: "aa" in "aaa"
// counts 2.
std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The running test binary's path, compared with the application the peer reports. It is empty when
// the link cannot be read; readlink adds no terminator, hence the explicit length n.
std::string ownExecutable() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A socket on 127.0.0.1 at a free port: a TCP listener (the kernel
// completes connections into its backlog) or a bound UDP socket.
class LocalServer {
public:
    explicit LocalServer(int type = SOCK_STREAM) : mFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        // Port 0 lets the kernel choose a free port; getsockname reads back which one it chose.
        sockaddr_in a = loopback(0);
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
        // Only a stream socket listens; a datagram server is just bound.
        if (type == SOCK_STREAM && ::listen(mFd, 64) != 0) throw std::runtime_error("listen failed");
        socklen_t len = sizeof a;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
    }
    // close() may also be called earlier; setting mFd to -1 keeps the destructor from closing the
    // descriptor a second time.
    ~LocalServer() { close(); }
    void close() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }
    std::uint16_t port() const { return mPort; }
    // Returns the accepted descriptor or -1; the caller closes it.
    int accept() { return ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC); }
    // A datagram arrived within the wait.
    bool received(std::chrono::milliseconds wait) { return datagram(wait).has_value(); }
    // Takes one datagram per call, so repeated calls read datagrams in arrival order. Its bytes
    // are cut to 64, and the result is none on a timeout or a failed read.
    std::optional<std::string> datagram(std::chrono::milliseconds wait) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        char buf[64];
        const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

protected:
    // Protected so that Acceptor's thread can poll the same socket.
    int mFd;

private:
    std::uint16_t mPort = 0;
};

// A listener whose connections are accepted and closed at once, on a thread.
class Acceptor : public LocalServer {
public:
    // Polls in 50 ms steps so that a stop request is seen soon after the destructor makes it; each
    // ready connection is accepted and closed.
    Acceptor()
        : mThread([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  pollfd p{mFd, POLLIN, 0};
                  if (::poll(&p, 1, 50) == 1) {
                      const int fd = accept();
                      if (fd >= 0) ::close(fd);
                  }
              }
          }) {}
    // Stops and joins the thread before LocalServer's destructor closes mFd, so the thread does
    // not poll a closed descriptor.
    ~Acceptor() { mThread.request_stop(); mThread.join(); }

private:
    std::jthread mThread;
};

// A TCP connection from 127.0.0.1 (from localPort when one is named) to
// port, connected when made; -1 when it did not connect.
int connectTo(std::uint16_t port, std::uint16_t localPort = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a named local port be bound again while an earlier connection on it is
    // still in time-wait.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in own = loopback(localPort), to = loopback(port);
    // Binds only when a port is named; with 0, connect picks an ephemeral port.
    if ((localPort != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        // -1 covers both a failed bind and a connect that was refused or failed.
        return -1;
    }
    return fd;
}

// Closes with a reset instead of a FIN: no time-wait left behind.
void resetClose(int fd) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

enum class Outcome { Connected, Refused, NoAnswer };
// Outcomes are compared by name, so a failing check prints words rather than enum values.
const char* name(Outcome o) {
    return o == Outcome::Connected ? "connected" : o == Outcome::Refused ? "refused" : "no answer";
}

// A TCP connect to 127.0.0.1:port started now and finished by outcome().
class Connection {
public:
    // Non-blocking: connect returns at once, normally with EINPROGRESS, and outcome() waits for
    // the result later. Any other error marks the connection as not started.
    explicit Connection(std::uint16_t port) : mFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = loopback(port);
        mStarted = ::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS;
        socklen_t len = sizeof a;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        // The local port is already assigned once connect has started, so a test can match it
        // against what the peer reports.
        mLocalPort = ntohs(a.sin_port);
    }
    ~Connection() { ::close(mFd); }
    std::uint16_t localPort() const { return mLocalPort; }
    // Becoming writable within the wait means the handshake ended, and SO_ERROR tells success from
    // a reset. Nothing within the wait gives NoAnswer, as when the SYN is held or dropped.
    Outcome outcome(std::chrono::milliseconds wait) {
        // A connect that failed at once counts as refused.
        if (!mStarted) return Outcome::Refused;
        pollfd p{mFd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return Outcome::NoAnswer;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(mFd, SOL_SOCKET, SO_ERROR, &err, &len);
        return err == 0 ? Outcome::Connected : Outcome::Refused;
    }

private:
    int mFd;
    bool mStarted = false;
    std::uint16_t mLocalPort = 0;
};

// A filter rule for one local or remote port; optionally only one program.
RuleRef portRule(std::uint32_t action, std::uint16_t port, std::uint32_t direction = ConnDirection::kOutgoing,
                 std::uint32_t protocol = ConnProtocol::kTcp, const std::string& program = {}) {
    auto r = makeRule(RuleList::kConnection, RuleTerm::kUser);
    r->setAction(action);
    auto c = std::make_shared<TarvelleConn>();
    c->setEnabled(RuleFlag::kOn);
    c->setEndpoint(ConnEndpoint::kAny);
    c->setDirection(direction);
    c->setProtocol(protocol);
    auto p = std::make_shared<TarvellePort>();
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(p->setStringValue(std::to_string(port)));
    c->setPort(p);
    // The connection part goes in as a list of one entry; an application part is added only when a
    // program is named.
    r->setConnection(List{CodableRef(c)});
    if (!program.empty()) {
        auto a = std::make_shared<TarvelleAppl>();
        a->setEnabled(RuleFlag::kOn);
        a->setAppl(program);
        r->setApplication(List{CodableRef(a)});
    }
    return r;
}

// The sockets the peer lists.
std::vector<std::shared_ptr<const TarvelleSock>> listing(PeerClient& app) {
    // One select request; the peer's answers to it all arrive under this tran.
    const std::uint32_t tran = app.send(std::make_shared<EasyTrans>(mesg(Act1::kSocket, Act2::kSelect), std::nullopt));
    std::vector<std::shared_ptr<const TarvelleSock>> out;
    // Each take returns the next answer to tran; an empty answer, or one without a body, ends the
    // listing.
    for (;;) {
        auto got = app.inbox->take(tran);
        if (got.empty() || !got[0]->body()) return out;
        // Answers that are not socket records are skipped.
        if (auto sock = std::dynamic_pointer_cast<SockTrans>(got[0]); sock && sock->record()) out.push_back(sock->record());
    }
}

// Listed connections (not listeners) with an end on port.
std::size_t listedOn(PeerClient& app, std::uint16_t port) {
    // The bool is added to the count, so a connection counts once when either its local or its
    // remote port is port; listeners add nothing.
    std::size_t n = 0;
    for (const auto& s : listing(app))
        n += s->getDirection() != kpeer::SockDirection::kListener &&
             (s->getLocalPort() == port || s->getRemotePort() == port);
    return n;
}

// A connection-information handler's connect and disconnect notices, as
// the application monitor counts them.
class Notices {
public:
    // A system info handler restricted to detach and connect events; the notices arrive in the
    // monitor's inbox under mTran.
    explicit Notices(PeerClient& client) : mClient(client) {
        auto info = makeRule(RuleList::kConnection, RuleTerm::kSystem);
        info->setType(RuleType::kHandler);
        info->setCall(RuleCall::kInfo);
        info->setAction(RuleAction::kNone);
        info->setRestrict(EventKind::kDetach | EventKind::kConnect);
        mTran = client.insertRule(info);
        EXPECT_EQ(client.act3Of(mTran), Act3::kSuccess);
    }
    // Connections still open with an end on port, after the notices of a quiet spell.
    int openOn(std::uint16_t port) {
        for (;;) {
            auto got = mClient.inbox->take(mTran, 1, 300ms);
            if (got.empty()) break;
            auto sock = std::dynamic_pointer_cast<SockTrans>(got[0]);
            if (!sock || !sock->record()) continue;
            const std::uint32_t kind = got[0]->mesg()->arg2();
            // A connect adds 1 and a detach subtracts 1; any other kind changes nothing.
            const int change = kind == EventKind::kConnect ? 1 : kind == EventKind::kDetach ? -1 : 0;
            const std::uint32_t local = sock->record()->getLocalPort().value_or(0);
            const std::uint32_t remote = sock->record()->getRemotePort().value_or(0);
            // A notice counts under both its ports, but once when they are equal: a connect from
            // 40000 to 5000 adds 1 at 40000 and 1 at 5000.
            mOpen[local] += change;
            if (remote != local) mOpen[remote] += change;
        }
        return mOpen[port];
    }

private:
    PeerClient& mClient;
    std::uint32_t mTran = 0;
    // Port to connections still open, summed over every call, so each openOn continues the earlier
    // counts.
    std::map<std::uint32_t, int> mOpen;
};

// The agent's connection-authorisation handler rule; answers its tran.
std::uint32_t authorisationHandler(PeerClient& agent) {
    // A system authorisation handler; the tests take the connections awaiting a verdict from the
    // agent's inbox under the returned tran.
    auto r = makeRule(RuleList::kConnection, RuleTerm::kSystem);
    r->setType(RuleType::kHandler);
    r->setCall(RuleCall::kAuth);
    r->setAction(RuleAction::kNone);
    const std::uint32_t tran = agent.insertRule(r);
    auto reply = agent.replyTo(tran);
    // The reply must be present and report success.
    EXPECT_TRUE(reply && reply->mesg()->act3() == Act3::kSuccess);
    return tran;
}

// nf-traffic run as another user until the object goes.
class Flood {
public:
    // One nf-traffic child per process, each given the same uid, mode, port and count on its
    // command line.
    Flood(uid_t uid, const char* mode, std::uint16_t port, int count, int processes = 1) {
        for (int i = 0; i < processes; ++i)
            mChildren.push_back(std::make_unique<test::SpawnedChild>(
                NF_TRAFFIC_PATH, std::vector<std::string>{"nf-traffic", "--user", std::to_string(uid), mode,
                                                          std::to_string(port), std::to_string(count)}));
    }

private:
    std::vector<std::unique_ptr<test::SpawnedChild>> mChildren;
};

// The uid the flood's children run as, different from the test's own.
constexpr uid_t kNobody = 65534;

class NetfilterNetnsTest : public ::testing::Test {
protected:
    // A setup error fails the test; a skip reason alone skips it.
    void SetUp() override {
        ASSERT_TRUE(mNamespace.error().empty()) << mNamespace.error();
        if (!mNamespace.skipReason().empty()) GTEST_SKIP() << mNamespace.skipReason();
    }
    // Resets the peer before the fixture's members, the namespace and the settings folder, are
    // destroyed.
    void TearDown() override { peer.reset(); }
    // A setting of this namespace's own.
    static void sysctl(const char* path, const std::string& value) { std::ofstream(path) << value << "\n"; }
    // Reads the first whitespace-separated word; the result is empty when the file cannot be read.
    static std::string sysctl(const char* path) {
        std::string value;
        std::ifstream(path) >> value;
        return value;
    }

    // Starts the peer deciding real traffic with these netfilter settings.
    void start(nlohmann::json netfilter = nlohmann::json::object()) {
        // enabled is forced on whatever the caller passes; the file holds nothing but the
        // netfilter object.
        netfilter["enabled"] = true;
        {
            std::ofstream out(mSettingsDir / "kpeer.json");
            out << nlohmann::json{{"netfilter", netfilter}}.dump();
        }
        peer = std::make_unique<KernelPeerProcess>(
            KPEER_PATH, std::vector<std::string>{"--settings", mSettingsDir / "kpeer.json", "--verdict-timeout-ms", "8000"});
        // Waits for the peer to report that it is deciding before any test traffic starts.
        waitReady();
    }
    void waitReady() { ASSERT_TRUE(test::startedDeciding(*peer)) << "the peer did not start deciding:\n" << peer->log(); }

    // Null until start(); tests reset it to stop one peer before starting the next.
    std::unique_ptr<KernelPeerProcess> peer;

private:
    test::NetNamespace mNamespace;
    test::TempDir mSettingsDir{"nf-settings"};
};

}  // namespace

TEST_F(NetfilterNetnsTest, DenyRuleRefusesAtOnceWhileOtherPortsConnect) {
    struct Case {
        const char* what;
        std::uint32_t direction;
    } cases[] = {
        {"outgoing connection", ConnDirection::kOutgoing},
        {"incoming connection to the listener", ConnDirection::kIncoming},
    };
    start();
    LocalServer denied, other;
    PeerClient admin;
    for (const Case& c : cases) {
        // Each case inserts the rule, checks it and deletes it, so the next case starts with no
        // rule on the port.
        const std::uint32_t rule = admin.insertRuleId(portRule(RuleAction::kDeny, denied.port(), c.direction));
        ASSERT_NE(rule, 0u) << c.what;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(name(Connection(denied.port()).outcome(3s)), name(Outcome::Refused)) << c.what;
        // A reset, not the connect time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << c.what;
        // Another port still connects through the same peer, so the refusal comes from the rule
        // and not from a stalled peer.
        EXPECT_EQ(name(Connection(other.port()).outcome(3s)), name(Outcome::Connected)) << c.what;
        EXPECT_EQ(admin.act3Of(admin.deleteRule(rule)), Act3::kSuccess);
        // With the rule deleted, the same port connects again.
        EXPECT_EQ(name(Connection(denied.port()).outcome(3s)), name(Outcome::Connected)) << c.what << ", rule gone";
    }
}

TEST_F(NetfilterNetnsTest, UdpDatagramsOfADeniedProgramAreDropped) {
    start();
    LocalServer denied(SOCK_DGRAM), other(SOCK_DGRAM);
    PeerClient admin;
    // The rule names this test binary, so its datagrams to the denied port are the ones the rule
    // covers.
    ASSERT_NE(admin.insertRuleId(portRule(RuleAction::kDeny, denied.port(), ConnDirection::kOutgoing,
                                          ConnProtocol::kUdp, ownExecutable())),
              0u);
    // One socket sends to both servers, so the only difference between the two datagrams is the
    // port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const LocalServer* to : {&denied, &other}) {
        sockaddr_in a = loopback(to->port());
        ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
    }
    // The denied port gets 300 ms and the other up to 3 s; the allowed datagram arriving shows the
    // peer was passing traffic at all.
    EXPECT_FALSE(denied.received(300ms));
    EXPECT_TRUE(other.received(3s));
    ::close(fd);
}

TEST_F(NetfilterNetnsTest, ApplicationPartMatchesTheRealExecutable) {
    start();
    LocalServer server;
    PeerClient admin;
    ASSERT_NE(admin.insertRuleId(portRule(RuleAction::kDeny, server.port(), ConnDirection::kOutgoing,
                                          ConnProtocol::kTcp, NF_CONNECT_PATH)),
              0u);
    // This test program is not the one the rule names: it connects.
    EXPECT_EQ(name(Connection(server.port()).outcome(3s)), name(Outcome::Connected));
    // nf-connect, the program the rule names, connects to the same port as a child process.
    test::SpawnedChild helper(NF_CONNECT_PATH, {"nf-connect", std::to_string(server.port())});
    const int status = helper.reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "nf-connect should be refused (0 connected, 2 no answer)";
}

TEST_F(NetfilterNetnsTest, AskRuleHoldsTheConnectionUntilTheAgentAnswers) {
    struct Case {
        const char* what;
        std::uint32_t answer;
        Outcome outcome;
        std::chrono::milliseconds holdFor;  // past the first SYN retransmission
    } cases[] = {
        {"allow after retransmissions", Act3::kAllow, Outcome::Connected, 1500ms},
        {"deny", Act3::kDeny, Outcome::Refused, 0ms},
    };
    start();
    LocalServer server;
    PeerClient admin, agent;
    const std::uint32_t handler = authorisationHandler(agent);
    ASSERT_NE(admin.insertRuleId(portRule(RuleAction::kAsk, server.port())), 0u);
    for (const Case& c : cases) {
        // Each case opens a new connection, and its SYN reaches the agent as one authorisation
        // request.
        Connection conn(server.port());
        auto got = agent.inbox->take(handler);
        ASSERT_EQ(got.size(), 1u) << c.what;
        auto sock = std::dynamic_pointer_cast<SockTrans>(got[0]);
        ASSERT_TRUE(sock && sock->record()) << c.what;
        const TarvelleSock& s = *sock->record();
        // The request describes the client end: the server as remote, the connection's own port as
        // local, and this test's process, user and program.
        EXPECT_EQ(s.getRemotePort(), server.port()) << c.what;
        EXPECT_EQ(s.getLocalPort(), conn.localPort()) << c.what;
        EXPECT_EQ(s.getRemoteAddrReadable(), "127.0.0.1") << c.what;
        EXPECT_EQ(s.getDirection(), kpeer::SockDirection::kOutgoing) << c.what;
        // 6 is the IP protocol number of TCP.
        EXPECT_EQ(s.getProtocol(), 6u) << c.what;
        EXPECT_EQ(s.getProcessId(), static_cast<std::uint32_t>(::getpid())) << c.what;
        EXPECT_EQ(s.getUserId(), ::geteuid()) << c.what;
        EXPECT_EQ(s.getApplication(), ownExecutable()) << c.what;
        EXPECT_EQ(s.getInterface(), "lo") << c.what;

        // Still undecided after holdFor plus 300 ms: the peer holds the connection instead of
        // letting it pass or time out.
        EXPECT_EQ(name(conn.outcome(c.holdFor + 300ms)), name(Outcome::NoAnswer)) << c.what;
        // However long it waits, the agent hears of it once.
        EXPECT_EQ(agent.inbox->pendingFor(handler), 0u) << c.what;
        // The peer's held list has exactly one entry for it.
        EXPECT_EQ(control("held").at("held").size(), 1u) << c.what;
        // The answer goes through the agent's client as the reply to the original request message.
        agent.client.queueRequest(TarvelleSock::connAuthReply(got[0]->mesg(), c.answer));
        // Allow then connects within 3 s; deny ends in a reset, which shows as Refused.
        EXPECT_EQ(name(conn.outcome(3s)), name(c.outcome)) << c.what;
        EXPECT_EQ(agent.inbox->pendingFor(handler), 0u) << c.what;
    }
}

// One alert, one answer; what the program repeated meanwhile is not kept
// without bound: the first and the latest datagram go with the answer.
TEST_F(NetfilterNetnsTest, DatagramsRepeatedWhileHeldJoinTheHeldConnection) {
    start();
    LocalServer server(SOCK_DGRAM);
    PeerClient admin, agent;
    const std::uint32_t handler = authorisationHandler(agent);
    ASSERT_NE(admin.insertRuleId(portRule(RuleAction::kAsk, server.port(), ConnDirection::kOutgoing,
                                          ConnProtocol::kUdp)),
              0u);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(server.port());
    // The first datagram raises the one request.
    ASSERT_EQ(::sendto(fd, "1", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    auto got = agent.inbox->take(handler);
    ASSERT_EQ(got.size(), 1u);
    // Two more datagrams are sent while the flow is held.
    for (const char* again : {"2", "3"}) ASSERT_EQ(::sendto(fd, again, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    // Nothing reaches the server while the flow is held.
    EXPECT_FALSE(server.received(300ms));
    EXPECT_EQ(agent.inbox->pendingFor(handler), 0u);
    EXPECT_EQ(control("held").at("held").size(), 1u);
    agent.client.queueRequest(TarvelleSock::connAuthReply(got[0]->mesg(), Act3::kAllow));
    // The middle datagram is gone: the server reads 1, then 3, then nothing within a further 300
    // ms.
    EXPECT_EQ(server.datagram(3s).value_or("none"), "1");
    EXPECT_EQ(server.datagram(3s).value_or("none"), "3");
    EXPECT_EQ(server.datagram(300ms).value_or("none"), "none");
    ::close(fd);
}

TEST_F(NetfilterNetnsTest, CountersAndConnectionNoticesComeFromConnectionTracking) {
    start();
    LocalServer server;
    PeerClient admin, monitor, agent;
    // The monitor subscribes to statistics; the records arrive later under this tran.
    const std::uint32_t stats = monitor.send(std::make_shared<EasyTrans>(mesg(Act1::kStatistics, Act2::kInsert), std::nullopt));
    ASSERT_EQ(monitor.act3Of(stats), Act3::kSuccess);
    auto info = makeRule(RuleList::kConnection, RuleTerm::kSystem);
    info->setType(RuleType::kHandler);
    info->setCall(RuleCall::kInfo);
    info->setAction(RuleAction::kNone);
    info->setRestrict(2 | 4);  // disconnects and connects
    const std::uint32_t notices = agent.insertRule(info);
    ASSERT_EQ(agent.act3Of(notices), Act3::kSuccess);
    auto counted = portRule(RuleAction::kAllow, server.port());
    counted->setStats(RuleFlag::kOn);
    counted->setStatFreq(1);
    ASSERT_NE(admin.insertRuleId(counted), 0u);

    // 3000 bytes out, 500 back, closed.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(server.port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len);
    // The client's port tells this connection's notices apart from any other connection's.
    const std::uint16_t clientPort = ntohs(own.sin_port);
    const int accepted = server.accept();
    ASSERT_GE(accepted, 0);
    const std::string out(3000, 'o'), back(500, 'b');
    ASSERT_EQ(::send(client, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    char buf[4096];
    // recv may return fewer bytes than were sent, so reading continues until all 3000 have
    // arrived.
    for (std::size_t got = 0; got < out.size();) {
        const ssize_t n = ::recv(accepted, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(::send(accepted, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    for (std::size_t got = 0; got < back.size();) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ::close(client);
    ::close(accepted);

    // A connect and then a disconnect notice of the client's outgoing connection.
    bool connected = false, disconnected = false;
    // Notices arrive asynchronously: the loop waits up to 5 s for the disconnect and skips notices
    // of other connections.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!disconnected && std::chrono::steady_clock::now() < until) {
        auto got = agent.inbox->take(notices, 1, 500ms);
        if (got.empty()) continue;
        auto sock = std::dynamic_pointer_cast<SockTrans>(got[0]);
        if (!sock || !sock->record() || sock->record()->getLocalPort() != clientPort) continue;
        EXPECT_EQ(sock->record()->getProcessId(), static_cast<std::uint32_t>(::getpid()));
        if (got[0]->mesg()->arg2() == EventKind::kConnect) connected = true;
        if (got[0]->mesg()->arg2() == EventKind::kDetach) {
            EXPECT_TRUE(connected) << "the disconnect came before the connect";
            disconnected = true;
        }
    }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(disconnected);

    // The rule's counters, as this machine sent and received.
    std::shared_ptr<TarvelleStat> last;
    const auto statsUntil = std::chrono::steady_clock::now() + 5s;
    // Keeps the latest record until one covers both directions, since earlier records may count
    // only part of the traffic.
    while (std::chrono::steady_clock::now() < statsUntil) {
        auto got = monitor.inbox->take(stats, 1, 500ms);
        if (got.empty()) continue;
        auto st = std::dynamic_pointer_cast<BodyTrans<TarvelleStat>>(got[0]);
        ASSERT_TRUE(st && st->record());
        EXPECT_EQ(st->record()->statId(), *counted->uniqueId());
        last = st->record();
        if (last->bytesSend() >= out.size() && last->bytesRecv() >= back.size()) break;
    }
    ASSERT_NE(last, nullptr) << "no statistics record";
    EXPECT_GE(last->bytesSend(), out.size());
    EXPECT_GE(last->bytesRecv(), back.size());
    // A 2000-byte margin over the data sent; anything beyond it would mean other traffic was
    // counted too.
    EXPECT_LT(last->bytesSend(), out.size() + 2000) << "counted more than this connection";
    EXPECT_GE(last->pcktsSend(), 3u);
}

// Connections are marked only for a rule that counts them: the kernel then
// sends the peer those alone, not the whole table every second.
TEST_F(NetfilterNetnsTest, OnlyConnectionsOfARuleThatCountsThemAreMarked) {
    start();
    LocalServer counted, plain;
    PeerClient admin;
    auto countedRule = portRule(RuleAction::kAllow, counted.port());
    countedRule->setStats(RuleFlag::kOn);
    countedRule->setStatFreq(1);
    const std::uint32_t countedId = admin.insertRuleId(countedRule);
    ASSERT_NE(countedId, 0u);
    ASSERT_NE(admin.insertRuleId(portRule(RuleAction::kAllow, plain.port())), 0u);
    // Both connect before the table is read, so each has a conntrack entry.
    const int toCounted = connectTo(counted.port()), toPlain = connectTo(plain.port());
    ASSERT_GE(toCounted, 0);
    ASSERT_GE(toPlain, 0);

    // Reads the kernel's connection table directly, not through the peer.
    kpeer::Conntrack table;
    ASSERT_TRUE(table.open());
    std::map<std::uint16_t, std::uint32_t> marks;  // by the server's port
    // Keyed by destination port: the client connected to the server, so the original tuple's dport
    // is the server's port.
    ASSERT_TRUE(table.dump([&](const kpeer::Conntrack::Flow& f) { marks[f.tuple.dport] = f.mark; }));
    ASSERT_TRUE(marks.contains(counted.port()) && marks.contains(plain.port()));
    EXPECT_NE(marks[counted.port()] & kpeer::kStatsFlag, 0u);
    // The two ids are compared under kRuleIdMask, the part of the mark that carries a rule id.
    EXPECT_EQ(marks[counted.port()] & kpeer::kRuleIdMask, countedId & kpeer::kRuleIdMask);
    // The plain rule's connection carries neither the stats flag nor an id: its mark is 0.
    EXPECT_EQ(marks[plain.port()], 0u) << "the connection of a rule that counts nothing was marked";
    ::close(toCounted);
    ::close(toPlain);
}

TEST_F(NetfilterNetnsTest, CapturedPayloadsReachThePacketHandlerOncePerPacket) {
    start();
    LocalServer captured, plain;
    PeerClient admin, stream;
    const std::uint32_t pckts = stream.send(std::make_shared<EasyTrans>(mesg(Act1::kPacket, Act2::kInsert), std::nullopt));
    ASSERT_EQ(stream.act3Of(pckts), Act3::kSuccess);
    auto capturing = portRule(RuleAction::kAllow, captured.port());
    capturing->setPckts(RuleFlag::kOn);
    ASSERT_NE(admin.insertRuleId(capturing), 0u);
    ASSERT_NE(admin.insertRuleId(portRule(RuleAction::kAllow, plain.port())), 0u);

    // One exchange each way on both connections; only the capturing rule's are copied.
    std::uint16_t clientPort = 0;
    // plain is handled first and captured last, so clientPort ends up holding the captured
    // connection's port.
    for (LocalServer* server : {&plain, &captured}) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback(server->port());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        sockaddr_in own{};
        socklen_t len = sizeof own;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len);
        clientPort = ntohs(own.sin_port);
        const int accepted = server->accept();
        ASSERT_GE(accepted, 0);
        // A 3 s receive timeout makes a lost payload fail the recv instead of hanging.
        const timeval wait{3, 0};
        for (int fd : {client, accepted}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buf[64];
        // MSG_WAITALL waits for all 8 bytes unless the timeout comes first.
        ASSERT_EQ(::send(client, "ping-out", 8, 0), 8);
        ASSERT_EQ(::recv(accepted, buf, 8, MSG_WAITALL), 8) << peer->log() << debugRules();
        ASSERT_EQ(::send(accepted, "pong-back", 9, 0), 9);
        ASSERT_EQ(::recv(client, buf, 9, MSG_WAITALL), 9);
        ::close(client);
        ::close(accepted);
    }

    struct Seen {
        std::string data;
        std::uint32_t direction;
        std::uint32_t localPort, remotePort, localAddr, remoteAddr;
    };
    std::vector<Seen> seen;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Allows up to 3 records so that a duplicate would show; once two are in, 300 ms of quiet ends
    // the wait.
    while (seen.size() < 3 && std::chrono::steady_clock::now() < until) {
        // After both arrived, a while longer for a copy too many.
        auto got = stream.inbox->take(pckts, 1, seen.size() == 2 ? 300ms : 500ms);
        if (got.empty()) {
            // Two records and then silence: done. With fewer, the wait goes on until the 5 s
            // limit.
            if (seen.size() == 2) break;
            continue;
        }
        auto pt = std::dynamic_pointer_cast<BodyTrans<TarvellePckt>>(got[0]);
        ASSERT_TRUE(pt && pt->record());
        const TarvellePckt& r = *pt->record();
        // Each record carries the capturing rule's id.
        EXPECT_EQ(r.pcktId(), *capturing->uniqueId());
        ASSERT_TRUE(r.data());
        seen.push_back({std::string(r.data()->begin(), r.data()->end()), r.direction().value_or(0),
                        r.locPort().value_or(0), r.remPort().value_or(0), r.locAddr().value_or(0),
                        r.remAddr().value_or(0)});
    }
    ASSERT_EQ(seen.size(), 2u) << "each payload once, the other rule's none";
    const Seen expected[] = {{"ping-out", PcktDirection::kOut, clientPort, captured.port(), INADDR_LOOPBACK, INADDR_LOOPBACK},
                             {"pong-back", PcktDirection::kIn, clientPort, captured.port(), INADDR_LOOPBACK, INADDR_LOOPBACK}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].data, expected[i].data);
        EXPECT_EQ(seen[i].direction, expected[i].direction) << expected[i].data;
        EXPECT_EQ(seen[i].localPort, expected[i].localPort) << expected[i].data;
        EXPECT_EQ(seen[i].remotePort, expected[i].remotePort) << expected[i].data;
        EXPECT_EQ(seen[i].localAddr, expected[i].localAddr) << expected[i].data;
        EXPECT_EQ(seen[i].remoteAddr, expected[i].remoteAddr) << expected[i].data;
    }
}

TEST_F(NetfilterNetnsTest, NewListenersAreListedOnceTheyListen) {
    LocalServer before;  // already listening when the peer starts: no news
    start();
    LocalServer after;
    PeerClient app;
    // The last listing entry with that local port, or null.
    auto listed = [&app](std::uint16_t port) -> std::shared_ptr<const TarvelleSock> {
        std::shared_ptr<const TarvelleSock> found;
        for (const auto& sock : listing(app))
            if (sock->getLocalPort() == port) found = sock;
        return found;
    };
    std::shared_ptr<const TarvelleSock> s;
    // The listing is polled every 100 ms for up to 5 s until the new listener appears.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!(s = listed(after.port())) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(s) << "the new listener was not reported";
    EXPECT_EQ(s->getDirection(), kpeer::SockDirection::kListener);
    EXPECT_EQ(s->getProcessId(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(s->getApplication(), ownExecutable());
    EXPECT_FALSE(listed(before.port())) << "a listener from before the start was reported";

    const std::uint16_t port = after.port();
    after.close();
    // The closed listener must leave the listing within the same 5 s of polling.
    const auto closeUntil = std::chrono::steady_clock::now() + 5s;
    while (listed(port) && std::chrono::steady_clock::now() < closeUntil) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(listed(port)) << "the closed listener is still listed";
}

TEST_F(NetfilterNetnsTest, WithThePeerKilledTheFailModeDecides) {
    struct Case {
        const char* mode;
        Outcome outcome;
    } cases[] = {{"open", Outcome::Connected}, {"closed", Outcome::NoAnswer}};
    LocalServer server;
    for (const Case& c : cases) {
        start({{"fail_mode", c.mode}, {"daemon_wait_ms", 0}});  // no daemon to wait for
        // A connect with the peer alive comes first, so any change below is the kill's doing.
        EXPECT_EQ(name(Connection(server.port()).outcome(3s)), name(Outcome::Connected)) << c.mode;
        // Killed outright, the peer cannot take its chains down; what happens to the next connect
        // is then decided by the fail mode in the case table.
        peer->stop(SIGKILL);
        EXPECT_EQ(name(Connection(server.port()).outcome(500ms)), name(c.outcome)) << c.mode;
        peer.reset();
        // The next start clears what the killed peer left.
    }
}

TEST_F(NetfilterNetnsTest, ChainsGoAtStopAndAfterAKillAtTheNextStart) {
    start();
    const std::string jump = "-A OUTPUT -j tarvelle-out";
    EXPECT_EQ(countOf(iptablesRules(), jump), 1u);
    EXPECT_EQ(countOf(iptablesRules(), "-A INPUT -j tarvelle-in"), 1u);
    peer->stop(SIGKILL);
    EXPECT_EQ(countOf(iptablesRules(), jump), 1u) << "a killed peer cannot clean up";
    peer.reset();
    start();
    // The restart removes the leftover jump before adding its own, so exactly one remains.
    EXPECT_EQ(countOf(iptablesRules(), jump), 1u) << iptablesRules();
    EXPECT_EQ(WEXITSTATUS(peer->stop(SIGTERM)), 0);
    // An orderly SIGTERM stop, exiting with 0, leaves nothing of the peer's chains in the listing.
    EXPECT_EQ(iptablesRules().find("tarvelle"), std::string::npos) << iptablesRules();
}

TEST_F(NetfilterNetnsTest, TheSocketListingStaysBoundedAndTrueAfterABurst) {
#if defined(__SANITIZE_ADDRESS__)
    // Timing, not memory: the bursts take over five minutes here, and the
    // overflow of the stopped peer's event socket does not come the same way.
    // The normal and the thread-checked runs take every case.
    GTEST_SKIP() << "the bursts need the peer at its normal speed";
#endif
    enum class Burst { LostEnds, ManyWithinTheTimeWait, SameTupleAfterALostEnd };
    struct Case {
        const char* what;
        Burst burst;
    } cases[] = {
        {"the ends of open connections lost in an overflow", Burst::LostEnds},
        {"more than 65,536 connections within the 120 s time-wait", Burst::ManyWithinTheTimeWait},
        {"a second socket on the tuple of one whose end was lost", Burst::SameTupleAfterALostEnd},
    };
    // Enough tuples for the big burst: every local port, three servers.
    sysctl("/proc/sys/net/ipv4/ip_local_port_range", "1024 65535");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Connections to the excluded port are never queued, but fill the
        // peer's event socket while it is stopped.
        Acceptor noise;
        // Each case gets a fresh peer whose settings exclude this case's noise port.
        start({{"exclude_ports", {noise.port()}}});
        PeerClient app, monitor;
        // Counts start with this case's peer, so openOn reflects only this case's connections.
        Notices notices(monitor);
        // SIGSTOP freezes the peer while 20000 connects to the noise port fill its event socket.
        // meanwhile then runs, so its events fall among those lost, and SIGCONT resumes the peer.
        auto overflowWhileStopped = [&](const std::function<void()>& meanwhile) {
            ASSERT_EQ(::kill(peer->pid(), SIGSTOP), 0);
            for (int i = 0; i < 20000; ++i)
                if (const int fd = connectTo(noise.port()); fd >= 0) ::close(fd);
            meanwhile();
            ASSERT_EQ(::kill(peer->pid(), SIGCONT), 0);
        };
        switch (c.burst) {
            case Burst::LostEnds: {
                LocalServer server;
                std::vector<int> fds;
                // 50 connections, each with its accepted end kept open.
                for (int i = 0; i < 50; ++i) {
                    fds.push_back(connectTo(server.port()));
                    fds.push_back(server.accept());
                }
                // Each connection is listed twice: out by its client, in by the listener.
                ASSERT_TRUE(test::eventually([&] { return listedOn(app, server.port()) == 100; }));
                overflowWhileStopped([&] {
                    for (int fd : fds) ::close(fd);
                });
                EXPECT_TRUE(test::eventually([&] { return listedOn(app, server.port()) == 0; }))
                    << listedOn(app, server.port()) << " still listed";
                EXPECT_EQ(notices.openOn(server.port()), 0);
                // The overflow is reported exactly once in the log.
                EXPECT_EQ(countOf(peer->log(), "events were lost"), 1u) << peer->log();
                break;
            }
            case Burst::ManyWithinTheTimeWait: {
                // Three servers and six threads of 11000 connects each make 66000 connections,
                // more than 65536.
                Acceptor servers[3];
                std::atomic<int> failed{0};
                {
                    std::vector<std::jthread> clients;
                    for (int t = 0; t < 6; ++t)
                        clients.emplace_back([&, t] {
                            for (int i = 0; i < 11000; ++i) {
                                // (t + i) % 3 spreads each thread's connects over the three
                                // servers.
                                const int fd = connectTo(servers[(t + i) % 3].port());
                                if (fd < 0) ++failed;
                                else ::close(fd);  // a FIN first: time-wait on both sides
                            }
                        });
                }
                EXPECT_EQ(failed, 0);
                // Allows 10 s for every time-wait end to leave the listing.
                for (const Acceptor& server : servers)
                    EXPECT_TRUE(test::eventually([&] { return listedOn(app, server.port()) == 0; }, 10s))
                        << listedOn(app, server.port()) << " still listed";
                break;
            }
            case Burst::SameTupleAfterALostEnd: {
                LocalServer server;
                const int first = connectTo(server.port());
                ASSERT_GE(first, 0);
                // The client's local port, bound again below by the second socket to repeat the
                // tuple.
                const std::uint16_t tuplePort = portOf(first);
                const int firstAccepted = server.accept();
                ASSERT_TRUE(test::eventually([&] { return listedOn(app, server.port()) == 2; }));
                // Non-blocking, so its connect inside the stopped spell returns at once.
                int second = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                const int one = 1;
                ::setsockopt(second, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                overflowWhileStopped([&] {
                    resetClose(first);
                    ::close(firstAccepted);
                    // The same tuple again: the kernel drops the first entry for a new one.
                    sockaddr_in own = loopback(tuplePort), to = loopback(server.port());
                    ASSERT_EQ(::bind(second, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << std::strerror(errno);
                    ::connect(second, reinterpret_cast<sockaddr*>(&to), sizeof to);
                });
                // The second connect completes once the peer runs again.
                pollfd p{second, POLLOUT, 0};
                ASSERT_EQ(::poll(&p, 1, 3000), 1);
                const int secondAccepted = server.accept();
                // Only the second connection, out and in, also past the check the lost events cause.
                EXPECT_TRUE(test::eventually([&] { return listedOn(app, server.port()) == 2; }));
                // Waits 1.5 s so that the check caused by the lost events has run before the
                // listing is read again.
                std::this_thread::sleep_for(1500ms);
                EXPECT_EQ(listedOn(app, server.port()), 2u);
                // The monitor's notices agree with the listing.
                EXPECT_EQ(notices.openOn(server.port()), 2);
                ::close(second);
                ::close(secondAccepted);
                // After both ends close, nothing remains listed.
                EXPECT_TRUE(test::eventually([&] { return listedOn(app, server.port()) == 0; }));
                EXPECT_EQ(notices.openOn(server.port()), 0);
                break;
            }
        }
        // The next case starts a new peer with its own settings.
        peer.reset();
    }
}

// A local user who fills the queue must neither open the firewall (a full
// queue that passes packets) nor shut other users out (one that drops them).
TEST_F(NetfilterNetnsTest, AUserFloodingTheQueueOpensNothingAndShutsNoOneElseOut) {
    struct Case {
        const char* what;
        const char* failMode;
        const char* mode;       // nf-traffic's
        bool ask;               // an Ask rule covers the flooded port
        int count, processes;
    } cases[] = {
        {"held UDP flows with repeated datagrams", "open", "udp-flood", true, 16, 1},
        {"connects to an Ask port", "open", "tcp-flood", true, 4200, 1},
        {"a SYN flood", "open", "tcp-flood", false, 1000, 8},
        {"connects to an Ask port, fail mode closed", "closed", "tcp-flood", true, 4200, 1},
    };
    // allowed never gets a rule and denied gets a Deny rule in each case; the asked servers are
    // the Ask targets.
    LocalServer allowed, denied, askedTcp, askedUdp(SOCK_DGRAM);
    std::uint16_t closedPort;
    {
        LocalServer gone;
        closedPort = gone.port();
    }
    for (const Case& c : cases) {
        start({{"fail_mode", c.failMode}, {"daemon_wait_ms", 0}});  // no daemon here
        PeerClient admin, agent;  // the agent never answers
        // The handler is inserted but never answered, so Ask connections stay held.
        authorisationHandler(agent);
        ASSERT_NE(admin.insertRuleId(portRule(RuleAction::kDeny, denied.port())), 0u);
        const bool udp = std::string(c.mode) == "udp-flood";
        // Without Ask the flood goes to the closed port; with Ask it goes to the UDP or the TCP
        // asked server, by mode.
        const std::uint16_t target = !c.ask ? closedPort : udp ? askedUdp.port() : askedTcp.port();
        if (c.ask) {
            ASSERT_NE(admin.insertRuleId(portRule(RuleAction::kAsk, target, ConnDirection::kOutgoing,
                                                  udp ? ConnProtocol::kUdp : ConnProtocol::kTcp)),
                      0u);
        }
        {
            Flood flood(kNobody, c.mode, target, c.count, c.processes);
            std::this_thread::sleep_for(1500ms);  // long enough to fill any queue
            int deniedConnected = 0, allowedFailed = 0;
            // Ten rounds, each connecting to both servers: every denied connect must be refused
            // and every allowed one must connect.
            for (int i = 0; i < 10; ++i) {
                Connection toDenied(denied.port()), toAllowed(allowed.port());
                const Outcome d = toDenied.outcome(3s), a = toAllowed.outcome(3s);
                deniedConnected += d == Outcome::Connected;
                allowedFailed += a != Outcome::Connected;
                // A bad round is reported with both outcomes; the totals are checked afterwards as
                // well.
                if (d != Outcome::Refused || a != Outcome::Connected)
                    ADD_FAILURE() << c.what << ": denied " << name(d) << ", allowed " << name(a);
            }
            EXPECT_EQ(deniedConnected, 0) << c.what;
            EXPECT_EQ(allowedFailed, 0) << c.what;
        }
        // The flood's children went with the block; the peer goes now, before the next case's fail
        // mode.
        peer.reset();
    }
}

TEST_F(NetfilterNetnsTest, ConnectionAccountingIsPutBackAsFoundAtAnOrderlyStop) {
    constexpr const char* kAccounting = "/proc/sys/net/netfilter/nf_conntrack_acct";
    // Runs with accounting off and then on, as found before the peer starts.
    for (const char* found : {"0", "1"}) {
        sysctl(kAccounting, found);
        start();
        // The peer turns accounting on while it runs.
        EXPECT_EQ(sysctl(kAccounting), "1") << "found " << found;
        EXPECT_EQ(WEXITSTATUS(peer->stop(SIGTERM)), 0);
        // After an orderly stop the setting is back to the value found.
        EXPECT_EQ(sysctl(kAccounting), found);
        peer.reset();
    }
}

// An application's Deny rule holds for UDP however the program sends: a
// program whose socket is gone before the peer looks is decided as an
// unknown one, and a verdict given to another program on the same tuple a
// moment before is not reused.
TEST_F(NetfilterNetnsTest, UdpOfADeniedProgramIsDroppedHoweverItSends) {
    struct Case {
        const char* what;
        bool tupleUsedBefore;  // this test program sends from the same local port first
        const char* count;
    } cases[] = {
        {"each datagram from a socket closed right after sending", false, "200"},
        {"from the tuple an allowed program used just before", true, "1"},
    };
    start();
    LocalServer server(SOCK_DGRAM);
    PeerClient admin;
    ASSERT_NE(admin.insertRuleId(portRule(RuleAction::kDeny, server.port(), ConnDirection::kOutgoing,
                                          ConnProtocol::kUdp, NF_TRAFFIC_PATH)),
              0u);
    // Counts datagrams until a quiet spell: the first may take 1 s to arrive, each further one 300
    // ms.
    auto receivedCount = [&server] {
        int n = 0;
        while (server.received(n == 0 ? 1000ms : 300ms)) ++n;
        return n;
    };
    for (const Case& c : cases) {
        // nf-traffic, the program the rule names, sends count datagrams.
        std::vector<std::string> argv = {"nf-traffic", "udp-send", std::to_string(server.port()), c.count};
        if (c.tupleUsedBefore) {
            // This program is no one the rule names: its datagram passes.
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // The test binary first sends from a port of its own, bound and read back.
            sockaddr_in to = loopback(server.port()), from = loopback(0);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            socklen_t len = sizeof from;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len);
            ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
            ASSERT_TRUE(server.received(3s)) << c.what;
            ::close(fd);
            // That local port goes to nf-traffic as its last argument, so it sends on the same
            // tuple.
            argv.push_back(std::to_string(ntohs(from.sin_port)));
        }
        test::SpawnedChild sender(NF_TRAFFIC_PATH, argv);
        const int status = sender.reap();
        // A clean exit shows the sends were made, yet none of the datagrams may arrive.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        EXPECT_EQ(receivedCount(), 0) << c.what;
    }
}

// A peer killed and started again enforces a Deny rule at every moment: the
// chains stay while it restarts, the fresh peer holds new connections until
// the daemon has put the rules back, and the daemon is back as soon as the
// peer is, whatever its back-off.
TEST_F(NetfilterNetnsTest, NoConnectionPassesADenyRuleWhileThePeerRestarts) {
    // Fail mode closed, and a daemon wait well beyond the 20 s the test allows for enforcement.
    start({{"fail_mode", "closed"}, {"daemon_wait_ms", 60000}});
    // Both of the daemon's 60 s settings exceed the 10 s within which the test requires it back.
    auto daemon = test::startDaemon(TARVELLED_PATH, peer->root(),
                                    {"--connection-check-ms=60000", "--reconnect-first-ms=60000"});
    // Hears rule changes: the rule inserted next reaches its mirror and file.
    auto daemonThere = [] {
        // Searches the peer's client list for the daemon holding a rule-change subscription.
        const nlohmann::json answer = control("clients");
        for (const auto& c : answer.at("clients"))
            if (c.value("name", "") == "tarvelled")
                for (const auto& s : c.at("subscriptions"))
                    if (s.value("kind", "") == "rule-change") return true;
        return false;
    };
    ASSERT_TRUE(test::eventually(daemonThere, 10s)) << test::daemonOutput(peer->root());
    LocalServer denied, allowed;
    PeerClient admin;
    const auto rule = portRule(RuleAction::kDeny, denied.port());
    ASSERT_NE(admin.insertRuleId(rule), 0u);
    // In the daemon's rule file, so its mirror holds it.
    ASSERT_TRUE(test::eventually([&] {
        for (const RuleRef& r : RuleFile(Paths::rulesDir()).read().rules)
            if (r->uniqueId() == rule->uniqueId()) return true;
        return false;
    }));
    // The rule is enforced before the kill.
    EXPECT_EQ(name(Connection(denied.port()).outcome(3s)), name(Outcome::Refused));

    std::atomic<bool> probing{true}, restarted{false};
    std::atomic<int> connected{0}, refusedAfter{0};
    // Probes the denied port throughout the restart, each try waiting at most 300 ms; any connect
    // counts against the rule, and refusals count only after restarted is set.
    std::thread probe([&] {
        while (probing) {
            const Outcome o = Connection(denied.port()).outcome(300ms);
            connected += o == Outcome::Connected;
            if (restarted && o == Outcome::Refused) ++refusedAfter;
        }
    });
    // The peer is killed and started again while its chains stay in place.
    peer->restart(SIGKILL);
    waitReady();
    restarted = true;
    const auto back = std::chrono::steady_clock::now();
    // Enforcement is the first refusal seen after the restart, within 20 s.
    const bool enforced = test::eventually([&] { return refusedAfter > 0; }, 20s);
    const auto took = std::chrono::steady_clock::now() - back;
    probing = false;
    probe.join();
    EXPECT_EQ(connected, 0) << "a connection passed the Deny rule";
    ASSERT_TRUE(enforced) << peer->log() << test::daemonOutput(peer->root());
    // Measured from the peer being ready to the first refusal.
    EXPECT_LT(took, 10s) << "the daemon waited for its back-off";
    EXPECT_EQ(name(Connection(allowed.port()).outcome(3s)), name(Outcome::Connected));
}
