/*
 * Checks how the daemon starts up against a recording peer and how it keeps its mirror of the
 * kernel's rules. It covers the order of its first requests, how the change handler edits the
 * mirror and its save mark, and how rules in the rule file are merged with rules the peer already
 * holds. It also covers backups of files that are cut, oversized, foreign or older, how the save
 * loop rewrites the file, and merges of large files. Most tests start the daemon through
 * DaemonHarness. Some build an idle daemon whose client never runs, call its methods directly and
 * read its send queue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "support/Waits.h"
#include "support/ByteFixture.h"
#include "support/TestRules.h"
#include "daemon/RuleMirror.h"
#include "daemon/TarvelleDaemon.h"
#include "DaemonHarness.h"
#include "support/DaemonPeer.h"

using namespace tarvelle;
using namespace tarvelle::test;
namespace fs = std::filesystem;

namespace {

// Hour-long listing timers leave the start-up listing as the only one. The merge may wait up to
// 10s for room in the send queue, checking every 1ms, and waits 3000ms for the reply to its last
// insert before loading the lists.
DaemonSettings fastDaemon() {
    DaemonSettings s;
    s.savePeriod = 20ms;
    s.firstListingDelay = std::chrono::hours(1);
    s.listingInterval = std::chrono::hours(1);
    s.queueRoomWait = 10000ms;
    s.queueRoomGap = 1ms;
    s.lastReplyWait = 3000ms;
    return s;
}

class DaemonTest : public DaemonHarness {
protected:
    DaemonTest() { settings = fastDaemon(); }
    // Calling this before startDaemon lets a test set the peer's behaviour or held rules.
    // startDaemon only creates a default peer when none exists.
    RecordingPeer& makePeer(RecordingPeer::Behaviour b = {}) {
        peer = std::make_unique<RecordingPeer>(b);
        return *peer;
    }
    void startDaemon(ClientSettings cs = fastSettings()) {
        if (!peer) makePeer();
        startWith(cs);
    }
    // A daemon whose client never runs: its requests stay in the send queue.
    void idleDaemon() {
        // The client is never started, so nothing leaves its send queue. Tests read the queue with
        // getNextTransFromSendQueue and call the daemon's callbacks themselves.
        client = std::make_unique<Tarvelle>(fastSettings());
        daemon = std::make_unique<TarvelleDaemon>(*client, settings, Paths::rulesDir());
    }
    void putRuleFile(const Data& bytes) {
        fs::create_directories(Paths::rulesDir());
        writeFile(Paths::ruleFile(), bytes);
    }
    std::vector<std::string> backups() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(Paths::rulesDir()))
            if (e.path().filename().string().rfind("backup-", 0) == 0) out.push_back(e.path().string());
        return out;
    }
    // Uniqueids of the rules the merge inserted (the fixed rule goes with
    // transaction id 0; the log handler rule belongs to the connection).
    std::vector<std::uint32_t> mergedIds() {
        std::vector<std::uint32_t> out;
        for (const TransRef& t : peer->ruleInserts())
            if (t->mesg()->tran() != 0 && !belongsToItsConnection(*ruleOf(t)))
                out.push_back(ruleOf(t)->uniqueId().value_or(0));
        return out;
    }
};

TEST_F(DaemonTest, FirstRequestsInOrder) {
    startDaemon();
    // The first seven messages from the daemon, compared in order below.
    ASSERT_TRUE(peer->waitForCount(7));
    const auto got = peer->received();
    struct Expect {
        std::uint32_t act1, act2, arg1, arg2, arg3;
    };
    const Expect expected[] = {
        {Act1::kSystem, Act2::kInsert, 16, 0, 0},  // name
        {Act1::kSystem, Act2::kInsert, 32, 0, 0},  // hang-up handler
        {Act1::kSystem, Act2::kInsert, 2, 0, 0},   // user-list handler
        {Act1::kSystem, Act2::kInsert, 4, 0, 0},   // group-list handler
        {Act1::kRule, Act2::kInsert, 0, 0, 16},    // rule-change handler of every rule, before the listing
        {Act1::kRule, Act2::kInsert, 0, 2, 2},     // fixed rule: list 2, term 2
        {Act1::kRule, Act2::kSelect, 0, 0, 0},     // start-up listing of every rule
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const MesgRef& m = got[i]->mesg();
        EXPECT_EQ(m->act1(), expected[i].act1);
        EXPECT_EQ(m->act2(), expected[i].act2);
        EXPECT_EQ(m->act3(), 0u);
        EXPECT_EQ(m->arg1(), expected[i].arg1);
        EXPECT_EQ(m->arg2(), expected[i].arg2);
        EXPECT_EQ(m->arg3(), expected[i].arg3);
    }
    ASSERT_TRUE(got[0]->mesg()->data());
    // The name registration carries the daemon's name as its data bytes.
    EXPECT_EQ(std::string(got[0]->mesg()->data()->begin(), got[0]->mesg()->data()->end()), "tarvelled");

    const MesgRef& fixed = got[5]->mesg();
    // The fixed rule goes out under transaction id 0 and is placed at the end of its list.
    EXPECT_EQ(fixed->tran(), 0u);
    EXPECT_EQ(fixed->arg4(), RulePosition::kEnd);
    RuleRef rule = ruleOf(got[5]);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->action(), RuleAction::kAllow);
    EXPECT_EQ(rule->category(), RuleCategory::kMain);
    ASSERT_TRUE(rule->application());
    auto appl = std::dynamic_pointer_cast<TarvelleAppl>(std::get<CodableRef>(rule->application()->at(0)));
    // The fixed rule's application is the daemon's own executable, with one connection whose
    // address range has equal ends and port 1033, outgoing.
    EXPECT_EQ(appl->appl(), TarvelleDaemon::executablePath());
    auto conn = std::dynamic_pointer_cast<TarvelleConn>(std::get<CodableRef>(rule->connection()->at(0)));
    EXPECT_EQ(conn->addr()->beg(), 0x7F000001u);
    EXPECT_EQ(conn->addr()->end(), 0x7F000001u);
    EXPECT_EQ(conn->port()->beg(), 1033u);
    EXPECT_EQ(conn->direction(), ConnDirection::kOutgoing);

    // loadRules runs once per process.
    daemon->loadRules();
    ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }));
    std::size_t selects = 0, inserts = 0;
    for (const TransRef& t : peer->received()) {
        selects += t->mesg()->act1() == Act1::kRule && t->mesg()->act2() == Act2::kSelect;
        inserts += ruleOf(t) != nullptr && t->mesg()->tran() == 0;  // the fixed rule
    }
    EXPECT_EQ(selects, 1u);
    EXPECT_EQ(inserts, 1u);
}

// What the change handler makes of each kind of message, on a mirror holding
// rule 11 (rule id 101) at 1 and rule 12 (rule id 102) at 2.
TEST_F(DaemonTest, ChangeCallbackTable) {
    // An idle daemon lets each case run the callback directly on a freshly set mirror, with no
    // peer traffic changing it in between.
    idleDaemon();
    struct Case {
        const char* name;
        std::uint32_t act2, act3, arg1;
        std::optional<std::uint32_t> bodyUid;  // a rule body with this uniqueid, at position 1
        std::vector<std::uint32_t> mirror;
        bool marked;
    };
    // Bodies go to position 1. An insert or listed rule 13 lands first, and an update moves 12 to
    // the front and drops its old place. A delete by rule id 101 removes 11, while an unknown id
    // marks without changing anything. Refused, end-of-listing, bodiless and other-act2 messages
    // change nothing and leave the mark off.
    const Case cases[] = {
        {"insert", Act2::kInsert, 1, 0, 13, {13, 11, 12}, true},
        {"update of a held rule", Act2::kUpdate, 1, 0, 12, {12, 11}, true},
        {"listed rule", Act2::kSelect, 1, 0, 13, {13, 11, 12}, true},
        {"delete of a held id", Act2::kDelete, 1, 101, std::nullopt, {12}, true},
        {"delete of an unknown id", Act2::kDelete, 1, 555, std::nullopt, {11, 12}, true},
        {"refused insert", Act2::kInsert, 4, 0, 13, {11, 12}, false},
        {"end of a listing", Act2::kSelect, 8, 0, std::nullopt, {11, 12}, false},
        {"bodiless success", Act2::kInsert, 1, 0, std::nullopt, {11, 12}, false},
        {"other act2", Act2::kAuthorize, 1, 0, 13, {11, 12}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The mirror is rebuilt under rulesLock before each case, so the cases do not depend
            // on each other.
            std::lock_guard g(daemon->rulesLock());
            daemon->rules() = {typicalRule(1000, 11, 1), typicalRule(1000, 12, 2)};
            daemon->rules()[0]->setRuleId(101);
            daemon->rules()[1]->setRuleId(102);
        }
        daemon->setRulesNeedSaving(false);
        auto m = peerMesg(7, Act1::kRule, c.act2, c.act3, c.arg1);
        TransRef t = c.bodyUid ? TransRef(std::make_shared<RuleTrans>(m, typicalRule(1000, *c.bodyUid, 1)))
                               : TransRef(std::make_shared<RuleTrans>(m, nullptr));
        daemon->ruleChangeCallback(t, nullptr);
        std::vector<std::uint32_t> ids;
        for (const RuleRef& r : daemon->rulesSnapshot()) ids.push_back(r->uniqueId().value_or(0));
        EXPECT_EQ(ids, c.mirror);
        EXPECT_EQ(daemon->rulesNeedSaving(), c.marked);
    }

    // The start-up listing places rules without marking the list.
    daemon->setRulesNeedSaving(false);
    // A rule from the start-up listing is placed at position 1, but unlike a change it leaves
    // rulesNeedSaving false.
    daemon->loadRulesSelectCallback(
        std::make_shared<RuleTrans>(peerMesg(8, Act1::kRule, Act2::kSelect, Act3::kSuccess), typicalRule(1000, 14, 1)), nullptr);
    EXPECT_EQ(daemon->rulesSnapshot().front()->uniqueId(), 14u);
    EXPECT_FALSE(daemon->rulesNeedSaving());
}

TEST_F(DaemonTest, MergeInsertsMissingFileRulesInFileOrder) {
    // The file holds 11, 12 and 13 and the peer already holds 12. Only 11 and 13 are inserted, in
    // file order.
    putRuleFile(ruleFileBytes(RuleFile::kVersion, {record(typicalRule(1000, 11)), record(typicalRule(1000, 12)),
                                                    record(typicalRule(1000, 13))}));
    makePeer().holdRules({typicalRule(1000, 12, 1)});
    startDaemon();
    ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }));
    EXPECT_EQ(mergedIds(), (std::vector<std::uint32_t>{11, 13}));
    EXPECT_TRUE(daemon->userGroupLists().localUsers());
    EXPECT_TRUE(daemon->userGroupLists().localGroups());
    // The kernel's reports put every rule in the mirror and the save loop writes them.
    ASSERT_TRUE(eventually([&] {
        const RuleFileRead r = daemon->ruleFile().read();
        std::set<std::uint32_t> ids;
        for (const RuleRef& rule : r.rules) ids.insert(rule->uniqueId().value_or(0));
        return r.whole && ids.count(11) && ids.count(12) && ids.count(13) && !daemon->rulesNeedSaving();
    }));
    EXPECT_TRUE(backups().empty());
}

TEST_F(DaemonTest, RulesOwnedByAConnectionAreNeitherMergedNorSaved) {
    RuleRef owned = typicalRule(1000, 21);
    // A rule with kOwnedTerm belongs to a connection. From the file it is skipped by the merge, so
    // only 22 is inserted.
    owned->setTerm(kOwnedTerm);
    putRuleFile(ruleFileBytes(RuleFile::kVersion, {record(owned), record(typicalRule(1000, 22))}));
    // The kernel also reports a handler rule of another component.
    RuleRef handler = typicalRule(1000, 23, 1);
    handler->setTerm(kOwnedTerm);
    makePeer().holdRules({handler});
    startDaemon();
    ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }));
    EXPECT_EQ(mergedIds(), (std::vector<std::uint32_t>{22}));
    ASSERT_TRUE(eventually([&] {
        const RuleFileRead r = daemon->ruleFile().read();
        return r.whole && !r.rules.empty() && !daemon->rulesNeedSaving();
    }));
    // Neither the handler rule nor the daemon's own fixed rule (term 2) is written.
    for (const RuleRef& rule : daemon->ruleFile().read().rules) EXPECT_NE(rule->term(), kOwnedTerm);
}

TEST_F(DaemonTest, RestartWithEveryRuleHeldInsertsNothingAndLoadsLists) {
    std::vector<RuleRef> rules = {typicalRule(1000, 11), typicalRule(1000, 12)};
    putRuleFile(ruleFileBytes(RuleFile::kVersion, {record(rules[0]), record(rules[1])}));
    // Both file rules are already held, so the merge inserts nothing, yet the lists still load.
    makePeer().holdRules({typicalRule(1000, 11, 1), typicalRule(1000, 12, 2)});
    startDaemon();
    ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }));
    EXPECT_TRUE(mergedIds().empty());
    EXPECT_TRUE(daemon->userGroupLists().localUsers());
}

TEST_F(DaemonTest, FileNotReadWholeIsBackedUpBeforeTheFirstSave) {
    const Data r1 = record(typicalRule(1000, 11)), r2 = record(typicalRule(1000, 12)), r3 = record(typicalRule(1000, 13));
    Data cut = ruleFileBytes(RuleFile::kVersion, {r1, r2, r3});
    // Dropping the last 10 bytes cuts inside the third record, so 11 and 12 are still read and
    // merged.
    cut.resize(cut.size() - 10);
    Data tooLarge = ruleFileBytes(RuleFile::kVersion, {r1});
    // The bytes are padded with zeros to one past kMaxSize, and nothing is merged.
    tooLarge.resize(RuleFile::kMaxSize + 1, 0);
    Data badMagic = ruleFileBytes(RuleFile::kVersion, {r1});
    badMagic[3] = 0;
    struct Case {
        const char* name;
        Data bytes;
        std::vector<std::uint32_t> merged;
    };
    const Case cases[] = {
        {"cut inside the third record", cut, {11, 12}},
        {"one byte over the limit", tooLarge, {}},
        {"wrong magic", badMagic, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown stops the previous case's daemon, and the rules directory is removed, so each
        // case starts with only its own file.
        TearDown();
        fs::remove_all(Paths::rulesDir());
        putRuleFile(c.bytes);
        startDaemon();
        ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }));
        EXPECT_EQ(mergedIds(), c.merged);
        // A reported change marks the mirror, so the save loop writes the file. The backup of the
        // unread original must exist by the time that save has happened.
        peer->reportChange(Act2::kInsert, typicalRule(1000, 50, 1), 900);
        ASSERT_TRUE(eventually([&] { return daemon->ruleFile().read().whole && !daemon->rulesNeedSaving(); }));
        const auto saved = backups();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(readFile(saved[0]), c.bytes);
    }
}

// A file the daemon cannot use says why, and names the copy it kept.
TEST_F(DaemonTest, UnusableRuleFileSaysSoAndNamesItsBackup) {
    Data badMagic = ruleFileBytes(RuleFile::kVersion, {record(typicalRule(1000, 11))});
    // Changing the first byte breaks the magic. The expected message prints the magic read from
    // the file.
    badMagic[0] = 0xBE;
    struct Case {
        const char* name;
        Data bytes;
        std::string says;
    };
    const Case cases[] = {
        {"wrong magic", badMagic, " is not a rule file (magic 0xbefebabe), nothing merged; kept as "},
        {"unknown version", ruleFileBytes(0x00030000, {record(typicalRule(1000, 11))}),
         " has the unknown version 0x00030000, no rule read; kept as "},
        {"older version", ruleFileBytes(0x00020005, {}), " is version 0x00020005, rewritten in the current one; kept as "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fs::remove_all(Paths::rulesDir());
        putRuleFile(c.bytes);
        ::testing::internal::CaptureStdout();
        startDaemon();
        const bool merged = eventually([&] { return daemon->userGroupListsLoaded(); });
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(merged);
        const auto saved = backups();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(readFile(saved[0]), c.bytes);
        // The message names the rule file, gives the reason for the case and ends with the
        // backup's path.
        EXPECT_NE(out.find("TarvelleDaemon::loadRulesFromDisk().. " + Paths::ruleFile() + c.says + saved[0] + "\n"),
                  std::string::npos)
            << out;
        // Kept once: a later save makes no second copy.
        peer->reportChange(Act2::kInsert, typicalRule(1000, 50, 1), 900);
        ASSERT_TRUE(eventually([&] { return daemon->ruleFile().read().whole && !daemon->rulesNeedSaving(); }));
        EXPECT_EQ(backups().size(), 1u);
    }
}

// A format 2.5 record (as the older readers' tests spell it).
Data record2_5() {
    using tarvelle::test::Bytes;
    // A format 2.5 record written word by word. OlderVersionIsBackedUpAndRewritten expects its
    // uniqueid to be 0x01020304.
    return Bytes()
        .u32(8)
        .u32s({0x5F000000, 0x01020304})
        .u32s({1, 2, 1, 2, 2, 4, 2, 0})
        .u32s({4, 10, 0x20000000, 2, 7000, 3, 512})
        .u32(1)
        .u32s({1, 0, 2, 8, 1, 0, 2, 0x0A000001, 0, 443, 443})
        .str("en0")
        .u32s({1, 42, 42})
        .u32s({1, 1, 501})
        .u32s({1, 1, 20})
        .u32(1)
        .u32s({1, 0})
        .str("/bin/a")
        .u32s({9, 100, 500000, 0, 0})
        .u64(1)
        .u64(2)
        .u64(3)
        .u64(4)
        .u64(5)
        .u64(6)
        .u32s({77, 0, 0})
        .u32(1)
        .u32s({1, 8})
        .str("Alert!");
}

TEST_F(DaemonTest, OlderVersionIsBackedUpAndRewritten) {
    // A file whose header version is 0x00020005, holding the one 2.5 record.
    const Data old = ruleFileBytes(0x00020005, {record2_5()});
    putRuleFile(old);
    startDaemon();
    ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }));
    EXPECT_EQ(mergedIds(), std::vector<std::uint32_t>{0x01020304});
    const auto saved = backups();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(readFile(saved[0]), old);
    const Data now = readFile(Paths::ruleFile());
    ASSERT_GE(now.size(), 8u);
    // After the save, the word at offset 4 of the rewritten file is 0x00020009, and the original
    // bytes survive only in the backup.
    EXPECT_EQ(wordAt(now, 4), 0x00020009u);
    const RuleFileRead read = daemon->ruleFile().read();
    EXPECT_TRUE(read.whole);
    EXPECT_TRUE(std::any_of(read.rules.begin(), read.rules.end(),
                            [](const RuleRef& r) { return r->uniqueId() == 0x01020304u; }));
}

TEST_F(DaemonTest, RefusedStartupListingNeverSaves) {
    const Data old = ruleFileBytes(RuleFile::kVersion, {record(typicalRule(1000, 11))});
    putRuleFile(old);
    // The peer ends the start-up listing with act3 4. The merge never completes, so the save loop
    // never writes, even though a later change marks the mirror.
    makePeer({.listingEnd = 4});
    startDaemon();
    ASSERT_TRUE(eventually([&] { return peer->changeHandler().has_value(); }));
    peer->reportChange(Act2::kInsert, typicalRule(1000, 50, 1), 900);
    ASSERT_TRUE(eventually([&] { return daemon->rulesNeedSaving(); }));
    std::this_thread::sleep_for(settings.savePeriod * 5);
    EXPECT_FALSE(daemon->mergeDone());
    EXPECT_TRUE(daemon->rulesNeedSaving());
    EXPECT_EQ(readFile(Paths::ruleFile()), old);
}

TEST_F(DaemonTest, FiveThousandRulesAllReachThePeer) {
    std::vector<Data> records;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        RuleRef r = typicalRule(1000, 100 + i, 0, "/a");
        // With no connection each record is small enough for 5000 of them to fit under kMaxSize.
        r->setConnection(List{});
        records.push_back(record(r));
    }
    const Data file = ruleFileBytes(RuleFile::kVersion, records);
    ASSERT_LE(file.size(), RuleFile::kMaxSize);
    putRuleFile(file);
    settings.savePeriod = 1000ms;
    // The send queue holds 1000 requests, fewer than the 5000 inserts, so the merge has to wait
    // for room with queueRoomWait. All ids must still arrive in file order.
    startDaemon();  // the client's send queue holds 1000
    ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }, 60000ms));
    const auto ids = mergedIds();
    ASSERT_EQ(ids.size(), 5000u);
    for (std::uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(ids[i], 100 + i);
}

TEST_F(DaemonTest, ListsLoadWhenTheLastInsertIsNeverAnswered) {
    putRuleFile(ruleFileBytes(RuleFile::kVersion, {record(typicalRule(1000, 11))}));
    // The peer never answers inserts, so the lists load only after lastReplyWait (100ms here) runs
    // out on the last insert.
    makePeer({.answerInserts = false});
    settings.lastReplyWait = 100ms;
    startDaemon();
    ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }));
    EXPECT_EQ(mergedIds(), std::vector<std::uint32_t>{11});
}

TEST_F(DaemonTest, MergeQueuesAnIndependentCopyWithIdentity) {
    // A rule with no created time or uniqueid in the file; the merge gives it both before
    // queueing.
    RuleRef bare = typicalRule(0, 0);  // no identity in the file
    putRuleFile(ruleFileBytes(RuleFile::kVersion, {record(typicalRule(1000, 11)), record(bare)}));
    settings.lastReplyWait = 10ms;
    idleDaemon();
    daemon->loadRulesFromDisk();
    const auto mirror = daemon->rulesSnapshot();
    ASSERT_EQ(mirror.size(), 2u);
    for (const RuleRef& held : mirror) {
        TransRef t = client->getNextTransFromSendQueue();
        ASSERT_TRUE(t);
        RuleRef sent = ruleOf(t);
        ASSERT_TRUE(sent);
        // The queued rule is a separate object from the one held in the mirror, equal in content.
        // Changes to one therefore cannot reach the other.
        EXPECT_NE(sent, held);
        EXPECT_NE(held->created().value_or(0), 0u);
        EXPECT_NE(held->uniqueId().value_or(0), 0u);
        EXPECT_TRUE(sent->isEqual(held.get()));
    }
    // Nothing answered, yet the lists load.
    EXPECT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }));
}

TEST_F(DaemonTest, PeriodicListingMarksAndSaves) {
    // Listings every 50ms: the count of 3 selects covers the start-up listing and at least two
    // periodic ones.
    settings.firstListingDelay = 50ms;
    settings.listingInterval = 50ms;
    makePeer().holdRules({typicalRule(1000, 11, 1), typicalRule(1000, 12, 2)});
    startDaemon();
    auto selects = [&] {
        std::size_t n = 0;
        for (const TransRef& t : peer->received())
            n += t->mesg()->act1() == Act1::kRule && t->mesg()->act2() == Act2::kSelect;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return selects() >= 3; }));
    // The file is saved with at least the two held rules without any change report, so the
    // listings alone mark the mirror for saving.
    ASSERT_TRUE(eventually([&] {
        const RuleFileRead r = daemon->ruleFile().read();
        return r.whole && r.rules.size() >= 2;
    }));
}

}  // namespace
