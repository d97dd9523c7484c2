/*
 * Tests the nested rule fields one at a time: connection entries, application path lists, user and
 * group entries and rule actions, each written with serialize and read back with deserialize from
 * a byte offset, plus the tables that map codes to display names. Expected bytes are built with
 * the Bytes fixture from 32-bit words and strings with a 4-byte length word in front and no
 * padding. deserialize is expected to return the number of bytes it consumed, or kMalformed when
 * the data runs out first.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/ByteFixture.h"
#include "records/TarvelleRuleFields.h"

using namespace tarvelle;
using tarvelle::test::Bytes;

namespace {

// Collects the application paths as plain strings; an absent list gives an empty vector, and each
// item is expected to hold a std::string.
std::vector<std::string> paths(const TarvelleAppl& a) {
    std::vector<std::string> out;
    if (const List* l = a.appls())
        for (const auto& item : *l) out.push_back(std::get<std::string>(item));
    return out;
}

}  // namespace

TEST(TarvelleConn, WritesWordsAddressAndPort) {
    TarvelleConn c;
    c.setEnabled(RuleFlag::kOn);
    c.setEndpoint(ConnEndpoint::kRemote);
    c.setDirection(ConnDirection::kOutgoing);
    c.setProtocol(ConnProtocol::kTcp);
    ASSERT_TRUE(c.addr()->setStringValue("10.0.0.1"));
    ASSERT_TRUE(c.port()->setStringValue("80"));
    const Data expected = Bytes().u32s({1, 0, 2, 8, 1, 0}).u32s({2, 0x0A000001, 0}).u32s({80, 80});
    EXPECT_EQ(c.serialize(), expected);

    // Built from an empty ValueMap rather than the default constructor, yet deserialize must still
    // create the addr and port objects that the checks below dereference.
    TarvelleConn back(ValueMap{});
    EXPECT_EQ(back.deserialize(expected, 0), 44);
    EXPECT_EQ(back.enabled(), RuleFlag::kOn);
    EXPECT_EQ(back.position(), 0u);
    EXPECT_EQ(back.direction(), ConnDirection::kOutgoing);
    ASSERT_NE(back.addr(), nullptr);
    EXPECT_EQ(back.addr()->stringValue(), "10.0.0.1");
    ASSERT_NE(back.port(), nullptr);
    EXPECT_EQ(back.port()->stringValue(), "80");
}

TEST(TarvelleConn, HostNameEntryAndKeptWords) {
    // Address kind 1 holds a host name as a string instead of a number, and the port words 20 and
    // 21 read back as the text "20-21"; the whole buffer is consumed and rewritten byte for byte.
    const Data wire = Bytes().u32s({1, 7, 4, 2, 4, 9}).u32(1).str("example.org").u32s({20, 21});
    TarvelleConn c(ValueMap{});
    EXPECT_EQ(c.deserialize(wire, 0), static_cast<std::int32_t>(wire.size()));
    EXPECT_EQ(c.position(), 7u);  // words no part of the system sets are kept as read
    EXPECT_EQ(c.socketid(), 9u);
    EXPECT_EQ(c.addr()->addr(), "example.org");
    EXPECT_EQ(c.port()->stringValue(), "20-21");
    EXPECT_EQ(c.serialize(), wire);
}

TEST(TarvelleConn, MissingAddressAndPortGoOutEmpty) {
    TarvelleConn c;
    // With no address or port objects, serialize still writes the fixed 44-byte shape: a kind-2
    // address of value 0 and the port range 0-0.
    c.setAddr(nullptr);
    c.setPort(nullptr);
    const Data wire = c.serialize();
    EXPECT_EQ(wire, Bytes().u32s({0, 0, 0, 0, 0, 0}).u32s({2, 0, 0}).u32s({0, 0}).data());
    TarvelleConn back(ValueMap{});
    EXPECT_EQ(back.deserialize(wire, 0), 44);
}

TEST(TarvelleConn, CutShortIsMalformed) {
    // Address kind 2, but the port range has only its first word: 40 of the 44 bytes.
    const Data wire = Bytes().u32s({1, 0, 2, 8, 1, 0}).u32s({2, 1, 0}).u32(80);
    TarvelleConn c(ValueMap{});
    EXPECT_EQ(c.deserialize(wire, 0), kMalformed);
}

TEST(TarvelleAppl, DecodesPathCounts) {
    // Each case gives the bytes, the expected return of deserialize and the paths left afterwards.
    // The third word is the path count. A count above 99 stops the read after 12 bytes, an empty
    // or undecodable path keeps its slot as an empty string while its bytes are consumed (12 + 4 +
    // 6 + 6 = 28), and a count naming more paths than are present gives kMalformed.
    struct Case {
        const char* what;
        Data wire;
        std::int32_t count;
        std::vector<std::string> paths;
    } cases[] = {
        {"no path", Bytes().u32s({1, 0, 0}), 12, {}},
        {"count above 99 reads no path", Bytes().u32s({1, 0, 100}).str("/a"), 12, {}},
        {"two paths", Bytes().u32s({1, 0, 2}).str("/bin/a").str("/bin/b"), 32, {"/bin/a", "/bin/b"}},
        {"empty and undecodable paths stay in place",
         Bytes().u32s({1, 0, 3}).str("").u32(2).raw({0xC3, 0x28}).str("/x"), 12 + 4 + 6 + 6, {"", "", "/x"}},
        {"count past the paths", Bytes().u32s({1, 0, 2}).str("/bin/a"), kMalformed, {}},
    };
    for (const auto& c : cases) {
        TarvelleAppl a;
        EXPECT_EQ(a.deserialize(c.wire, 0), c.count) << c.what;
        // Paths are compared only for cases that decode; the state after kMalformed is not
        // checked.
        if (c.count != kMalformed) {
            EXPECT_EQ(paths(a), c.paths) << c.what;
        }
    }
}

// serialize caps the list at 99 paths: of the 120 set, /p0 to /p98 are written, and reading
// consumes the whole buffer.
TEST(TarvelleAppl, WritesAtMost99Paths) {
    TarvelleAppl a;
    a.setEnabled(RuleFlag::kOn);
    List many;
    for (int i = 0; i < 120; ++i) many.emplace_back("/p" + std::to_string(i));
    a.setAppls(many);
    const Data wire = a.serialize();
    TarvelleAppl back;
    ASSERT_EQ(back.deserialize(wire, 0), static_cast<std::int32_t>(wire.size()));
    EXPECT_EQ(paths(back).size(), 99u);
    EXPECT_EQ(paths(back).back(), "/p98");
}

// appl() is the first path, or nullopt when the list is absent or empty. setAppl replaces the list
// with one element, and the enabled word is written as 0 because it was never set.
TEST(TarvelleAppl, FirstPathAndOneElementSetter) {
    TarvelleAppl a;
    EXPECT_EQ(a.appl(), std::nullopt);
    a.setAppls(List{});
    EXPECT_EQ(a.appl(), std::nullopt);
    a.setAppl("/bin/sh");
    EXPECT_EQ(a.appl(), "/bin/sh");
    EXPECT_EQ(paths(a), std::vector<std::string>{"/bin/sh"});
    EXPECT_EQ(a.serialize(), Bytes().u32s({0, 0, 1}).str("/bin/sh").data());
}

// The 2.5 form has two words and one string, with no count: {1,3} plus "/bin/a" is 8 + 4 + 6 = 18
// bytes. A zero length still gives one empty path, and a length of 9 with no bytes after it is
// malformed.
TEST(TarvelleAppl, SinglePathFormOfVersion2_5) {
    TarvelleAppl a;
    EXPECT_EQ(a.deserialize_2_5(Bytes().u32s({1, 3}).str("/bin/a"), 0), 18);
    EXPECT_EQ(a.matching(), 3u);
    EXPECT_EQ(paths(a), std::vector<std::string>{"/bin/a"});
    TarvelleAppl empty;
    EXPECT_EQ(empty.deserialize_2_5(Bytes().u32s({1, 0, 0}), 0), 12);
    EXPECT_EQ(paths(empty), std::vector<std::string>{""});
    EXPECT_EQ(empty.deserialize_2_5(Bytes().u32s({1, 0, 9}), 0), kMalformed);
}

// Only the enabled word and the numeric id are written (8 bytes), so "name" is dropped. The id
// text comes from the first id and does not follow later setUid or setGid calls.
TEST(TarvelleUserGroup, WriteOnlyEnabledAndIdAndKeepFirstIdText) {
    ValueMap fromLocalList{{"uid", std::uint32_t{501}}, {"name", std::string("ann")}, {"enabled", std::uint32_t{1}}};
    TarvelleUser u(fromLocalList);
    EXPECT_EQ(u.serialize(), Bytes().u32s({1, 501}).data());
    EXPECT_EQ(u.uidstr(), "501");
    u.setUid(502);
    EXPECT_EQ(u.uidstr(), "501");
    EXPECT_EQ(u.serialize(), Bytes().u32s({1, 502}).data());  // "uidstr" is never written

    TarvelleGroup g;
    EXPECT_EQ(g.deserialize(Bytes().u32s({1, 20}), 0), 8);
    EXPECT_EQ(g.gid(), 20u);
    EXPECT_EQ(g.gidstr(), "20");
    g.setGid(80);
    EXPECT_EQ(g.gidstr(), "20");
    EXPECT_EQ(g.deserialize(Bytes().u32(1), 0), kMalformed);
}

// The action record is the enabled word, the type code (kTypeAlert is 8) and the data string: 4 +
// 4 + 12 = 20 bytes.
TEST(TarvelleRuleAction, RoundTrip) {
    TarvelleRuleAction a;
    a.setEnabled(RuleFlag::kOn);
    a.setAction(TarvelleRuleAction::kTypeAlert);
    a.setData("Blocked!");
    const Data wire = Bytes().u32s({1, 8}).str("Blocked!");
    EXPECT_EQ(a.serialize(), wire);
    TarvelleRuleAction back;
    EXPECT_EQ(back.deserialize(wire, 0), 20);
    ASSERT_NE(back.data(), nullptr);
    EXPECT_EQ(*back.data(), "Blocked!");
    EXPECT_EQ(back.action(), 8u);
}

TEST(CodeTables, NamesShownForCodes) {
    struct Case {
        std::span<const CodeName> table;
        std::uint32_t code;
        const char* name;
    } cases[] = {
        {kRuleActionNames, 1, "None"},      {kRuleActionNames, 2, "Allow"},    {kRuleActionNames, 4, "Deny"},
        {kRuleActionNames, 8, "Ask"},       {kRuleCategoryNames, 16, "Reboot"}, {kRuleCategoryNames, 4, "System"},
        {kConnDirectionNames, 2, "Any"},    {kConnDirectionNames, 16, "Listener"},
        {kConnDirectionNames, 1, ""},       {kConnProtocolNames, 1, "TCP"},    {kConnProtocolNames, 4, "Any"},
        {kConnProtocolNames, 3, ""},        {kConnEndpointNames, 2, "Remote"}, {kConnEndpointNames, 8, ""},
    };
    // codeName gives an empty string for a code the table lacks (direction 1, protocol 3, endpoint
    // 8), while ruleListName falls back to "Unknown".
    for (const auto& c : cases) EXPECT_EQ(codeName(c.table, c.code), c.name) << c.code;
    EXPECT_EQ(ruleListName(2), "Connection");
    EXPECT_EQ(ruleListName(8), "Process");
    EXPECT_EQ(ruleListName(3), "Unknown");
}
