// The daemon's connection to the kernel peer: the peer's start stamp decides
// whether the rule file is merged, and a connection that ends is made again
// with nothing of the old one left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/ByteFixture.h"
#include "support/TestRules.h"
#include "daemon/ProcessWatcher.h"
#include "daemon/RuleMirror.h"
#include "daemon/TarvelleDaemon.h"
#include "records/TarvelleSyst.h"
#include "DaemonHarness.h"
#include "support/DaemonPeer.h"
#include "support/Waits.h"

using namespace tarvelle;
using namespace tarvelle::test;
namespace fs = std::filesystem;

namespace {

constexpr PeerStamp kPeerA{1700000000, 0x1234};
constexpr PeerStamp kPeerB{1700000000, 0x5678};  // started in the same second as A

class DaemonConnection : public DaemonHarness {
protected:
    DaemonConnection() {
        settings.savePeriod = 20ms;
        settings.firstListingDelay = std::chrono::hours(1);
        settings.listingInterval = std::chrono::hours(1);
        settings.queueRoomGap = 1ms;
        settings.lastReplyWait = 300ms;
        settings.watchPass = 50ms;
        settings.connectionCheck = 10ms;
        settings.reconnectFirst = 10ms;
        settings.reconnectMax = 40ms;
        // A fresh watch at each opening, as the system's would be.
        settings.processWatcher = [] { return std::make_shared<FakeProcessWatcher>(); };
    }
    void startDaemon(PeerBehaviour b, std::vector<RuleRef> held = {}) {
        peer = std::make_unique<RecordingPeer>(b);
        peer->holdRules(std::move(held));
        startWith(fastSettings());
    }
    static PeerBehaviour stamped(PeerStamp s, bool answerInserts = true) {
        PeerBehaviour b;
        b.stampStarted = s.started;
        b.stampNonce = s.nonce;
        b.answerInserts = answerInserts;
        return b;
    }
    void putRules(const std::vector<RuleRef>& rules) {
        fs::create_directories(Paths::rulesDir());
        std::vector<RuleRef> copy = rules;
        ASSERT_EQ(RuleFile(Paths::rulesDir()).save(copy), RuleFile::SaveResult::Saved);
    }
    std::string stampText() {
        std::ifstream in(Paths::peerStampFile());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Uniqueids of the rules inserted with a callback (the merge's), from the
    // index-th received message on.
    std::vector<std::uint32_t> mergedIds(std::size_t from = 0) {
        std::vector<std::uint32_t> out;
        const auto got = peer->received();
        for (std::size_t i = from; i < got.size(); ++i) {
            const MesgRef& m = got[i]->mesg();
            const RuleRef r = ruleOf(got[i]);
            if (m->act1() == Act1::kRule && m->act2() == Act2::kInsert && r && m->tran() != 0 &&
                !belongsToItsConnection(*r))
                out.push_back(r->uniqueId().value_or(0));
        }
        return out;
    }
    std::set<std::uint32_t> savedIds() {
        std::set<std::uint32_t> ids;
        for (const RuleRef& r : daemon->ruleFile().read().rules) ids.insert(r->uniqueId().value_or(0));
        return ids;
    }
    // Registrations (requests with a transaction id and no body) from index from on.
    std::vector<std::uint32_t> registrations(std::size_t from = 0) {
        std::vector<std::uint32_t> out;
        const auto got = peer->received();
        for (std::size_t i = from; i < got.size(); ++i)
            if (got[i]->mesg()->tran() != 0 && got[i]->mesg()->act3() == 0 && !got[i]->body())
                out.push_back(got[i]->mesg()->tran());
        return out;
    }
};

}  // namespace

// Rules 11 and 12 in the file; the peer holds 11 only (12 was deleted from it
// while the daemon was down, or the peer is a fresh one that lacks it).
TEST_F(DaemonConnection, ThePeersStampDecidesWhetherTheFileIsMerged) {
    struct Case {
        const char* name;
        std::optional<std::string> stampFile;  // none: no file
        PeerBehaviour peer;
        bool merged;
        std::string stampAfter;  // "" : no file
    };
    const std::string a = "1700000000 4660\n";
    const Case cases[] = {
        {"first start, no stamp yet", std::nullopt, stamped(kPeerA), true, a},
        {"same peer still running", a, stamped(kPeerA), false, a},
        {"another peer, same second", a, stamped(kPeerB), true, "1700000000 22136\n"},
        {"stamp file unreadable", std::string("garbage"), stamped(kPeerA), true, a},
        {"stamp file a FIFO", std::string("fifo"), stamped(kPeerA), true, a},
        {"peer gives no stamp", a, PeerBehaviour{}, true, ""},
        {"an insert is not answered", std::nullopt, stamped(kPeerA, false), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Paths::rulesDir());
        putRules({typicalRule(1000, 11), typicalRule(1000, 12)});
        if (c.stampFile && *c.stampFile == "fifo")
            ASSERT_EQ(::mkfifo(Paths::peerStampFile().c_str(), 0600), 0);
        else if (c.stampFile)
            std::ofstream(Paths::peerStampFile()) << *c.stampFile;

        RuleRef held = typicalRule(1000, 11, 1);
        held->setRuleId(77);
        startDaemon(c.peer, {held});
        ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }, 5000ms));
        EXPECT_EQ(mergedIds(), c.merged ? std::vector<std::uint32_t>{12} : std::vector<std::uint32_t>{});
        // Either way the file ends up as the peer's list.
        const std::set<std::uint32_t> expected = c.merged ? std::set<std::uint32_t>{11, 12} : std::set<std::uint32_t>{11};
        EXPECT_TRUE(eventually([&] { return savedIds() == expected && !daemon->rulesNeedSaving(); }));
        EXPECT_EQ(stampText(), c.stampAfter);
        daemon.reset();
        client.reset();
        peer.reset();
    }
}

TEST_F(DaemonConnection, AnEndedConnectionIsMadeAgainWithNothingOfTheOldOneLeft) {
    // The listing waits, so the lists never load and list requests wait too.
    PeerBehaviour quiet = stamped(kPeerA);
    quiet.answerListings = false;
    startDaemon(quiet);
    ASSERT_TRUE(eventually([&] { return daemon->isWatching() && peer->received().size() >= 7; }));
    auto users = peer->requestId(Act1::kSystem, Act2::kInsert, 2);
    ASSERT_TRUE(users);
    auto request = peerMesg(*users, Act1::kSystem, Act2::kSelect, Act3::kRequest, 2);
    peer->send(std::make_shared<SystTrans>(request, std::make_shared<TarvelleSyst>()));
    ASSERT_TRUE(eventually([&] { return daemon->waitingListRequests() == 1; }));
    auto pids = peer->requestId(Act1::kProcess, Act2::kInsert, ProcWord::kChange);
    ASSERT_TRUE(pids);
    auto p = std::make_shared<TarvelleProc>();
    p->setPid(4242);
    p->setPath("/old");
    peer->send(std::make_shared<ProcTrans>(peerMesg(*pids, Act1::kProcess, Act2::kInsert, Act3::kRequest), p));
    ASSERT_TRUE(eventually([&] { return daemon->watchedCount() == 1; }));
    const std::vector<std::uint32_t> oldHandlers = registrations();
    ASSERT_FALSE(oldHandlers.empty());

    peer->setBehaviour(stamped(kPeerA));
    const std::size_t mark = peer->received().size();
    peer->dropConnection();
    ASSERT_TRUE(eventually([&] { return daemon->reconnections() == 1 && daemon->mergeDone(); }, 5000ms));

    // The start runs again, in the same order as the first time.
    const auto got = peer->received();
    ASSERT_GE(got.size(), mark + 7);
    const std::uint32_t words[][2] = {{Act1::kSystem, 16}, {Act1::kSystem, 32}, {Act1::kSystem, 2},
                                      {Act1::kSystem, 4},  {Act1::kRule, 0},    {Act1::kRule, 0}};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[mark + i]->mesg()->act1(), words[i][0]);
        EXPECT_EQ(got[mark + i]->mesg()->act2(), Act2::kInsert);
        EXPECT_EQ(got[mark + i]->mesg()->arg1(), words[i][1]);
    }
    EXPECT_EQ(got[mark + 6]->mesg()->act2(), Act2::kSelect);
    // None of the old connection's registrations, requests or processes is left.
    for (std::uint32_t tran : oldHandlers) EXPECT_FALSE(client->handlerById(static_cast<std::int32_t>(tran))) << tran;
    EXPECT_EQ(daemon->waitingListRequests(), 0u);
    EXPECT_FALSE(daemon->watchedProc(4242));
    EXPECT_TRUE(daemon->isWatching());
    // Nothing queued for the old peer reached the new one (the waiting request's answer included).
    std::this_thread::sleep_for(100ms);
    const auto after = peer->received();
    for (std::size_t i = mark; i < after.size(); ++i) EXPECT_NE(after[i]->mesg()->tran(), *users) << i;
}

TEST_F(DaemonConnection, TheSamePeerKeepsItsListAFreshPeerGetsTheRulesBack) {
    putRules({typicalRule(1000, 11), typicalRule(1000, 12)});
    startDaemon(stamped(kPeerA));
    ASSERT_TRUE(eventually([&] { return daemon->mergeDone() && mergedIds() == std::vector<std::uint32_t>{11, 12}; }));
    // A rule made after the merge reaches the daemon as an echo.
    RuleRef made = typicalRule(1000, 13, 3);
    made->setRuleId(500);
    std::vector<RuleRef> held = peer->held();
    held.push_back(made);
    peer->holdRules(held);
    peer->reportChange(Act2::kInsert, made, 500);
    ASSERT_TRUE(eventually([&] { return savedIds() == std::set<std::uint32_t>{11, 12, 13}; }));

    // The connection ends; meanwhile rule 11 is deleted. The peer that comes
    // back is the same one: its list is kept and the file follows it.
    std::erase_if(held, [](const RuleRef& r) { return r->uniqueId() == 11u; });
    peer->holdRules(held);
    std::size_t mark = peer->received().size();
    peer->dropConnection();
    ASSERT_TRUE(eventually([&] { return daemon->reconnections() == 1 && daemon->mergeDone(); }, 5000ms));
    EXPECT_TRUE(mergedIds(mark).empty());
    EXPECT_TRUE(eventually([&] { return savedIds() == std::set<std::uint32_t>{12, 13}; }));

    // A peer started afresh gets back every rule the daemon knew.
    mark = peer->received().size();
    peer->restartAs(kPeerB.started, kPeerB.nonce);
    ASSERT_TRUE(eventually([&] { return daemon->reconnections() == 2 && daemon->mergeDone(); }, 5000ms));
    std::vector<std::uint32_t> back = mergedIds(mark);
    std::sort(back.begin(), back.end());
    EXPECT_EQ(back, (std::vector<std::uint32_t>{12, 13}));
    EXPECT_EQ(stampText(), "1700000000 22136\n");
    // Saving goes on: a change after the reconnection reaches the file.
    ASSERT_TRUE(eventually([&] { return peer->changeHandler().has_value(); }));
    peer->reportChange(Act2::kInsert, typicalRule(1000, 14, 3), 501);
    EXPECT_TRUE(eventually([&] { return savedIds() == std::set<std::uint32_t>{12, 13, 14}; }));
}

TEST_F(DaemonConnection, AHangupClosesTheProcessWatchUntilTheFirewallComesBack) {
    startDaemon(stamped(kPeerA));
    ASSERT_TRUE(eventually([&] { return daemon->isWatching() && daemon->mergeDone(); }));
    auto hangup = peer->requestId(Act1::kSystem, Act2::kInsert, 32);
    ASSERT_TRUE(hangup);
    peer->send(std::make_shared<Transaction>(peerMesg(*hangup, Act1::kSystem, Act2::kSelect, 0, SystWord::kHangup)));
    ASSERT_TRUE(eventually([&] { return !daemon->isWatching(); }));

    // Switching the firewall on again starts the peer afresh; the watch opens
    // again and asks for the processes again.
    const std::size_t mark = peer->received().size();
    peer->restartAs(kPeerB.started, kPeerB.nonce);
    ASSERT_TRUE(eventually([&] { return daemon->reconnections() == 1; }, 5000ms));
    EXPECT_TRUE(eventually([&] { return daemon->isWatching(); }));
    const bool askedProcesses = peer->waitUntil([&](const std::vector<TransRef>& got) {
        for (std::size_t i = mark; i < got.size(); ++i)
            if (got[i]->mesg()->act1() == Act1::kProcess && got[i]->mesg()->act2() == Act2::kSelect) return true;
        return false;
    });
    EXPECT_TRUE(askedProcesses);
}
