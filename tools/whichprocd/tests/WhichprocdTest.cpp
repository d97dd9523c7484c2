// Runs the real whichprocd on temporary sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Paths.h"
#include "client/ProcessPathClient.h"
#include "support/ChildProcesses.h"

using namespace std::chrono_literals;
using tarvelle::test::EnvOverride;
using tarvelle::test::SpawnedChild;
using tarvelle::test::TempDir;

namespace {

constexpr const char* kSleep = "/bin/sleep";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One whichprocd process; its standard output goes to a log file.
class Helper {
public:
    Helper(const TempDir& dir, std::vector<std::string> options, const std::string& socket)
        : mLog(dir / "whichprocd.log"), mSocket(socket) {
        std::vector<std::string> argv{"whichprocd"};
        argv.insert(argv.end(), options.begin(), options.end());
        mChild = std::make_unique<SpawnedChild>(WHICHPROCD_PATH, argv, mLog);
    }
    // Started on dir/p2p.dg.
    explicit Helper(const TempDir& dir, std::vector<std::string> more = {})
        : Helper(dir, withSocket(dir / "p2p.dg", std::move(more)), dir / "p2p.dg") {}

    static std::vector<std::string> withSocket(const std::string& socket, std::vector<std::string> more) {
        more.insert(more.begin(), {"--socket", socket});
        return more;
    }

    // Waits for its socket to appear.
    bool waitReady() {
        for (int i = 0; i < 1000; ++i) {
            struct stat st{};
            if (::lstat(mSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Stops it with SIGSTOP and returns once it no longer runs.
    void pause() {
        ::kill(mChild->pid(), SIGSTOP);
        int status = 0;
        while (::waitpid(mChild->pid(), &status, WUNTRACED) < 0 && errno == EINTR) {
        }
    }
    // Exit status after a signal (or after it ended on its own).
    int stop(int sig = SIGTERM) {
        ::kill(mChild->pid(), sig);
        return mChild->reap();
    }
    int waitExit() { return mChild->reap(); }
    pid_t pid() const { return mChild->pid(); }
    std::string log() const { return readFile(mLog); }
    const std::string& logPath() const { return mLog; }
    const std::string& socket() const { return mSocket; }

private:
    std::string mLog;
    std::string mSocket;
    std::unique_ptr<SpawnedChild> mChild;
};

// A bound client socket that asks the helper.
class Requester {
public:
    Requester(const std::string& ownPath, const std::string& helperPath) {
        mSock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        std::strncpy(own.sun_path, ownPath.c_str(), sizeof own.sun_path - 1);
        if (::bind(mSock, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) throw std::runtime_error("bind");
        mHelper.sun_family = AF_UNIX;
        std::strncpy(mHelper.sun_path, helperPath.c_str(), sizeof mHelper.sun_path - 1);
    }
    ~Requester() { ::close(mSock); }

    std::string ask(const std::string& request, int waitMs = 5000) {
        ::sendto(mSock, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&mHelper), sizeof mHelper);
        return receive(mSock, waitMs);
    }

    static std::string receive(int sock, int waitMs = 5000) {
        pollfd fd{sock, POLLIN, 0};
        if (::poll(&fd, 1, waitMs) != 1) return "<no answer>";
        char buf[8192];
        const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        return n < 0 ? "<recv error>" : std::string(buf, static_cast<size_t>(n));
    }

private:
    int mSock = -1;
    sockaddr_un mHelper{};
};

class WhichprocdTest : public testing::Test {
protected:
    TempDir mDir{"wpd"};
};

}  // namespace

TEST_F(WhichprocdTest, RequestsAreReadLikeAtoiAndBadOnesGetFailed) {
    SpawnedChild child(kSleep, {"table-child", "30"});
    const std::string pid = std::to_string(child.pid());
    Helper helper(mDir);
    ASSERT_TRUE(helper.waitReady());
    Requester requester(mDir / "client.dg", helper.socket());

    struct Case {
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {pid, "table-child"},
        {pid + "abc", "table-child"},
        {"  " + pid, "table-child"},
        {"\t+" + pid, "table-child"},
        {"0", "<Failed>"},
        {"-5", "<Failed>"},
        {"abc", "<Failed>"},
        {"", "<Failed>"},
        {"99999999999", "<Failed>"},
        {std::string("\x01\xff", 2), "<Failed>"},
        {pid, "table-child"},
    };
    for (const Case& c : cases) EXPECT_EQ(requester.ask(c.request), c.answer) << "request '" << c.request << "'";

    const std::string log = helper.log();
    EXPECT_NE(log.find("-[pidToPathDaemon threadUnix:]().. read 2 bytes ('\\x01\\xff') from " + (mDir / "client.dg")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("-[pidToPathDaemon threadUnix:]().. " + pid + " -> 'table-child'"), std::string::npos) << log;
    EXPECT_EQ(helper.stop(), 0);
}

TEST_F(WhichprocdTest, AnswersTheFirstArgumentOrFailed) {
    Helper helper(mDir);
    ASSERT_TRUE(helper.waitReady());
    Requester requester(mDir / "client.dg", helper.socket());

    const std::string longest(3999, 'a');
    SpawnedChild loginShell(kSleep, {"-sh", "30"});
    SpawnedChild fits(kSleep, {longest, "30"});
    SpawnedChild tooLong(kSleep, {longest + "a", "30"});
    tarvelle::test::Zombie zombie;
    const pid_t ended = tarvelle::test::endedProcessId();

    struct Case {
        const char* what;
        pid_t pid;
        std::string answer;
        std::string logLine;
    };
    const std::string lookup = "-[pidToPathDaemon pid2path:fpath:pleng:]().. ";
    const Case cases[] = {
        {"login shell", loginShell.pid(), "-sh", ""},
        {"3999 bytes", fits.pid(), longest, ""},
        {"4000 bytes", tooLong.pid(), "<Failed>", ""},
        {"ended", ended, "<Failed>", lookup + "failed-03, " + std::to_string(ENOENT) + "\n"},
        {"zombie", zombie.pid(), "<Failed>", lookup + "failed-04\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requester.ask(std::to_string(c.pid)), c.answer) << c.what;
        if (!c.logLine.empty()) {
            EXPECT_NE(helper.log().find(c.logLine), std::string::npos) << c.what;
        }
    }
}

TEST_F(WhichprocdTest, SenderWithoutAddressIsSkippedAndServiceGoesOn) {
    SpawnedChild child(kSleep, {"still-served", "30"});
    Helper helper(mDir);
    ASSERT_TRUE(helper.waitReady());

    const int unbound = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, helper.socket().c_str(), sizeof to.sun_path - 1);
    const std::string pid = std::to_string(child.pid());
    ASSERT_EQ(::sendto(unbound, pid.data(), pid.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(pid.size()));
    ::close(unbound);

    Requester requester(mDir / "client.dg", helper.socket());
    EXPECT_EQ(requester.ask(pid), "still-served");
    EXPECT_NE(helper.log().find("-[pidToPathDaemon threadUnix:]().. recvfrom() did not read a sender address\n"),
              std::string::npos);
}

TEST_F(WhichprocdTest, StartReplacesOnlyAStaleSocketAndStopRemovesIt) {
    // A socket left by an earlier run is replaced.
    const std::string socket = mDir / "p2p.dg";
    {
        const int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(stale);
    }
    for (int sig : {SIGTERM, SIGINT}) {
        Helper helper(mDir);
        Requester requester(mDir / "client.dg", socket);
        // The stale socket refuses until the new one is bound in its place.
        std::string answer;
        for (int i = 0; i < 200 && answer != "<Failed>"; ++i) answer = requester.ask("0", 25);
        EXPECT_EQ(answer, "<Failed>");
        const int status = helper.stop(sig);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig;
        EXPECT_FALSE(std::filesystem::exists(socket)) << sig;
        std::filesystem::remove(mDir / "client.dg");
    }

    // A missing run folder is made.
    {
        Helper helper(mDir, Helper::withSocket(mDir / "run/tarvelle/p2p.dg", {}), mDir / "run/tarvelle/p2p.dg");
        EXPECT_TRUE(helper.waitReady());
    }

    // Anything else at the path is left alone and the start fails.
    { std::ofstream(socket) << "precious"; }
    Helper refused(mDir);
    const int status = refused.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(readFile(socket), "precious");
}

TEST_F(WhichprocdTest, BadCommandLinesAreRefused) {
    const std::vector<std::string> lines[] = {{"--bogus"}, {"--socket"}, {"--udp-port", "0"}, {"--udp-port", "x"}};
    for (const auto& line : lines) {
        Helper helper(mDir, line, mDir / "p2p.dg");
        const int status = helper.waitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << line[0];
    }
}

namespace {

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A socket bound at `own` that asks the helper for its own pid. With
// `linkTo`, the socket's file is first replaced by a link to that path, so
// the reply goes wherever the link points, and nothing is awaited. Exit
// status 0: sent (and, without a link, answered with a path).
int askFromBoundSocket(const std::string& own, const std::string& helper, const std::string& linkTo) {
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unixAddress(own);
    if (sock < 0 || ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 10;
    if (!linkTo.empty() && (::unlink(own.c_str()) != 0 || ::symlink(linkTo.c_str(), own.c_str()) != 0)) return 11;
    const std::string pid = std::to_string(::getpid());
    const sockaddr_un to = unixAddress(helper);
    // A helper that no longer reads (its queue stays full) is a failure, not a hang.
    for (int tries = 0;; ++tries) {
        if (::sendto(sock, pid.data(), pid.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
            break;
        if (errno != EAGAIN || tries == 2000) return 12;
        ::usleep(1000);
    }
    if (!linkTo.empty()) return 0;
    const std::string answer = Requester::receive(sock);
    return !answer.empty() && answer.front() == '/' ? 0 : 13;
}

// Runs askFromBoundSocket in a child with the given user and group; its exit status.
int askAs(uid_t uid, gid_t gid, const std::string& own, const std::string& helper, const std::string& linkTo = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(20);
        ::_exit(askFromBoundSocket(own, helper, linkTo));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool logShows(const Helper& helper, const std::string& text, std::chrono::milliseconds wait = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (helper.log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

// A requester's socket name may be a link to a socket only root may write
// to: the reply must not get there.
TEST_F(WhichprocdTest, ReplyReachesOnlyWhatTheRequesterCouldReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    ASSERT_EQ(::chmod(mDir.path().c_str(), 0755), 0);
    const std::string userDir = mDir / "user";
    std::filesystem::create_directory(userDir);
    ASSERT_EQ(::chown(userDir.c_str(), kNobody, kNogroup), 0);

    // Root's socket, writable by root only (a member of root's group included).
    const std::string target = mDir / "root-only.dg";
    const int rootOnly = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un targetAddr = unixAddress(target);
    ASSERT_EQ(::bind(rootOnly, reinterpret_cast<const sockaddr*>(&targetAddr), sizeof targetAddr), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0660), 0);
    ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);

    Helper helper(mDir);
    ASSERT_TRUE(helper.waitReady());

    // Another user is still answered at its own socket.
    EXPECT_EQ(askAs(kNobody, kNogroup, userDir + "/plain.dg", helper.socket()), 0);
    // Through a link to root's socket, the reply is refused by the system.
    EXPECT_EQ(askAs(kNobody, kNogroup, userDir + "/linked.dg", helper.socket(), target), 0);
    EXPECT_TRUE(logShows(helper, "sendto() return -1. that sucks. " + std::to_string(EACCES))) << helper.log();
    EXPECT_EQ(Requester::receive(rootOnly, 100), "<no answer>");
    ::close(rootOnly);
}

// A requester's socket name that links to whichprocd's own socket must not
// start a conversation with itself; others are still answered.
TEST_F(WhichprocdTest, NeverAnswersItsOwnAddress) {
    SpawnedChild child(kSleep, {"served-meanwhile", "30"});
    Helper helper(mDir);
    ASSERT_TRUE(helper.waitReady());

    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(askFromBoundSocket(mDir / ("loop-" + std::to_string(i)), helper.socket(), helper.socket()), 0);

    // Nothing goes round: the log settles (a loop would fill it at once).
    std::uintmax_t size = 0, before = 1;
    for (int i = 0; i < 40 && size != before && size < 1000000; ++i) {
        before = size;
        std::this_thread::sleep_for(100ms);
        size = std::filesystem::file_size(helper.logPath());
    }
    ASSERT_EQ(size, before) << "the log keeps growing";
    const std::string settled = helper.log();
    EXPECT_NE(settled.find("-[pidToPathDaemon threadUnix:]().. the reply address is whichprocd's own"),
              std::string::npos);
    // 300 refused requests, at least two lines each: the rest were dropped.
    const auto lines = std::count(settled.begin(), settled.end(), '\n');
    EXPECT_LT(lines, 600) << settled.substr(0, 2000);

    Requester requester(mDir / "client.dg", helper.socket());
    EXPECT_EQ(requester.ask(std::to_string(child.pid()), 2000), "served-meanwhile");
    EXPECT_EQ(helper.stop(), 0);
}

namespace {

// A loopback UDP port that was free a moment ago.
std::uint16_t freeUdpPort(int* keepOpen = nullptr) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (keepOpen)
        *keepOpen = sock;
    else
        ::close(sock);
    return ntohs(addr.sin_port);
}

}  // namespace

TEST_F(WhichprocdTest, UdpListenerAnswersOnlyWhenTurnedOn) {
    SpawnedChild child(kSleep, {"udp-child", "30"});
    const std::uint16_t port = freeUdpPort();
    {
        Helper off(mDir, Helper::withSocket(mDir / "p2p.dg", {"--udp-port", std::to_string(port)}), mDir / "p2p.dg");
        ASSERT_TRUE(off.waitReady());
        // Not bound: the port is still ours to take.
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(probe);
    }
    Helper on(mDir, Helper::withSocket(mDir / "p2p.dg", {"--udp", "--udp-port", std::to_string(port)}),
              mDir / "p2p.dg");
    ASSERT_TRUE(on.waitReady());
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string pid = std::to_string(child.pid());
    std::string answer;
    // The UDP socket is bound just after the unix one: retry the first send.
    for (int i = 0; i < 100 && (answer.empty() || answer == "<no answer>"); ++i) {
        ::sendto(sock, pid.data(), pid.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd fd{sock, POLLIN, 0};
        if (::poll(&fd, 1, 50) == 1) answer = Requester::receive(sock);
    }
    EXPECT_EQ(answer, "udp-child");
    ::close(sock);
    EXPECT_EQ(on.stop(), 0);
}

// The framework's client against the real helper at its default path.
TEST_F(WhichprocdTest, ClientAsksTheRealHelper) {
    EnvOverride root("TARVELLE_ROOT", mDir.path());
    EnvOverride tmp("TMPDIR", mDir.path());
    SpawnedChild shell(kSleep, {"-sh", "30"});
    SpawnedChild other(kSleep, {"other", "30"});

    auto helper = std::make_unique<Helper>(mDir, std::vector<std::string>{}, tarvelle::Paths::processPathSocket());
    ASSERT_TRUE(helper->waitReady());
    tarvelle::ProcessPathClient client(tarvelle::ProcessPathSettings{200ms});
    client.start();

    EXPECT_EQ(client.pidToPathDaemon(shell.pid()), "-sh");
    EXPECT_EQ(client.pidToPath(shell.pid()), std::filesystem::canonical(kSleep).string());

    // A stopped helper: no answer within the wait. Its late answer must not
    // be taken for the next process.
    helper->pause();
    EXPECT_EQ(client.pidToPathDaemon(shell.pid()), "<Failed-0C>");
    ::kill(helper->pid(), SIGCONT);
    EXPECT_EQ(client.pidToPathDaemon(other.pid()), "other");

    EXPECT_EQ(helper->stop(), 0);
    EXPECT_EQ(client.pidToPathDaemon(other.pid()), "<Failed-0A [-1, " + std::to_string(ENOENT) + "]>");
}
