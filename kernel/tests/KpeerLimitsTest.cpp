// What the peer does when it runs short: of descriptors, of client places,
// of room for the bytes its clients leave unread.
#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>

#include <functional>
#include <map>
#include <set>

#include "KpeerTestSupport.h"
#include "Sessions.h"

namespace {

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The descriptor limit that leaves pid exactly `room` free numbers below it.
rlim_t limitLeaving(pid_t pid, std::size_t room) {
    std::set<int> open;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
        ::closedir(d);
    }
    int fd = 0;
    for (std::size_t free = 0;; ++fd) {
        if (!open.contains(fd) && ++free == room) break;
    }
    return static_cast<rlim_t>(fd + 1);
}

// A connection that registers for every rule change and then reads nothing.
std::unique_ptr<RawConnection> sleeper() {
    auto c = std::make_unique<RawConnection>();
    c->send(Transaction(mesg(Act1::kRule, Act2::kInsert, 0, 0, HandlerType::kRuleChange)));
    EXPECT_NE(c->receive(), nullptr);
    return c;
}

RuleRef bigRule(std::uint32_t n) {
    RuleRef r = makeRule(RuleList::kConnection, RuleTerm::kUser);
    r->setInterface(std::string(4000, 'e'));
    r->setUniqueId(1000 + n);
    return r;
}

class KpeerLimitsTest : public KpeerTest {};

}  // namespace

TEST_F(KpeerLimitsTest, OutOfDescriptorsRestsQuietlyAndAcceptsOnceSomeAreFree) {
    ASSERT_TRUE(tarvelle::test::eventually([] { return control("clients")["clients"].empty(); }));
    PeerClient served;
    EXPECT_TRUE(served.select(0, 0).empty());  // accepted, and the control connection gone, by now
    // Leave the peer room for two more connections.
    rlimit old{};
    ASSERT_EQ(::prlimit(peer->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = limitLeaving(peer->pid(), 2);
    ASSERT_EQ(::prlimit(peer->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<std::unique_ptr<RawConnection>> raw;
    for (int i = 0; i < 4; ++i) {
        raw.push_back(std::make_unique<RawConnection>());
        raw.back()->send(Transaction(mesg(Act1::kRule, Act2::kSelect)));
    }
    // The first two are accepted and answered; the others wait in the backlog.
    for (int i = 0; i < 2; ++i) ASSERT_NE(raw[i]->receive(), nullptr) << i;
    EXPECT_EQ(raw[2]->receive(300ms), nullptr);
    // Meanwhile the peer serves its clients and says it once, not in a loop.
    EXPECT_TRUE(served.select(0, 0).empty());
    std::string log = peer->log();
    EXPECT_EQ(countOf(log, "Too many open files"), 1u) << log.substr(0, 2000);
    EXPECT_LT(countOf(log, "\n"), 20u);

    raw[0].reset();
    raw[1].reset();
    for (int i = 2; i < 4; ++i) EXPECT_NE(raw[i]->receive(), nullptr) << i;

    ASSERT_EQ(::prlimit(peer->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    PeerClient later;
    EXPECT_NE(later.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser)), 0u);
    log = peer->log();
    EXPECT_NE(log.find("accepting connections again"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "Too many open files"), 1u) << log;
}

TEST_F(KpeerLimitsTest, ConnectionsPastMaxClientsAreClosedWithOneLogLine) {
    peer.reset();
    start({"--max-clients", "4"});
    // The start-up probe's connection is gone before the places are counted.
    ASSERT_TRUE(tarvelle::test::eventually([] { return control("clients")["clients"].empty(); }));
    // One user's four: as many as the reserve past the cap leaves any one user.
    static_assert(kpeer::Sessions::kReserveUserLimit == 4);
    auto a = std::make_unique<PeerClient>();
    PeerClient b, c, f;
    RawConnection d, e;
    EXPECT_TRUE(d.closedByPeer());
    EXPECT_TRUE(e.closedByPeer());
    EXPECT_NE(b.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser)), 0u);
    std::string log = peer->log();
    EXPECT_EQ(countOf(log, "the most max_clients allows"), 1u) << log;
    EXPECT_NE(log.find("refused: 4 clients served"), std::string::npos) << log;
    // The test control is no client: it still answers.
    EXPECT_EQ(control("clients")["clients"].size(), 4u);

    a.reset();
    ASSERT_TRUE(tarvelle::test::eventually([] { return control("clients")["clients"].size() == 3; }));
    PeerClient next;
    EXPECT_NE(next.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser)), 0u);
    EXPECT_NE(peer->log().find("2 connections were refused at the cap of 4 clients"), std::string::npos) << peer->log();
}

namespace {

// A rule whose framed insert is about 90 KB: most of what a record may hold.
Data bigInsert() {
    RuleRef r = makeRule(RuleList::kConnection, RuleTerm::kUser);
    r->setInterface(std::string(90000, 'e'));
    auto m = mesg(Act1::kRule, Act2::kInsert, 0, RuleList::kConnection, RuleTerm::kUser, RulePosition::kEnd);
    m->setTran(7);
    Data framed;
    EXPECT_TRUE(frameTransaction(RuleTrans(m, r), framed));
    return framed;
}

// Answers a request: the connection is served.
bool answers(RawConnection& c, std::uint32_t tran) {
    auto m = mesg(Act1::kRule, Act2::kSelect);
    m->setTran(tran);
    c.send(Transaction(m));
    for (TransRef t = c.receive(); t; t = c.receive())
        if (t->mesg()->tran() == tran) return true;
    return false;
}

}  // namespace

// A client that sends part of a record and then nothing is cut once the
// setting's time has passed; idle clients and slow but whole records are not.
TEST_F(KpeerLimitsTest, PartRecordsLeftUnfinishedAreCut) {
    peer.reset();
    start({"--partial-record-timeout-ms", "400"});
    const Data big = bigInsert();
    RawConnection stalled, idle, slow;
    stalled.sendBytes(Data(big.begin(), big.end() - 10));
    slow.sendBytes(Data(big.begin(), big.begin() + 1000));
    std::this_thread::sleep_for(150ms);
    slow.sendBytes(Data(big.begin() + 1000, big.end()));
    ASSERT_NE(slow.receive(), nullptr);  // the insert's answer

    EXPECT_TRUE(stalled.closedByPeer(5000ms));
    EXPECT_NE(peer->log().find(" bytes of a record and not the rest within partial_record_timeout_ms 400"),
              std::string::npos)
        << peer->log();
    EXPECT_TRUE(answers(idle, 11));
    EXPECT_TRUE(answers(slow, 12));
}

// A user whose connections fill every place (each stalled in a record) locks
// out neither root nor another user of the peer's group: the reserve past
// max_clients takes them, not more of the same user's.
TEST_F(KpeerLimitsTest, OneUsersConnectionsLockOutNoOtherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    const group* nogroup = ::getgrnam("nogroup");
    if (!nogroup) GTEST_SKIP() << "no group \"nogroup\"";
    peer.reset();
    // Long enough that no stalled record is cut while the test runs.
    start({"--group", "nogroup", "--max-clients", "12", "--partial-record-timeout-ms", "600000"});
    ::chmod(peer->root().path().c_str(), 0755);
    ASSERT_TRUE(tarvelle::test::eventually([] { return control("clients")["clients"].empty(); }));
    const Data whole = bigInsert();
    const Data partial(whole.begin(), whole.begin() + 90000);
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 12; ++i) {
        const int fd = connectAs(65534, nogroup->gr_gid);
        ASSERT_GE(fd, 0);
        flood.push_back(std::make_unique<RawConnection>(fd));
        flood.back()->sendBytes(partial);
    }
    ASSERT_TRUE(tarvelle::test::eventually([] { return control("clients")["clients"].size() == 12; }));

    const int more = connectAs(65534, nogroup->gr_gid);
    ASSERT_GE(more, 0);
    RawConnection moreOfTheSame(more);
    EXPECT_TRUE(moreOfTheSame.closedByPeer());
    RawConnection daemon;  // root
    EXPECT_TRUE(answers(daemon, 21));
    const int other = connectAs(65533, nogroup->gr_gid);
    ASSERT_GE(other, 0);
    RawConnection otherUser(other);
    EXPECT_TRUE(answers(otherUser, 22));
    EXPECT_NE(peer->log().find("served from the reserve past 12 clients"), std::string::npos) << peer->log();
}

// Readers that each stay under their own limit are cut, the furthest behind
// first, once what they leave unread adds up past the total.
TEST_F(KpeerLimitsTest, TotalQueuedBytesCutTheReaderFurthestBehind) {
    peer.reset();
    start({"--queue-limit", "4000000", "--total-queue-bytes", "1000000"});
    PeerClient actor;
    auto behind = sleeper();
    for (std::uint32_t i = 0; i < 439; ++i) actor.insertRule(bigRule(i));
    ASSERT_NE(actor.insertRuleId(bigRule(439)), 0u);  // all of them echoed by now
    RawConnection late;
    late.send(Transaction(mesg(Act1::kRule, Act2::kInsert, 0, 0, HandlerType::kRuleChange)));
    ASSERT_NE(late.receive(), nullptr);
    for (std::uint32_t i = 440; i < 499; ++i) actor.insertRule(bigRule(i));
    ASSERT_NE(actor.insertRuleId(bigRule(499)), 0u);

    EXPECT_TRUE(behind->closedByPeer());
    EXPECT_NE(peer->log().find("over total_queue_bytes 1000000; cut the client furthest behind"), std::string::npos)
        << peer->log();
    // The later reader, far below the total, keeps every echo.
    int echoes = 0;
    while (TransRef t = late.receive(1000ms)) echoes += t->mesg()->act2() == Act2::kInsert;
    EXPECT_EQ(echoes, 60);
    nlohmann::json clients = control("clients")["clients"];
    ASSERT_EQ(clients.size(), 2u);
    for (const auto& c : clients) EXPECT_LT(c.value("queued", 0u), 1000000u);
}

namespace {

// Every rule id a client heard, by transaction id, in order.
struct Mirror {
    void heard(const TransRef& t, const Transaction::Context&) {
        std::lock_guard guard(lock);
        const TarvelleMesg& m = *t->mesg();
        if (m.act3() == Act3::kEndOfRules) ended.insert(m.tran());
        else ids[m.tran()].push_back(m.arg1());
        changed.notify_all();
    }
    bool waitFor(std::function<bool()> done) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 30s, done);
    }
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::uint32_t, std::vector<std::uint32_t>> ids;
    std::set<std::uint32_t> ended;
};

}  // namespace

// A client whose receive queue is full stops reading until there is room; the
// peer holds the rest under its own limit, and nothing is lost or stopped.
TEST_F(KpeerLimitsTest, FullReceiveQueueHoldsTheReaderBackAndLosesNothing) {
    peer.reset();
    start({"--queue-limit", "200000000", "--total-queue-bytes", "400000000"});
    constexpr std::uint32_t kRules = 100000;
    ClientSettings settings = fastSettings();
    settings.recvQueueLimit = 64;
    Tarvelle client(settings);
    auto mirror = std::make_shared<Mirror>();
    client.setDefaultHandler(mirror, Transaction::selector(&Mirror::heard));
    ASSERT_TRUE(client.start());
    auto subscribe = std::make_shared<RuleTrans>(mesg(Act1::kRule, Act2::kInsert, 0, 0, HandlerType::kRuleChange), nullptr);
    subscribe->setCallback(mirror, &Mirror::heard);
    client.queueRequest(subscribe);
    const std::uint32_t echoes = subscribe->mesg()->tran();
    ASSERT_TRUE(mirror->waitFor([&] { return mirror->ids[echoes].size() == 1; }));  // its reply

    // The whole burst in one write, from a connection that wants no replies.
    auto insert = mesg(Act1::kRule, Act2::kInsert, 0, RuleList::kConnection, RuleTerm::kUser, RulePosition::kEnd);
    insert->setTran(0);
    Data one;
    ASSERT_TRUE(frameTransaction(RuleTrans(insert, makeRule(RuleList::kConnection, RuleTerm::kUser)), one));
    Data burst;
    burst.reserve(one.size() * kRules);
    for (std::uint32_t i = 0; i < kRules; ++i) burst.insert(burst.end(), one.begin(), one.end());
    RawConnection writer;
    writer.sendBytes(burst);
    ASSERT_TRUE(mirror->waitFor([&] { return mirror->ids[echoes].size() == 1 + kRules; }))
        << mirror->ids[echoes].size() - 1 << " echoes of " << kRules;
    ASSERT_TRUE(client.isStarted());

    // And the listing of them all, to the same full queue.
    auto list =
        std::make_shared<RuleTrans>(mesg(Act1::kRule, Act2::kSelect, 0, RuleList::kConnection, RuleTerm::kUser), nullptr);
    list->setCallback(mirror, &Mirror::heard);
    client.queueRequest(list);
    const std::uint32_t listing = list->mesg()->tran();
    EXPECT_TRUE(mirror->waitFor([&] { return mirror->ended.contains(listing); }));
    EXPECT_TRUE(client.isStarted());

    std::lock_guard guard(mirror->lock);
    std::vector<std::uint32_t> echoed(mirror->ids[echoes].begin() + 1, mirror->ids[echoes].end());
    EXPECT_EQ(echoed, mirror->ids[listing]) << "the echoes and the listing name the same rules in the same order";
    EXPECT_EQ(std::set<std::uint32_t>(echoed.begin(), echoed.end()).size(), std::size_t{kRules});
    client.stop();
}
