// What the kernel peer's integration tests share: the peer process, clients
// built on the framework, an inbox per client and raw connections.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "PeerControl.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "client/WireFraming.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSyst.h"
#include "support/ChildProcesses.h"
#include "support/KernelPeerProcess.h"
#include "support/Waits.h"

using namespace std::chrono_literals;
using namespace tarvelle;
using tarvelle::test::KernelPeerProcess;
using tarvelle::test::fastSettings;

namespace {

using ErrorCode::kNameInUse;
using ErrorCode::kRefused;
using ErrorCode::kUnknownRule;

// Everything one client heard, by transaction id.
class Inbox {
public:
    // Replies and unsolicited messages alike are appended under the lock, and any take waiting on
    // another thread is woken.
    void heard(const TransRef& t, const Transaction::Context&) {
        std::lock_guard guard(mLock);
        mGot.push_back(t);
        mChanged.notify_all();
    }
    // The first count messages under tran, taken out; fewer when they did not come.
    std::vector<TransRef> take(std::uint32_t tran, std::size_t count = 1, std::chrono::milliseconds wait = 3000ms) {
        // wait_for with a predicate stops once count matches are held or the wait runs out. Either
        // way, whatever matches are present are taken.
        std::unique_lock guard(mLock);
        mChanged.wait_for(guard, wait, [&] { return matching(tran) >= count; });
        std::vector<TransRef> out;
        // Removes the first count matches in arrival order and leaves other transactions' messages
        // in place. For example, with held trans [5, 7, 5], take(5) returns the first 5 and leaves
        // [7, 5].
        for (auto it = mGot.begin(); it != mGot.end() && out.size() < count;) {
            if ((*it)->mesg()->tran() == tran) {
                out.push_back(*it);
                it = mGot.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    std::size_t pendingFor(std::uint32_t tran) {
        std::lock_guard guard(mLock);
        return matching(tran);
    }
    // The transaction ids of what is held, in arrival order.
    std::vector<std::uint32_t> arrivals() {
        std::lock_guard guard(mLock);
        std::vector<std::uint32_t> out;
        for (const TransRef& t : mGot) out.push_back(t->mesg()->tran());
        return out;
    }

private:
    // Called only with mLock held, by take's predicate and by pendingFor.
    std::size_t matching(std::uint32_t tran) const {
        std::size_t n = 0;
        for (const TransRef& t : mGot) n += t->mesg()->tran() == tran;
        return n;
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<TransRef> mGot;
};

// Builds an enabled allow rule of main category and filter type for the given list and term; the
// position defaults to RulePosition::kEnd.
RuleRef makeRule(std::uint32_t list, std::uint32_t term, std::uint32_t position = RulePosition::kEnd) {
    auto r = std::make_shared<TarvelleRule>();
    r->ensureIdentity();
    r->setListType(list);
    r->setTerm(term);
    r->setPosition(position);
    r->setOnOff(RuleFlag::kOn);
    r->setAction(RuleAction::kAllow);
    r->setCategory(RuleCategory::kMain);
    r->setType(RuleType::kFilter);
    return r;
}

// Fills act1, act2 and four args, with unlisted args at 0; the transaction id is not set here.
MesgRef mesg(std::uint32_t act1, std::uint32_t act2, std::uint32_t arg1 = 0, std::uint32_t arg2 = 0,
             std::uint32_t arg3 = 0, std::uint32_t arg4 = 0) {
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(act1);
    m->setAct2(act2);
    m->setArg1(arg1);
    m->setArg2(arg2);
    m->setArg3(arg3);
    m->setArg4(arg4);
    return m;
}

// One connection to the peer through the framework's client.
class PeerClient {
public:
    // The default handler and each request's callback feed the same inbox, so tests read
    // everything by transaction id. A failed start throws, so no test runs on an unconnected
    // client.
    PeerClient() : client(fastSettings()) {
        client.setDefaultHandler(inbox, Transaction::selector(&Inbox::heard));
        if (!client.start()) throw std::runtime_error("client did not connect");
    }

    // Queues t with the inbox as its handler; answers its transaction id.
    std::uint32_t send(const TransRef& t) {
        t->setCallback(inbox, &Inbox::heard);
        client.queueRequest(t);
        return t->mesg()->tran();
    }
    // A bodiless request travels as a RuleTrans with a null record.
    std::uint32_t send(MesgRef m) { return send(std::make_shared<RuleTrans>(std::move(m), nullptr)); }

    // The one reply to a request.
    TransRef replyTo(std::uint32_t tran) {
        // Waits up to 3 s for the message under tran; null means none came.
        auto got = inbox->take(tran);
        return got.empty() ? nullptr : got[0];
    }
    // 0xFFFFFFFF stands for no reply within the wait.
    std::uint32_t act3Of(std::uint32_t tran) {
        TransRef r = replyTo(tran);
        return r ? r->mesg()->act3() : 0xFFFFFFFF;
    }

    // arg2 and arg3 come from the rule's own list and term, and arg4 is where to insert. It
    // returns the transaction id without waiting for the reply.
    std::uint32_t insertRule(const RuleRef& rule, std::uint32_t where = RulePosition::kEnd) {
        auto t = std::make_shared<RuleTrans>(
            mesg(Act1::kRule, Act2::kInsert, 0, *rule->listType(), *rule->term(), where), rule);
        return send(t);
    }
    // Inserts and answers the ruleid of the reply (0 when refused).
    std::uint32_t insertRuleId(const RuleRef& rule, std::uint32_t where = RulePosition::kEnd) {
        // On success the new rule id is in arg1 and the reply carries no body. A refusal or a
        // missing reply yields 0.
        TransRef r = replyTo(insertRule(rule, where));
        EXPECT_NE(r, nullptr);
        if (!r || r->mesg()->act3() != Act3::kSuccess) return 0;
        EXPECT_EQ(r->body(), nullptr);
        return r->mesg()->arg1();
    }
    std::uint32_t updateRule(std::uint32_t ruleId, const RuleRef& rule) {
        // arg1 names the rule to change. List, term and position come from the replacement, whose
        // fields must all be set, as makeRule does.
        return send(std::make_shared<RuleTrans>(
            mesg(Act1::kRule, Act2::kUpdate, ruleId, *rule->listType(), *rule->term(), *rule->position()), rule));
    }
    std::uint32_t deleteRule(std::uint32_t ruleId) { return send(mesg(Act1::kRule, Act2::kDelete, ruleId)); }

    // A registered rule-change handler's transaction id.
    std::uint32_t ruleChangeHandler(std::uint32_t list, std::uint32_t term) {
        // The registration's own reply is taken here, so later takes under the same transaction
        // see only echoes.
        const std::uint32_t tran = send(mesg(Act1::kRule, Act2::kInsert, list, term, 16));
        EXPECT_EQ(act3Of(tran), Act3::kSuccess);
        return tran;
    }
    std::uint32_t hangupHandler() {
        const std::uint32_t tran =
            send(std::make_shared<SystTrans>(mesg(Act1::kSystem, Act2::kInsert, SystWord::kHangup), nullptr));
        EXPECT_EQ(act3Of(tran), Act3::kSuccess);
        return tran;
    }
    std::uint32_t setName(const std::string& name) {
        auto m = mesg(Act1::kSystem, Act2::kInsert, SystWord::kName);
        m->setData(Data(name.begin(), name.end()));
        // The name travels as message data, with an empty TarvelleSyst body.
        return act3Of(send(std::make_shared<SystTrans>(m, std::make_shared<TarvelleSyst>())));
    }
    // The listing's rules; the end message must close it.
    std::vector<RuleRef> select(std::uint32_t list, std::uint32_t term) {
        // Each take waits up to 3 s, and the loop ends at the kEndOfRules message. A listing that
        // never ends fails after one empty wait. Messages without a record add no rule.
        const std::uint32_t tran = send(mesg(Act1::kRule, Act2::kSelect, 0, list, term));
        std::vector<RuleRef> rules;
        for (;;) {
            auto got = inbox->take(tran);
            if (got.empty()) {
                ADD_FAILURE() << "listing did not end";
                return rules;
            }
            const TarvelleMesg& m = *got[0]->mesg();
            EXPECT_EQ(m.act2(), Act2::kSelect);
            auto rt = std::dynamic_pointer_cast<RuleTrans>(got[0]);
            if (m.act3() == Act3::kEndOfRules) {
                EXPECT_TRUE(!rt || !rt->record());
                return rules;
            }
            EXPECT_EQ(m.act3(), Act3::kSuccess);
            if (rt && rt->record()) rules.push_back(rt->record());
        }
    }

    // Declared before client, so client is destroyed first and the inbox outlives it.
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    Tarvelle client;
};

// One echo under tran: act2 and, for insert and update, the rule.
struct Echo {
    // For a delete, only act2 and ruleId are filled and rule stays null.
    std::uint32_t act2 = 0;
    std::uint32_t ruleId = 0;
    RuleRef rule;
};
// Takes one message under tran, waiting up to 3 s; nullopt means nothing arrived.
inline std::optional<Echo> nextEcho(PeerClient& c, std::uint32_t tran) {
    auto got = c.inbox->take(tran);
    if (got.empty()) return std::nullopt;
    const TarvelleMesg& m = *got[0]->mesg();
    EXPECT_EQ(m.act1(), Act1::kRule);
    EXPECT_EQ(m.act3(), Act3::kSuccess);
    auto rt = std::dynamic_pointer_cast<RuleTrans>(got[0]);
    return Echo{m.act2(), m.arg1(), rt ? rt->record() : nullptr};
}

// Sends a text command to the test control socket. A failure is recorded and yields an empty JSON
// value so the test can continue.
inline nlohmann::json control(const std::string& cmd) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), cmd);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : nlohmann::json{};
}

// Like control, but sends a JSON request.
inline nlohmann::json ask(const nlohmann::json& request) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), request);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : nlohmann::json{};
}

// A raw connection: what the framework's client would never send.
class RawConnection {
public:
    // Its reader also keeps bodiless DNS replies, which the framework's client drops.
    explicit RawConnection(int fd) : mFd(fd) { mReader.setKeepUnknownBodiless(true); }
    // Connects to the control socket the framework's client uses and throws when it cannot. The
    // destructor closes the descriptor.
    RawConnection() : mFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        mReader.setKeepUnknownBodiless(true);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = Paths::controlSocket();
        // The terminating NUL is copied along with the path.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("raw connect failed");
    }
    ~RawConnection() {
        if (mFd >= 0) ::close(mFd);
    }
    void sendBytes(const Data& bytes) { ASSERT_TRUE(writeAll(mFd, bytes.data(), bytes.size())); }
    void send(const Transaction& t) {
        Data out;
        ASSERT_TRUE(frameTransaction(t, out));
        sendBytes(out);
    }
    // The next transaction from the peer, or null.
    TransRef receive(std::chrono::milliseconds wait = 3000ms) {
        TransRef got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!got) {
            // Frames already buffered are drained before any wait, so two transactions that
            // arrived in one recv are returned by successive calls.
            if (mReader.next([&got](TransRef t) { got = std::move(t); })) continue;
            if (!waitReadable(deadline)) return nullptr;
            std::uint8_t buf[4096];
            // Never reads more than the reader has room for. End of file, an error or the deadline
            // returns null.
            const ssize_t r = ::recv(mFd, buf, std::min(sizeof buf, mReader.room()), 0);
            if (r <= 0) return nullptr;
            mReader.feed(ByteView(buf, static_cast<std::size_t>(r)));
        }
        return got;
    }
    // True when the peer closed the connection in time.
    bool closedByPeer(std::chrono::milliseconds wait = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::uint8_t buf[4096];
        while (waitReadable(deadline)) {
            const ssize_t r = ::recv(mFd, buf, sizeof buf, 0);
            // Data arriving before the close is read and dropped. End of file or a reset counts as
            // closed; any other error or the deadline does not.
            if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
            if (r < 0) return false;
        }
        return false;
    }

private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{mFd, POLLIN, 0};
        // A deadline already passed returns false without polling. A hang-up also makes poll
        // report the descriptor ready.
        return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
    }
    int mFd;
    FrameReader mReader;
};

// A connection made by a child that became uid/gid first, so the peer records
// those credentials; the descriptor comes back over a socket pair.
inline int connectAs(uid_t uid, gid_t gid) {
    // The child, not this process, switches ids, so the test itself stays root.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const std::string path = Paths::controlSocket();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Supplementary groups are cleared and the gid set before the uid, since a process that
        // has left uid 0 can no longer change them. Exit codes 1 to 3 tell which step failed; only
        // 0 counts as success.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        // The descriptor rides as SCM_RIGHTS ancillary data, which needs at least one byte of
        // ordinary data to carry it.
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
        ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 3);
    }
    ::close(pair[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int fd = -1;
    // The message waits in the socket pair, so it can be read after the child has exited. A failed
    // child leaves fd at -1.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        char byte;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(pair[0], &msg, 0) == 1)
            if (cmsghdr* cm = CMSG_FIRSTHDR(&msg)) std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    }
    ::close(pair[0]);
    return fd;
}

class KpeerTest : public ::testing::Test {
protected:
    // Each start launches the peer binary with the given options; SetUp starts one with none.
    void start(std::vector<std::string> options = {}) { peer = std::make_unique<KernelPeerProcess>(KPEER_PATH, options); }
    void SetUp() override { start(); }

    std::unique_ptr<KernelPeerProcess> peer;
};

}  // namespace

