// Listings, process changes, statistics and packets, driven through the test control.
#include "KpeerTestSupport.h"
#include "client/SockTrans.h"
#include "records/TarvelleIntf.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleSock.h"
#include "records/TarvelleStat.h"

namespace {

std::uint32_t registered(PeerClient& c, std::uint32_t act1, std::uint32_t arg1 = 0) {
    const std::uint32_t tran = c.send(std::make_shared<EasyTrans>(mesg(act1, Act2::kInsert, arg1), std::nullopt));
    EXPECT_EQ(c.act3Of(tran), Act3::kSuccess);
    return tran;
}

// A listing's messages up to its bodiless end (not included).
std::vector<TransRef> listing(PeerClient& c, std::uint32_t act1, std::uint32_t arg1 = 0) {
    const std::uint32_t tran = c.send(std::make_shared<EasyTrans>(mesg(act1, Act2::kSelect, arg1), std::nullopt));
    std::vector<TransRef> out;
    for (;;) {
        auto got = c.inbox->take(tran);
        if (got.empty()) {
            ADD_FAILURE() << "listing did not end";
            return out;
        }
        if (!got[0]->body()) return out;
        EXPECT_EQ(got[0]->mesg()->act3(), Act3::kSuccess);
        out.push_back(got[0]);
    }
}

class KpeerListingsTest : public KpeerTest {};

}  // namespace

TEST_F(KpeerListingsTest, StatisticsAndPacketsReachEveryHandlerOfRulesThatCollect) {
    PeerClient admin, monitor, stream;
    const std::uint32_t stats = registered(monitor, Act1::kStatistics);
    const std::uint32_t pckts = registered(stream, Act1::kPacket);
    auto rule = makeRule(RuleList::kConnection, RuleTerm::kUser);
    rule->setStats(RuleFlag::kOn);
    rule->setPckts(RuleFlag::kOn);
    const std::uint32_t ruleId = admin.insertRuleId(rule);
    auto quiet = makeRule(RuleList::kConnection, RuleTerm::kUser);
    quiet->setStats(RuleFlag::kOff);  // only 1 means on
    quiet->setPckts(RuleFlag::kOff);
    const std::uint32_t quietId = admin.insertRuleId(quiet);

    EXPECT_FALSE(ask({{"cmd", "stats-tick"}, {"rule", quietId}}).value("ok", true));
    EXPECT_FALSE(ask({{"cmd", "packet"}, {"rule", quietId}, {"data", "x"}}).value("ok", true));
    EXPECT_TRUE(ask({{"cmd", "stats-tick"}, {"rule", ruleId}, {"bytes_send", 1500}, {"pckts_send", 3},
                     {"bytes_recv", 7}, {"pckts_recv", 1}})
                    .value("ok", false));
    auto s = monitor.inbox->take(stats);
    ASSERT_EQ(s.size(), 1u);
    auto st = std::dynamic_pointer_cast<BodyTrans<TarvelleStat>>(s[0]);
    ASSERT_TRUE(st && st->record());
    EXPECT_EQ(st->record()->statId(), *rule->uniqueId());
    EXPECT_EQ(st->record()->bytesSend(), 1500u);
    EXPECT_EQ(st->record()->pcktsRecv(), 1u);

    // A payload too large for the reader is cut so the record still fits.
    auto capped = ask({{"cmd", "packet"}, {"rule", ruleId}, {"size", 200000}, {"remote_port", 443}});
    EXPECT_TRUE(capped.value("capped", false));
    auto p = stream.inbox->take(pckts);
    ASSERT_EQ(p.size(), 1u);
    auto pt = std::dynamic_pointer_cast<BodyTrans<TarvellePckt>>(p[0]);
    ASSERT_TRUE(pt && pt->record());
    EXPECT_EQ(pt->record()->pcktId(), *rule->uniqueId());
    EXPECT_EQ(pt->record()->remPort(), 443u);
    ASSERT_TRUE(pt->record()->data());
    EXPECT_EQ(pt->record()->data()->size(), capped.value("bytes", 0u));
    EXPECT_LT(pt->record()->data()->size(), 100000u);

    // The direction word means what the packet dump shows: sent unless said otherwise.
    EXPECT_EQ(pt->record()->direction(), PcktDirection::kOut);
    for (const auto& [word, code] : {std::pair{"in", PcktDirection::kIn}, std::pair{"out", PcktDirection::kOut}}) {
        ASSERT_TRUE(ask({{"cmd", "packet"}, {"rule", ruleId}, {"data", "x"}, {"direction", word}}).value("ok", false));
        auto got = stream.inbox->take(pckts);
        ASSERT_EQ(got.size(), 1u);
        auto record = std::dynamic_pointer_cast<BodyTrans<TarvellePckt>>(got[0]);
        ASSERT_TRUE(record && record->record());
        EXPECT_EQ(record->record()->direction(), code) << word;
    }
}

TEST_F(KpeerListingsTest, ProcessListingChangesAndForkNotices) {
    PeerClient daemon;
    auto own = listing(daemon, Act1::kProcess, static_cast<std::uint32_t>(::getpid()));
    ASSERT_EQ(own.size(), 1u);
    auto pt = std::dynamic_pointer_cast<ProcTrans>(own[0]);
    ASSERT_TRUE(pt && pt->record());
    EXPECT_EQ(pt->record()->pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(pt->record()->path().has_value());
    EXPECT_GT(listing(daemon, Act1::kProcess).size(), 1u);

    const std::uint32_t changes = registered(daemon, Act1::kProcess, 128);
    ASSERT_TRUE(ask({{"cmd", "process-start"}, {"pid", 321}, {"uid", 5}, {"path", "/bin/new"}}).value("ok", false));
    ASSERT_TRUE(ask({{"cmd", "process-exit"}, {"pid", 321}}).value("ok", false));
    auto got = daemon.inbox->take(changes, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->mesg()->act2(), Act2::kInsert);
    EXPECT_EQ(got[1]->mesg()->act2(), Act2::kDelete);

    // A fork notice is taken without an answer.
    auto fork = std::make_shared<TarvelleProc>();
    fork->setPid(77);
    const std::uint32_t notice = daemon.send(std::make_shared<ProcTrans>(mesg(Act1::kProcess, Act2::kInsert, 77, 1), fork));
    EXPECT_TRUE(daemon.inbox->take(notice, 1, 200ms).empty());
}

TEST_F(KpeerListingsTest, InterfaceAndSocketListings) {
    PeerClient app;
    auto intfs = listing(app, Act1::kInterface);
    ASSERT_FALSE(intfs.empty());
    bool loopback = false;
    for (const TransRef& t : intfs) {
        auto it = std::dynamic_pointer_cast<IntfTrans>(t);
        ASSERT_TRUE(it && it->record());
        EXPECT_FALSE(it->record()->fullname().value_or("").empty());
        loopback |= it->record()->name() == "lo";
    }
    EXPECT_TRUE(loopback);

    ask({{"cmd", "inject"}, {"remote_addr", "192.0.2.1"}, {"remote_port", 80}, {"pid", 9}, {"path", "/bin/a"}});
    ask({{"cmd", "inject"}, {"remote_addr", "192.0.2.2"}, {"remote_port", 81}, {"pid", 9}, {"path", "/bin/a"}});
    ask({{"cmd", "inject"}, {"kind", "disconnect"}, {"remote_addr", "192.0.2.1"}, {"remote_port", 80}, {"pid", 9}});
    auto socks = listing(app, Act1::kSocket);
    ASSERT_EQ(socks.size(), 1u);
    auto st = std::dynamic_pointer_cast<SockTrans>(socks[0]);
    ASSERT_TRUE(st && st->record());
    EXPECT_EQ(st->record()->getRemoteAddrReadable(), "192.0.2.2");
    EXPECT_EQ(st->record()->getApplication(), "/bin/a");
}

// A listing many times longer than a client may leave unread goes out as the
// client reads it, whole and in order; a change made meanwhile comes after
// its end, so the listing is the list as it was asked for.
TEST_F(KpeerListingsTest, ALongListingFollowsItsReaderAndChangesComeAfterIt) {
    peer.reset();
    start({"--queue-limit", "100000"});
    constexpr std::uint32_t kRules = 2000;
    {
        PeerClient actor;
        // A reply now and then keeps the client's send queue from filling.
        for (std::uint32_t i = 1; i <= kRules; ++i) {
            if (i % 500 == 0)
                ASSERT_NE(actor.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser)), 0u);
            else
                actor.insertRule(makeRule(RuleList::kConnection, RuleTerm::kUser));
        }
    }
    PeerClient reader;
    const std::uint32_t echoes = reader.ruleChangeHandler(0, 0);
    const std::uint32_t listing = reader.send(mesg(Act1::kRule, Act2::kSelect, 0, 0, 0));
    // Once the listing has begun, a rule in front moves every listed one.
    ASSERT_TRUE(tarvelle::test::eventually([&] { return reader.inbox->pendingFor(listing) > 0; }));
    PeerClient actor;
    const std::uint32_t later = actor.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser), 1);
    ASSERT_NE(later, 0u);

    ASSERT_TRUE(tarvelle::test::eventually([&] { return reader.inbox->pendingFor(echoes) == 1; }, 30s)) << peer->log();
    std::vector<std::uint32_t> expectedOrder(kRules + 1, listing);
    expectedOrder.push_back(echoes);
    EXPECT_EQ(reader.inbox->arrivals(), expectedOrder);
    const auto listed = reader.inbox->take(listing, kRules + 1);
    ASSERT_EQ(listed.size(), kRules + 1);
    // The positions of the list as it was asked for.
    for (std::uint32_t i = 0; i < kRules; ++i) {
        auto rt = std::dynamic_pointer_cast<RuleTrans>(listed[i]);
        ASSERT_TRUE(rt && rt->record());
        ASSERT_EQ(rt->record()->position(), i + 1);
    }
    EXPECT_EQ(listed[kRules]->mesg()->act3(), Act3::kEndOfRules);
    const auto echo = nextEcho(reader, echoes);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->ruleId, later);
    EXPECT_EQ(echo->rule->position(), 1u);
    EXPECT_EQ(peer->log().find("outgoing queue over"), std::string::npos) << peer->log();
}

// A listing larger than the client's queue waits for the reader instead of
// cutting it; what the client is sent meanwhile comes after it, and its
// requests behind it are answered after it.
TEST_F(KpeerListingsTest, ListingsLargerThanTheQueueWaitForTheReader) {
    peer.reset();
    start({"--queue-limit", "4096"});
    // More sockets than the connection's buffers in the kernel hold listed.
    constexpr int kSockets = 4000;
    for (int i = 0; i < kSockets; ++i)
        ASSERT_EQ(ask({{"cmd", "inject"}, {"remote_addr", "192.0.2.1"}, {"remote_port", 1000 + i}, {"pid", 9},
                       {"path", "/usr/lib/a/long/enough/path/to/a/program"}})
                      .value("decision", ""),
                  "allow");
    const struct {
        const char* what;
        std::uint32_t act1;
        std::size_t records;  // 0: as many as there are
    } cases[] = {{"sockets", Act1::kSocket, kSockets}, {"processes", Act1::kProcess, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection reader;
        auto changes = mesg(Act1::kProcess, Act2::kInsert, 128);
        changes->setTran(1);
        reader.send(Transaction(changes));
        ASSERT_NE(reader.receive(), nullptr);
        auto list = mesg(c.act1, Act2::kSelect);
        list->setTran(2);
        reader.send(Transaction(list));
        auto own = mesg(Act1::kRule, Act2::kSelect);  // asked behind the listing
        own->setTran(3);
        reader.send(Transaction(own));
        std::this_thread::sleep_for(300ms);  // not reading
        ASSERT_TRUE(ask({{"cmd", "process-start"}, {"pid", 321}, {"path", "/bin/new"}}).value("ok", false));

        std::size_t bytes = 0, records = 0;
        std::vector<std::uint32_t> after;  // transaction ids after the listing's records
        while (TransRef t = reader.receive()) {
            if (t->mesg()->tran() == 2 && t->body()) {
                ASSERT_TRUE(after.empty()) << "a listing record after other messages";
                ++records;
                Data framed;
                ASSERT_TRUE(frameTransaction(*t, framed));
                bytes += framed.size();
                continue;
            }
            after.push_back(t->mesg()->tran());
            if (after.size() == 3) break;
        }
        EXPECT_GT(bytes, 4096u);
        if (c.records) {
            EXPECT_EQ(records, c.records);
            // The end, then what happened while the listing waited, then the request that waited behind it.
            EXPECT_EQ(after, (std::vector<std::uint32_t>{2, 1, 3}));
        } else {
            // A listing the kernel's buffers take whole is over before anything else happens.
            ASSERT_EQ(after.size(), 3u);
            EXPECT_EQ(after[0], 2u);
        }
    }
    EXPECT_EQ(peer->log().find("outgoing queue over"), std::string::npos) << peer->log();
}

TEST_F(KpeerListingsTest, RuleListingsEndWithTheStampOfThisRun) {
    // The words of the end message of an empty rule listing.
    auto stampOf = [](PeerClient& c) {
        const std::uint32_t tran = c.send(mesg(Act1::kRule, Act2::kSelect, 0, 0, 0));
        auto got = c.inbox->take(tran);
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return std::pair<std::uint32_t, std::uint32_t>{};
        EXPECT_EQ(got[0]->mesg()->act3(), Act3::kEndOfRules);
        return std::pair{got[0]->mesg()->arg4(), got[0]->mesg()->arg5()};
    };
    std::pair<std::uint32_t, std::uint32_t> first;
    {
        PeerClient one, two;
        first = stampOf(one);
        EXPECT_NE(first.first, 0u);
        EXPECT_NE(first.second, 0u);
        EXPECT_EQ(stampOf(one), first);
        EXPECT_EQ(stampOf(two), first);
    }
    // Another run, even one that starts within the same second, has another stamp.
    peer->restart();
    PeerClient after;
    EXPECT_NE(stampOf(after), first);
}
