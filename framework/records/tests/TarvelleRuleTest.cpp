/*
 * Tests TarvelleRule as a whole in its current form: the byte layout of an empty and a full rule,
 * the ensureIdentity step that fills in the creation time and unique id, the boot stamp taken from
 * the boot-time hook, the factories and the builder, equality by identity, connection summaries
 * and cloning. The RuleTest fixture fixes the boot-time hook and replaces the random hook with a
 * mutex-guarded queue, so tests can set the next unique ids; TearDown restores both defaults.
 * Records are read from offset 4, after the tag word 8, and each full or cut buffer must be
 * consumed exactly or give kMalformed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>

#include "support/ByteFixture.h"
#include "records/RuleHooks.h"
#include "records/TarvelleRule.h"

using namespace tarvelle;
using tarvelle::test::Bytes;

namespace {

// The stamp counts whole seconds past 978307200, so the .9 is dropped.
constexpr double kBoot = 978307200.0 + 5000.9;  // stamp 5000

// Hooks with fixed answers; each test starts from a known boot time and a
// random source that hands out the queued numbers first.
class RuleTest : public testing::Test {
protected:
    void SetUp() override {
        setBootTimeSource([] { return std::optional<double>(kBoot); });
        // Queued values come out first, in order; once the queue is empty every call returns
        // 424242.
        setRandomSource([this] {
            std::lock_guard g(mLock);
            if (mQueued.empty()) return std::uint32_t{424242};
            const std::uint32_t v = mQueued.front();
            mQueued.pop_front();
            return v;
        });
    }
    void TearDown() override {
        setBootTimeSource({});
        setRandomSource({});
    }
    void queueRandom(std::initializer_list<std::uint32_t> vs) {
        std::lock_guard g(mLock);
        mQueued.insert(mQueued.end(), vs);
    }

private:
    std::mutex mLock;
    std::deque<std::uint32_t> mQueued;
};

// A full format 2.9 record: two connections, interface, process, users,
// groups, applications and three extra actions.
Bytes fullRule() {
    // Tag 8 and twenty words from created through the two companion ids (action 4, dopckts 1,
    // boottime 7000, mesgsize 1500). Then two connections, the second with a host-name address and
    // port 20-21, interface "eth0", one process range, users with uid 0 and 1000, one group, two
    // application entries, the match and id words, and three actions, two of them type 8.
    return Bytes()
        .u32(8)
        .u32s({0x60000000, 0x11223344, 1, 2, 1, 2, 2, 4, 4, 0, 1, 4, 30, 0x20000000, 2, 7000, 5, 1500, 0x01020304,
               0x05060708})
        .u32(2)
        .u32s({1, 0, 2, 8, 1, 0, 2, 0x0A000001, 0, 80, 80})
        .u32s({1, 0, 2, 8, 2, 0, 1})
        .str("example.org")
        .u32s({20, 21})
        .str("eth0")
        .u32s({1, 1234, 1234})
        .u32s({2, 1, 0, 1, 1000})
        .u32s({1, 0, 20})
        .u32s({2, 1, 0, 2})
        .str("/usr/bin/curl")
        .str("/usr/bin/wget")
        .u32s({0, 0, 1})
        .str("/bin/nc")
        .u32s({9, 100, 500000, 0, 0, 77, 3, 4})
        .u32(3)
        .u32s({1, 1})
        .str("Pop")
        .u32s({1, 8})
        .str("first")
        .u32s({1, 8})
        .str("second");
}

// Builds a connection from address and port text; each setter must accept its text.
std::shared_ptr<TarvelleConn> conn(const char* addr, const char* port) {
    auto c = std::make_shared<TarvelleConn>();
    EXPECT_TRUE(c->addr()->setStringValue(addr));
    EXPECT_TRUE(c->port()->setStringValue(port));
    return c;
}

// Expected service name for a TCP port, falling back to the number, so the check holds whether or
// not the system's services database lists the port.
std::string tcpService(std::uint16_t port) {
    const servent* s = getservbyport(htons(port), "tcp");
    return s ? s->s_name : std::to_string(port);
}

}  // namespace

TEST_F(RuleTest, EmptyRuleIs144Bytes) {
    queueRandom({99});
    TarvelleRule r;
    r.ensureIdentity();
    ASSERT_TRUE(r.created().has_value());
    EXPECT_EQ(r.uniqueId(), 99u);
    // Tag, identity, thirteen zero words, then the hook's stamp 5000 with four more words, six
    // zero counts and lengths for the connection list through the applications, eight match and id
    // words, and a zero action count: 36 words, 144 bytes.
    const Data expected = Bytes()
                              .u32(8)
                              .u32s({*r.created(), 99})
                              .u32s({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
                              .u32s({5000, 0, 0, 0, 0})
                              .u32s({0, 0, 0, 0, 0, 0})
                              .u32s({0, 0, 0, 0, 0, 0, 0, 0})
                              .u32(0);
    ASSERT_EQ(expected.size(), 144u);
    EXPECT_EQ(r.serialize(), expected);
    EXPECT_EQ(r.serialize(), expected);  // the identity stays from the first step on
}

TEST_F(RuleTest, IdentityStepFillsOnlyWhatIsMissingAndEncodingOnlyReads) {
    TarvelleRule r;
    // Without an identity, serialize writes zeros in its place.
    const Data before = r.serialize();
    EXPECT_FALSE(r.created().has_value());  // encoding did not write into the rule
    EXPECT_FALSE(r.uniqueId().has_value());
    EXPECT_EQ(before[7], 0);

    const auto t0 = static_cast<std::uint32_t>(std::time(nullptr));
    r.ensureIdentity();
    const auto t1 = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_TRUE(r.created().has_value());
    // created must come from the clock reading taken between t0 and t1.
    EXPECT_GE(*r.created(), t0);
    EXPECT_LE(*r.created(), t1);
    const auto created = *r.created();
    const auto id = *r.uniqueId();
    r.ensureIdentity();
    EXPECT_EQ(r.created(), created);
    EXPECT_EQ(r.uniqueId(), id);

    // Zero counts as missing for both fields, so ensureIdentity replaces them.
    TarvelleRule zero;
    zero.setCreated(0);
    zero.setUniqueId(0);
    zero.ensureIdentity();
    EXPECT_NE(zero.created(), 0u);
    EXPECT_NE(zero.uniqueId(), 0u);
}

TEST_F(RuleTest, FreshUniqueIdIsDrawnAgainWhileZeroOrOne) {
    // 0 and 1 are never accepted as unique ids, so the first five draws are thrown away before 77.
    queueRandom({0, 1, 0, 1, 1, 77});
    TarvelleRule r;
    r.ensureIdentity();
    EXPECT_EQ(r.uniqueId(), 77u);
}

// With no hook installed, the default source gives ids from 2 to 0x7FFFFFFF.
TEST(RuleHooks, DefaultRandomSourceStaysInRange) {
    setRandomSource({});
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t v = freshUniqueId();
        EXPECT_GE(v, 2u);
        EXPECT_LE(v, 0x7FFFFFFFu);
    }
}

TEST_F(RuleTest, BootStamp) {
    struct Case {
        std::optional<double> boot;
        std::uint32_t stamp;
    } cases[] = {
        {std::nullopt, 0},
        {978307200.0 + 100.9, 100},
        {978307200.0, 0},
        {978307199.0, 0},  // a clock before the reference date gives no stamp
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        setBootTimeSource([b = c.boot] { return b; });
        // A default-constructed rule takes its boottime from the hook when it is built, the same
        // value currentBootStamp gives.
        EXPECT_EQ(TarvelleRule().boottime(), c.stamp);
        EXPECT_EQ(currentBootStamp(), c.stamp);
    }
    setBootTimeSource([] { return std::optional<double>(kBoot); });
    // The ValueMap constructor keeps an explicit boottime and uses the hook's stamp only when the
    // key is missing.
    EXPECT_EQ(TarvelleRule(ValueMap{{"boottime", std::uint32_t{3}}}).boottime(), 3u);
    EXPECT_EQ(TarvelleRule(ValueMap{}).boottime(), 5000u);
}

TEST_F(RuleTest, DecodesFullRecordAndWritesItBack) {
    const Data wire = fullRule();
    auto r = std::make_shared<TarvelleRule>();
    ASSERT_EQ(r->deserialize(wire, 4), static_cast<std::int32_t>(wire.size() - 4));

    EXPECT_EQ(r->created(), 0x60000000u);
    EXPECT_EQ(r->uniqueId(), 0x11223344u);
    EXPECT_EQ(r->action(), RuleAction::kDeny);
    EXPECT_EQ(r->pckts(), RuleFlag::kOn);
    EXPECT_EQ(r->boottime(), 7000u);  // from the data, not the hook
    EXPECT_EQ(r->mesgsize(), 1500u);
    EXPECT_EQ(r->mblruleid(), 0x05060708u);
    EXPECT_EQ(r->matchCount(), 9u);
    EXPECT_EQ(r->ruleId(), 77u);
    ASSERT_NE(r->interface(), nullptr);
    EXPECT_EQ(*r->interface(), "eth0");
    auto process = r->nestedForKey<TarvelleNumb>("process");
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->beg(), 1234u);
    ASSERT_NE(r->connection(), nullptr);
    EXPECT_EQ(r->connection()->size(), 2u);
    ASSERT_NE(r->user(), nullptr);
    ASSERT_EQ(r->user()->size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<TarvelleUser>(std::get<CodableRef>(r->user()->at(1)))->uid(), 1000u);
    ASSERT_NE(r->application(), nullptr);
    EXPECT_EQ(r->application()->size(), 2u);
    // lastMatch joins the match words 100 seconds and 500000 microseconds into 100500000 µs.
    EXPECT_EQ(r->lastMatch().time_since_epoch(), std::chrono::microseconds(100500000));

    // Connections are summarised as address:port joined by ", ". With service names on, a single
    // numeric port gets its TCP service name, while the range 20-21 stays numeric.
    EXPECT_EQ(r->fancyAddressesWithServiceNames(false), "10.0.0.1:80, example.org:20-21");
    EXPECT_EQ(r->fancyAddressesWithServiceNames(true), "10.0.0.1:" + tcpService(80) + ", example.org:20-21");

    // Returns the first action of that type ("first", not "second"), and null when none matches.
    auto first = r->ruleActionByType(8);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first->data(), "first");
    EXPECT_EQ(r->ruleActionByType(2), nullptr);

    r->ensureIdentity();  // already has one: nothing changes
    // The round trip must reproduce every byte, including the three-action list and both
    // application entries.
    EXPECT_EQ(r->serialize(), wire);
}

TEST_F(RuleTest, EveryCutOfTheRecordIsMalformed) {
    const Data wire = fullRule();
    for (std::size_t n = 4; n < wire.size(); ++n) {
        TarvelleRule r;
        EXPECT_EQ(r.deserialize(ByteView(wire.data(), n), 4), kMalformed) << n;
    }
}

TEST_F(RuleTest, ProcessRanges) {
    // head is the tag, twenty zero words, a zero connection count and a zero interface length;
    // tail is the zero user, group and application counts, eight match and id words and a zero
    // action count.
    const Bytes head = Bytes().u32(8).u32s({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).u32s({0, 0});
    const Bytes tail = Bytes().u32s({0, 0, 0}).u32s({0, 0, 0, 0, 0, 0, 0, 0}).u32(0);

    // Each range replaces the one before.
    const Data two = Bytes().append(head).u32s({2, 5, 5, 6, 6}).append(tail);
    TarvelleRule r;
    ASSERT_EQ(r.deserialize(two, 4), static_cast<std::int32_t>(two.size() - 4));
    // Only the last range, 6-6, is kept.
    EXPECT_EQ(r.nestedForKey<TarvelleNumb>("process")->beg(), 6u);
    // Two 8-byte ranges are written back as one, so the output is 8 bytes shorter.
    EXPECT_EQ(r.serialize().size(), two.size() - 8);  // written back as one range

    // A count larger than the ranges in the data is a cut record, not a rule.
    const Data cut = Bytes().append(head).u32s({3, 5, 5});
    EXPECT_EQ(TarvelleRule().deserialize(cut, 4), kMalformed);
}

TEST_F(RuleTest, ListCountPastTheEntriesIsMalformed) {
    // The count claims two connections, but only one is written before the zero tail, so the
    // record cannot be read as a whole rule.
    const Data wire = Bytes()
                          .u32(8)
                          .u32s({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
                          .u32(2)
                          .u32s({1, 0, 2, 8, 1, 0, 2, 1, 0, 80, 80})
                          .u32s({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(TarvelleRule().deserialize(wire, 4), kMalformed);
}

TEST_F(RuleTest, Factories) {
    List conns{ListItem{CodableRef(conn("10.0.0.1", "80"))}};
    // Arguments 13 and 14 (direction and proto) are ignored by this form, 15 becomes socketid, the
    // connection list is copied, and the path becomes one enabled application entry.
    auto r = TarvelleRule::ruleWithOnOff(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, conns, "/bin/x");
    const char* keys[] = {"onoff",    "log",      "term",     "list",    "type",     "call",    "action",
                          "throttle", "dostats",  "statfreq", "position", "category"};
    for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(r->numberForKey(keys[i]), i + 1) << keys[i];
    EXPECT_EQ(r->numberForKey("socketid"), 15u);
    EXPECT_EQ(r->objectForKey("direction"), std::nullopt);  // the form without process ignores them
    EXPECT_EQ(r->objectForKey("proto"), std::nullopt);
    EXPECT_EQ(r->objectForKey("process"), std::nullopt);
    EXPECT_EQ(r->boottime(), 5000u);
    EXPECT_FALSE(r->created().has_value());
    conns.clear();
    ASSERT_NE(r->connection(), nullptr);
    EXPECT_EQ(r->connection()->size(), 1u);  // a copy of the caller's list
    ASSERT_NE(r->application(), nullptr);
    ASSERT_EQ(r->application()->size(), 1u);
    auto appl = std::dynamic_pointer_cast<TarvelleAppl>(std::get<CodableRef>(r->application()->front()));
    ASSERT_NE(appl, nullptr);
    EXPECT_EQ(appl->enabled(), RuleFlag::kOn);
    EXPECT_EQ(appl->appl(), "/bin/x");

    // Passing a process (0 here) selects the form that stores direction, proto and process; the
    // empty path stores no application.
    auto p = TarvelleRule::ruleWithOnOff(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, List{}, "", 0);
    EXPECT_EQ(p->objectForKey("application"), std::nullopt);
    EXPECT_EQ(p->numberForKey("direction"), 13u);
    EXPECT_EQ(p->numberForKey("proto"), 14u);
    auto process = p->nestedForKey<TarvelleNumb>("process");
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->stringValue(), "*");
    const Data wire = p->serialize();
    // After tag, twenty words, empty connection list and interface: one range 0-0.
    EXPECT_EQ(Data(wire.begin() + 92, wire.begin() + 104), Bytes().u32s({1, 0, 0}).data());
    // 144 bytes of an empty rule plus 8, because the process is a three-word range in place of a
    // zero count.
    EXPECT_EQ(wire.size(), 152u);
}

TEST_F(RuleTest, BuilderWritesWhatTheFactoriesWrite) {
    const List conns{ListItem{CodableRef(conn("10.0.0.1", "80"))}};
    // Without direction, proto or process the builder matches the factory form that ignores them;
    // with them it matches the form that takes a process.
    auto plain = TarvelleRule::build({.onoff = 1, .log = 2, .term = 3, .list = 4, .type = 5, .call = 6, .action = 7,
                                      .throttle = 8, .stats = 9, .statfreq = 10, .position = 11, .category = 12,
                                      .socketid = 15, .connection = conns, .application = "/bin/x"});
    EXPECT_EQ(plain->serialize(),
              TarvelleRule::ruleWithOnOff(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, conns, "/bin/x")->serialize());

    auto withProcess = TarvelleRule::build({.onoff = 1, .log = 2, .term = 3, .list = 4, .type = 5, .call = 6,
                                            .action = 7, .throttle = 8, .stats = 9, .statfreq = 10, .position = 11,
                                            .category = 12, .socketid = 15, .connection = conns,
                                            .application = "/bin/x", .direction = 13, .proto = 14, .process = 77});
    EXPECT_EQ(withProcess->serialize(),
              TarvelleRule::ruleWithOnOff(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, conns, "/bin/x", 77)
                  ->serialize());
}

TEST_F(RuleTest, EqualityByIdentityOnly) {
    auto make = [](std::optional<std::uint32_t> created, std::optional<std::uint32_t> id) {
        auto r = std::make_shared<TarvelleRule>();
        r->setCreated(created);
        r->setUniqueId(id);
        return r;
    };
    // Rules are equal only when both sides have created and uniqueid, the values match and
    // uniqueid is nonzero; created 0 is accepted. A missing value on either side makes them
    // unequal.
    struct Case {
        std::optional<std::uint32_t> c1, u1, c2, u2;
        bool equal;
    } cases[] = {
        {10, 20, 10, 20, true},
        {10, 20, 10, 21, false},
        {10, 20, 11, 20, false},
        {0, 5, 0, 5, true},
        {10, 0, 10, 0, false},
        {std::nullopt, 20, std::nullopt, 20, false},
        {10, 20, std::nullopt, 20, false},
        {10, std::nullopt, 10, std::nullopt, false},
        {10, 20, 10, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto a = make(c.c1, c.u1);
        auto b = make(c.c2, c.u2);
        b->setAction(RuleAction::kAllow);  // nothing else is compared
        b->setInterface("eth9");
        EXPECT_EQ(a->isEqual(b), c.equal);
    }
    auto noId = make(10, 0);
    // With uniqueid 0 a rule is not even equal to itself, and comparing with null gives false.
    EXPECT_FALSE(noId->isEqual(noId));
    EXPECT_FALSE(make(10, 20)->isEqual(nullptr));
}

TEST_F(RuleTest, ConnectionSummaries) {
    TarvelleRule r;
    // There is no summary until recalcFancyAddresses runs; with no connections it becomes "*".
    EXPECT_EQ(r.fancyAddressesWithServiceNames(false), std::nullopt);
    r.recalcFancyAddresses();
    EXPECT_EQ(r.fancyAddressesWithServiceNames(false), "*");
    EXPECT_EQ(r.fancyAddressesWithServiceNames(true), "*");

    r.setConnection(List{ListItem{CodableRef(conn("10.0.0.1", "80"))}, ListItem{CodableRef(conn("*", "20-21"))}});
    EXPECT_EQ(r.fancyAddressesWithServiceNames(false), "*");  // setting the list alone keeps them
    r.recalcFancyAddresses();
    EXPECT_EQ(r.fancyAddressesWithServiceNames(false), "10.0.0.1:80, *:20-21");
    EXPECT_EQ(r.fancyAddressesWithServiceNames(true), "10.0.0.1:" + tcpService(80) + ", *:20-21");

    ValueMap one = r.values();
    one["connection"] = List{ListItem{CodableRef(conn("1.2.3.4", "22"))}};
    // setValues with a new connection list updates the summary at once, unlike setConnection.
    r.setValues(one);
    EXPECT_EQ(r.fancyAddressesWithServiceNames(false), "1.2.3.4:22");
}

TEST_F(RuleTest, CloneIsAnEqualIndependentRule) {
    TarvelleRule r;
    // setValues computes the summary, here "*", which the clone must carry along with the
    // identity.
    r.setValues(r.values());
    r.setCreated(10);
    r.setUniqueId(20);
    r.setProcess(42);
    auto copy = std::dynamic_pointer_cast<TarvelleRule>(r.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isEqual(&r));
    EXPECT_EQ(copy->fancyAddressesWithServiceNames(false), "*");
    // The clone's process object is a separate copy, so changing it leaves the original's 42 in
    // place.
    copy->nestedForKey<TarvelleNumb>("process")->setBeg(7);
    EXPECT_EQ(r.nestedForKey<TarvelleNumb>("process")->beg(), 42u);
    EXPECT_EQ(copy->serialize().size(), r.serialize().size());
}

