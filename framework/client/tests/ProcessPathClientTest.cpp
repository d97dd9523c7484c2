/*
 * Tests ProcessPathClient's lookups from a process id to its executable path: the kernel answer,
 * and the answer from a datagram helper at Paths::processPathSocket(). The helper is played by
 * FakeHelper, which receives requests on its own thread, records each one, and hands it to a
 * handler supplied by the test. That handler may echo an answer, stay silent, answer late, or send
 * from another socket. Each test runs under a fresh TARVELLE_ROOT and TMPDIR. The client's reply
 * wait is set through started() before start(), and the private folder that start() creates and
 * stop() removes is checked at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/Paths.h"
#include "client/ProcessPathClient.h"
#include "client/TarvelleException.h"
#include "support/ChildProcesses.h"

using namespace std::chrono_literals;
using tarvelle::Paths;
using tarvelle::ProcessPathClient;
using tarvelle::ProcessPathSettings;
using tarvelle::SocketException;
using tarvelle::test::EnvOverride;
using tarvelle::test::TempDir;

namespace {

// recvfrom fills in length, and the reply is sent back with that same length, so it goes to
// exactly the address the request came from.
struct Address {
    sockaddr_un addr{};
    socklen_t length = 0;
};

// strncpy keeps at most sizeof sun_path - 1 bytes, so a longer path is cut short rather than
// overflowing. The function throws if either the socket or the bind fails.
int boundDatagramSocket(const std::string& path) {
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind " + path);
    return sock;
}

// The result of sendto is ignored. MSG_NOSIGNAL stops a failed send from raising SIGPIPE in the
// test process.
void sendTo(int sock, const std::string& text, const Address& to) {
    ::sendto(sock, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.addr), to.length);
}

// Stands in for whichprocd at Paths::processPathSocket(); each request goes
// to the test's handler on the helper's own thread.
class FakeHelper {
public:
    using Handler = std::function<void(FakeHelper&, const std::string& request, const Address& from)>;

    // The thread is started last, so loop() only ever sees a bound socket and an open stop pipe.
    // The socket's parent folder is created first because the fixture's root folder starts out
    // empty.
    explicit FakeHelper(Handler handler) : mHandler(std::move(handler)) {
        std::filesystem::create_directories(std::filesystem::path(Paths::processPathSocket()).parent_path());
        mSock = boundDatagramSocket(Paths::processPathSocket());
        if (::pipe2(mStop, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        mThread = std::thread([this] { loop(); });
    }
    // The byte written to the pipe wakes poll() so the loop can return. Descriptors are closed
    // only after join, so the loop never polls a closed descriptor. The unlink frees the path so a
    // later helper in the same test can bind it again.
    ~FakeHelper() {
        (void)!::write(mStop[1], "q", 1);
        mThread.join();
        ::close(mSock);
        ::close(mStop[0]);
        ::close(mStop[1]);
        ::unlink(Paths::processPathSocket().c_str());
    }

    void reply(const std::string& text, const Address& to) { sendTo(mSock, text, to); }
    int sock() const { return mSock; }
    // mCount is atomic, so it can be read without taking mMutex.
    int requestCount() const { return mCount; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    Address lastSender() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLast;
    }

private:
    // The stop pipe is checked before the socket, so shutdown wins even while a datagram is
    // waiting. A failed poll or recvfrom (for example, one interrupted by a signal) just loops
    // again. A datagram longer than 4096 bytes is cut to that size.
    void loop() {
        for (;;) {
            pollfd fds[2] = {{mSock, POLLIN, 0}, {mStop[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            char buf[4096];
            Address from;
            from.length = sizeof from.addr;
            const ssize_t n = ::recvfrom(mSock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from.addr), &from.length);
            if (n < 0) continue;
            const std::string request(buf, static_cast<size_t>(n));
            {
                // The request is recorded under the lock, but the handler runs after the lock is
                // released. That lets a handler call requests() or lastSender() without
                // deadlocking.
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(request);
                mLast = from;
            }
            ++mCount;
            mHandler(*this, request, from);
        }
    }

    Handler mHandler;
    int mSock = -1;
    int mStop[2] = {-1, -1};
    std::atomic<int> mCount{0};
    std::mutex mMutex;
    std::vector<std::string> mRequests;
    Address mLast;
    std::thread mThread;
};

// Each answer is the prefix followed by the request text. For example, with prefix "/path/" and
// request "5", the reply is "/path/5".
FakeHelper::Handler answerWith(std::string prefix) {
    return [prefix](FakeHelper& h, const std::string& request, const Address& from) { h.reply(prefix + request, from); };
}

class ProcessPathClientTest : public testing::Test {
protected:
    // Members are built in declaration order: both temporary folders, then the environment
    // overrides, then mClient, so the client is constructed under the overridden environment. They
    // are torn down in reverse, so the client goes before the variables are restored.
    ProcessPathClientTest() : mRootEnv("TARVELLE_ROOT", mRoot.path()), mTmpEnv("TMPDIR", mTmp.path()) {}

    // The settings must be set before start(). By default the client waits 2000 ms for a helper
    // reply.
    ProcessPathClient& started(std::chrono::milliseconds wait = 2000ms) {
        mClient.setSettings(ProcessPathSettings{wait});
        mClient.start();
        return mClient;
    }

    TempDir mRoot{"ppc-root"};
    TempDir mTmp{"ppc-tmp"};
    EnvOverride mRootEnv;
    EnvOverride mTmpEnv;
    ProcessPathClient mClient;
};

}  // namespace

// Because the kernel answer is tried first, a live process never reaches the helper. Id 0, id -1
// and an ended process each give no kernel answer.
TEST_F(ProcessPathClientTest, KernelAnswerComesFirstAndAsksNoHelper) {
    FakeHelper helper(answerWith("helper:"));
    ProcessPathClient& client = started();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(client.pidToPathKernel(::getpid()), self);
    EXPECT_EQ(client.pidToPath(::getpid()), self);
    EXPECT_EQ(helper.requestCount(), 0);

    for (pid_t none : {0, -1, tarvelle::test::endedProcessId()})
        EXPECT_FALSE(client.pidToPathKernel(none).has_value()) << none;
}

// A copy of sleep is run and then deleted while it is still running. The expected kernel answer is
// the bare copied path, with nothing added for the deletion.
TEST_F(ProcessPathClientTest, KernelAnswerOfADeletedExecutableIsItsPath) {
    const std::string copy = mTmp / "gone-sleep";
    std::filesystem::copy_file("/bin/sleep", copy);
    tarvelle::test::SpawnedChild child(copy, {"gone-sleep", "30"});
    std::filesystem::remove(copy);
    EXPECT_EQ(mClient.pidToPathKernel(child.pid()), copy);
}

// The request is the process id in decimal, sign included: -5 is sent as "-5". Requests arrive in
// call order.
TEST_F(ProcessPathClientTest, UnknownToKernelAsksHelperWithTheDigits) {
    FakeHelper helper(answerWith("/usr/bin/answer-for-"));
    ProcessPathClient& client = started();
    const pid_t ended = tarvelle::test::endedProcessId();
    EXPECT_EQ(client.pidToPath(ended), "/usr/bin/answer-for-" + std::to_string(ended));
    EXPECT_EQ(client.pidToPathDaemon(-5), "/usr/bin/answer-for--5");
    EXPECT_EQ(helper.requests(), (std::vector<std::string>{std::to_string(ended), "-5"}));
    EXPECT_EQ(ProcessPathClient::pidToPathDaemonProcessId(), 0);
}

// Failure answers are plain strings that are compared whole. Text the helper sends is returned as
// it is, even when it looks like a failure marker.
TEST_F(ProcessPathClientTest, FailureTextsComeBackAsThePath) {
    {
        FakeHelper helper([](FakeHelper& h, const std::string&, const Address& from) { h.reply("<Failed>", from); });
        EXPECT_EQ(started().pidToPathDaemon(4242), "<Failed>");
    }
    // No helper bound at all: the send fails at once.
    EXPECT_EQ(mClient.pidToPathDaemon(4242), "<Failed-0A [-1, 2]>");
    {
        // A helper that never answers: the shortened wait runs out.
        FakeHelper helper([](FakeHelper&, const std::string&, const Address&) {});
        // The wait is changed on an already started client, without a restart, and the call must
        // take at least that long before it reports a timeout.
        mClient.setSettings(ProcessPathSettings{150ms});
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(mClient.pidToPathDaemon(4242), "<Failed-0C>");
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
    }
    // After stop() the client reports a different failure string than it does when no helper is
    // bound.
    mClient.stop();
    EXPECT_EQ(mClient.pidToPathDaemon(4242), "<Failed-0A [-1, 9]>");
}

// The foreign datagram is sent before the real reply, so the client must skip a datagram whose
// sender is not the helper's address.
TEST_F(ProcessPathClientTest, DatagramsFromOtherSendersAreIgnored) {
    const int foreign = boundDatagramSocket(mRoot / "foreign.dg");
    FakeHelper helper([foreign](FakeHelper& h, const std::string& request, const Address& from) {
        sendTo(foreign, "/evil/path", from);
        h.reply("/good/" + request, from);
    });
    EXPECT_EQ(started().pidToPathDaemon(77), "/good/77");
    ::close(foreign);
}

// The helper never answers, but it starts a thread that sends noise to the client every 20 ms. A
// 300 ms wait that ends well under 3 s shows that foreign datagrams do not restart the timer. The
// flood thread is stopped and joined before the helper is destroyed.
TEST_F(ProcessPathClientTest, ForeignDatagramsDoNotExtendTheWait) {
    const int foreign = boundDatagramSocket(mRoot / "foreign.dg");
    std::atomic<bool> done{false};
    std::thread flood;
    FakeHelper helper([&](FakeHelper&, const std::string&, const Address& from) {
        flood = std::thread([&, from] {
            while (!done) {
                sendTo(foreign, "noise", from);
                std::this_thread::sleep_for(20ms);
            }
        });
    });
    ProcessPathClient& client = started(300ms);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.pidToPathDaemon(78), "<Failed-0C>");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    done = true;
    flood.join();
    ::close(foreign);
}

// The forked child shares the helper's socket with this process. That is why it undoes its connect
// with AF_UNSPEC before exiting; otherwise the helper's socket would stay connected to the client.
// A child status of 0 means the forged datagram really was sent from the helper's address by
// another user, so the client's timeout shows that the datagram was refused rather than lost.
TEST_F(ProcessPathClientTest, AnswerFromAnotherUserAtTheHelperAddressIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    // Another user's process answering from the helper's address must not be
    // believed. The child aims the helper's socket at the client while still
    // root (our folder is private), then answers as nobody.
    std::atomic<int> childStatus{-1};
    FakeHelper helper([&](FakeHelper& h, const std::string&, const Address& from) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::connect(h.sock(), reinterpret_cast<const sockaddr*>(&from.addr), from.length) != 0) ::_exit(1);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const bool sent = ::send(h.sock(), "/forged", 7, 0) == 7;
            sockaddr unspec{};
            unspec.sa_family = AF_UNSPEC;
            ::connect(h.sock(), &unspec, sizeof unspec);
            ::_exit(sent ? 0 : 3);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        childStatus = status;
    });
    EXPECT_EQ(started(300ms).pidToPathDaemon(79), "<Failed-0C>");
    EXPECT_EQ(childStatus, 0);
}

// Eight threads each ask twenty times for their own id. Each thread writes only its own slot in
// wrong, keeping the first mismatch it sees. The jthreads join at the end of the block, before the
// slots are checked.
TEST_F(ProcessPathClientTest, ConcurrentCallersGetTheirOwnAnswers) {
    FakeHelper helper(answerWith("/bin/p"));
    ProcessPathClient& client = started();
    std::vector<std::string> wrong(8);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                const std::string expected = "/bin/p" + std::to_string(1000 + i);
                for (int round = 0; round < 20; ++round) {
                    const std::string a = client.pidToPathDaemon(1000 + i);
                    if (a != expected && wrong[i].empty()) wrong[i] = a;
                }
            });
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(wrong[i], "") << i;
}

// pending is touched only on the helper's thread. Request 111 is answered only after request 222
// arrives, and that answer goes to 111's address just before the real reply. The second call must
// still return /path/222.
TEST_F(ProcessPathClientTest, LateReplyIsNeverTakenForTheNextProcess) {
    // The first request is answered only once the second has arrived, the
    // way a slow helper would: old answer first, then the new one.
    std::optional<Address> pending;
    FakeHelper helper([&](FakeHelper& h, const std::string& request, const Address& from) {
        if (request == "111") {
            pending = from;
            return;
        }
        if (pending) h.reply("/late/111", *pending);
        h.reply("/path/" + request, from);
    });
    ProcessPathClient& client = started(150ms);
    EXPECT_EQ(client.pidToPathDaemon(111), "<Failed-0C>");
    EXPECT_EQ(client.pidToPathDaemon(222), "/path/222");
}

// The duplicate sits queued at the client's socket between calls. The second answer proves that it
// is discarded rather than read as the reply to 6.
TEST_F(ProcessPathClientTest, StaleDatagramIsDrainedBeforeTheNextRequest) {
    FakeHelper helper(answerWith("/path/"));
    ProcessPathClient& client = started();
    EXPECT_EQ(client.pidToPathDaemon(5), "/path/5");
    helper.reply("/duplicate/5", helper.lastSender());
    EXPECT_EQ(client.pidToPathDaemon(6), "/path/6");
}

namespace {
// Provides just the three members that pidToPathWithSock uses. sets counts how many times
// setApplication was called.
struct FakeSock {
    std::string application;
    std::int32_t pid = 0;
    int sets = 0;
    std::string getApplication() const { return application; }
    void setApplication(const std::string& a) {
        application = a;
        ++sets;
    }
    std::int32_t getProcessId() const { return pid; }
};
}  // namespace

// A record that already has an application is answered from it, with no write and no lookup. An
// empty application on an ended process goes to the helper exactly once, and the answer is written
// back into the record.
TEST_F(ProcessPathClientTest, SocketRecordPathIsLookedUpOnlyWhenMissing) {
    FakeHelper helper(answerWith("/helper/"));
    ProcessPathClient& client = started();

    FakeSock known{"/already/known", ::getpid()};
    EXPECT_EQ(client.pidToPathWithSock(known), "/already/known");
    EXPECT_EQ(known.sets, 0);
    EXPECT_EQ(helper.requestCount(), 0);

    FakeSock unknown{"", tarvelle::test::endedProcessId()};
    const std::string expected = "/helper/" + std::to_string(unknown.pid);
    EXPECT_EQ(client.pidToPathWithSock(unknown), expected);
    EXPECT_EQ(unknown.application, expected);
    EXPECT_EQ(helper.requestCount(), 1);
}

// Each start makes exactly one folder in TMPDIR, with owner-only permissions. A second start while
// already started adds nothing. stop() removes the folder, and the next start picks a new name.
TEST_F(ProcessPathClientTest, EachStartBindsAPrivateFolderThatStopRemoves) {
    auto folders = [&] {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(mTmp.path())) out.push_back(e.path());
        return out;
    };
    mClient.start();
    mClient.start();  // started: nothing new
    auto first = folders();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(std::filesystem::status(first[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    mClient.stop();
    EXPECT_TRUE(folders().empty());
    EXPECT_FALSE(mClient.isStarted());

    mClient.start();
    auto second = folders();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    mClient.stop();

    // A temporary folder whose socket path cannot fit is a start failure.
    EnvOverride longTmp("TMPDIR", mTmp / std::string(120, 'x'));
    // With 120 extra characters in TMPDIR, the socket path cannot fit in sun_path. start() must
    // throw, leave the client stopped, and leave nothing behind in the folder.
    std::filesystem::create_directories(mTmp / std::string(120, 'x'));
    try {
        mClient.start();
        FAIL() << "start succeeded";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.name(), "SocketException");
        EXPECT_EQ(e.reason(), "Tarvelle::start().. failed to bind() for pid2path");
    }
    EXPECT_FALSE(mClient.isStarted());
    EXPECT_TRUE(std::filesystem::is_empty(mTmp / std::string(120, 'x')));
}
