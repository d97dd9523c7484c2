// Every record class keeps its declared keys in typed slots and the rest in a
// small map: the typed form and the key interface must give the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/ByteFixture.h"
#include "client/DNSCache.h"
#include "records/TarvelleIntf.h"
#include "records/TarvelleLogr.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"
#include "records/TarvelleStat.h"
#include "records/TarvelleSyst.h"

using namespace tarvelle;
using tarvelle::test::Bytes;

namespace {

// Every field of each form set, no field at its empty value.
const Bytes kConn = Bytes().u32s({1, 2, 3, 4, 5, 6}).u32(1).str("updates.example.org").u32s({53, 54});
// Second form of the same connection class, built from a range instead of a host name; both forms
// must decode into TarvelleConn and write back unchanged.
const Bytes kConnRange = Bytes().u32s({1, 0, 2, 2, 1, 0}).u32s({2, 0x0A000001, 0x0A0000FF}).u32s({443, 443});
const Bytes kAppl = Bytes().u32s({1, 2, 2}).str("/usr/bin/firefox").str("/usr/lib/firefox/firefox");
const Bytes kUser = Bytes().u32s({1, 1000});
const Bytes kGroup = Bytes().u32s({1, 27});
const Bytes kAction = Bytes().u32s({1, 8}).str("Firefox went out");

// The rule embeds the fixtures above through append, and each appended group is preceded by a word
// equal to the number of records that follow it: two connections, then one user, one group, one
// application and one action.
const Bytes kRule = Bytes()
                        .u32(8)
                        .u32s({1000, 4242, 1, 1, 2, 1, 2, 1, 1, 3, 1, 1, 60, 0x20000000, 1, 77, 1, 2, 11, 12})
                        .u32(2).append(kConnRange).append(kConn)
                        .str("eth0")
                        .u32s({1, 300, 300})
                        .u32(1).append(kUser)
                        .u32(1).append(kGroup)
                        .u32(1).append(kAppl)
                        .u32s({5, 1700000000, 250000, 1800000000, 500})
                        .u32s({99, 98, 97})
                        .u32(1).append(kAction);

// The message ends with a length word of 3 and three raw bytes, so that field is written as bytes
// and not as text.
const Bytes kMesg = Bytes().u32(4).u32s({17, 1, 2, 3, 10, 11, 12, 13, 14}).u32(3).raw({0xDE, 0xAD, 0x00});
// Socket bytes put two-byte raw runs between whole words, so each of those fields must be read and
// written at its own width.
const Bytes kSock = Bytes()
                        .u32(1)
                        .u32s({17, 6, 0xC0A80102})
                        .raw({0x1F, 0x90})
                        .u32(0x5DB8D822)
                        .raw({0x01, 0xBB})
                        .str("lo").str("example.org").str("eth0")
                        .u32s({2, 1234, 1000})
                        .str("/bin/sh");
const Bytes kProc = Bytes().u32(64).u32s({1234, 1000}).str("/usr/bin/curl");
const Bytes kLogr = Bytes().u32(128).u32s({5, 6}).str("line one\nline two\n");
const Bytes kIntf = Bytes().u32(256).str("eth0").u32s({2, 6}).str("eth0 (network)");
const Bytes kSyst = Bytes().u32(512).u32s({3, 4}).u32(4).raw({'<', 'x', '/', '>'});
// After the leading words come five 64-bit values; a test below checks that serialize keeps
// exactly this size.
const Bytes kStat = Bytes().u32(1024).u32(9).u64(1700000000).u64(1ull << 40).u64(7).u64(123456789012ull).u64(8);
const Bytes kPckt = Bytes()
                        .u32(2048)
                        .u32s({9, 0x7F000001})
                        .raw({0x00, 0x50})
                        .u32(0x0A000002)
                        .raw({0xC3, 0x50})
                        .u32(2)
                        .u64(1700000000123456ull)
                        .u32(2).raw({0x45, 0x00});
const Bytes kDns = Bytes().u32(16).str("example.org").raw({0}).u32(2).u32s({0x5DB8D822, 0x5DB8D823});

// One round-trip case: the wire bytes, where the class's own fields start, factories for an empty
// record and for one built from a value map, and the writer used to produce bytes.
struct Case {
    const char* what;
    const Bytes& wire;
    std::int32_t offs;  // the tag is read by whoever picks the class
    std::function<std::shared_ptr<TarvelleCodable>()> make;
    // The class made from a key-value copy (initWithValues); none without a key interface.
    std::function<std::shared_ptr<TarvelleObject>(const ValueMap&)> fromValues;
    // The bytes the class writes (the socket record only in its kernel-side form).
    std::function<Data(const TarvelleCodable&)> write = [](const TarvelleCodable& r) { return r.serialize(); };
};

// Builds the initWithValues factory for T; a null function in a case marks a class without a key
// interface.
template <class T>
std::function<std::shared_ptr<TarvelleObject>(const ValueMap&)> fromValues() {
    return [](const ValueMap& v) { return std::make_shared<T>(v); };
}

const std::vector<Case>& cases() {
    // Built once on first call. The DNS entry's null fromValues makes the loop stop after the
    // typed checks, and only the socket case replaces the default serialize writer.
    static const std::vector<Case> all = {
        {"message", kMesg, 4, [] { return std::make_shared<TarvelleMesg>(ValueMap{}); }, fromValues<TarvelleMesg>()},
        {"rule", kRule, 4, [] { return std::make_shared<TarvelleRule>(); }, fromValues<TarvelleRule>()},
        {"connection (host name)", kConn, 0, [] { return std::make_shared<TarvelleConn>(); },
         fromValues<TarvelleConn>()},
        {"connection (range)", kConnRange, 0, [] { return std::make_shared<TarvelleConn>(); },
         fromValues<TarvelleConn>()},
        {"application", kAppl, 0, [] { return std::make_shared<TarvelleAppl>(); }, fromValues<TarvelleAppl>()},
        {"user", kUser, 0, [] { return std::make_shared<TarvelleUser>(); }, fromValues<TarvelleUser>()},
        {"group", kGroup, 0, [] { return std::make_shared<TarvelleGroup>(); }, fromValues<TarvelleGroup>()},
        {"extra action", kAction, 0, [] { return std::make_shared<TarvelleRuleAction>(); },
         fromValues<TarvelleRuleAction>()},
        {"socket", kSock, 4, [] { return std::make_shared<TarvelleSock>(); }, fromValues<TarvelleSock>(),
         [](const TarvelleCodable& r) { return dynamic_cast<const TarvelleSock&>(r).wireForm(); }},
        {"process", kProc, 4, [] { return std::make_shared<TarvelleProc>(); }, fromValues<TarvelleProc>()},
        {"log", kLogr, 4, [] { return std::make_shared<TarvelleLogr>(); }, fromValues<TarvelleLogr>()},
        {"interface", kIntf, 4, [] { return std::make_shared<TarvelleIntf>(); }, fromValues<TarvelleIntf>()},
        {"system", kSyst, 4, [] { return std::make_shared<TarvelleSyst>(); }, fromValues<TarvelleSyst>()},
        {"statistics", kStat, 4, [] { return std::make_shared<TarvelleStat>(); }, fromValues<TarvelleStat>()},
        {"packet", kPckt, 4, [] { return std::make_shared<TarvellePckt>(); }, fromValues<TarvellePckt>()},
        {"DNS entry", kDns, 4, [] { return std::make_shared<DNSCacheEntry>(); }, nullptr},
    };
    return all;
}

}  // namespace

TEST(TypedRecords, TypedFormAndKeyInterfaceGiveTheSameBytes) {
    const Value undeclared{std::string("kept in memory")};
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Data& wire = c.wire.data();
        // form is the part after offs; for cases with offs 0 it is the whole wire.
        const Data form(wire.begin() + c.offs, wire.end());

        // Typed: decoded into the slots and written from them.
        auto typed = c.make();
        // deserialize must report exactly the bytes after offs as consumed, so an over-read or
        // under-read fails here and not at a later comparison.
        ASSERT_EQ(typed->deserialize(wire, c.offs), static_cast<std::int32_t>(wire.size()) - c.offs);
        // Records read from offset 4 write their leading word back themselves, so their output is
        // compared with the whole wire.
        EXPECT_EQ(c.write(*typed), c.offs ? wire : form);
        // The clone goes through the same writer, so the socket's clone is also checked in its
        // kernel-side form.
        EXPECT_EQ(c.write(*typed->clone()), c.offs ? wire : form);
        if (!c.fromValues) continue;

        // Through the key interface: every key of the decoded record plus
        // one the class does not declare.
        auto& rec = dynamic_cast<TarvelleObject&>(*typed);
        // values() exposes the decoded fields as keys, so a record with every field set cannot
        // give an empty map.
        ValueMap values = rec.values();
        ASSERT_FALSE(values.empty());
        // The extra key lets the checks below see whether an undeclared key survives each copy
        // path while staying off the wire.
        values.emplace("undeclared", undeclared);

        // Built from the map alone, so equal bytes show that every declared field goes to a key
        // and back.
        auto copied = c.fromValues(values);  // initWithValues
        EXPECT_EQ(c.write(*copied), c.offs ? wire : form);
        EXPECT_EQ(copied->objectForKey("undeclared"), undeclared);
        auto cloned = std::dynamic_pointer_cast<TarvelleObject>(copied->clone());
        EXPECT_EQ(c.write(*cloned), c.offs ? wire : form);
        EXPECT_EQ(cloned->values().size(), values.size()) << "a clone keeps every key";

        // Third path: an empty record filled one key at a time through setObject must reach the
        // same bytes and the same key count.
        auto byKey = std::dynamic_pointer_cast<TarvelleObject>(c.make());
        for (const auto& [key, value] : values) byKey->setObject(value, key);
        EXPECT_EQ(c.write(*byKey), c.offs ? wire : form);
        EXPECT_EQ(byKey->values().size(), values.size());
        EXPECT_EQ(byKey->objectForKey("undeclared"), undeclared);

        // An undeclared key never reaches the wire, and setValues replaces it all.
        byKey->setObject(std::nullopt, "undeclared");
        EXPECT_EQ(byKey->objectForKey("undeclared"), std::nullopt);
        // An empty map clears the declared keys as well as the extra one, leaving values() empty.
        byKey->setValues(ValueMap{});
        EXPECT_TRUE(byKey->values().empty());
    }
}

// A value set by key is what the class's getter answers, and the other way round.
TEST(TypedRecords, KeyInterfaceAndTypedGettersSeeTheSameValues) {
    // Each block sets a value through one interface and reads it through the other on the same
    // record.
    TarvelleRule rule;
    rule.setObject(Value{std::uint32_t{7}}, "onoff");
    EXPECT_EQ(rule.onOff(), 7u);
    // The typed setter stores the action as a 32-bit number, which is what both objectForKey and
    // numberForKey report.
    rule.setAction(RuleAction::kDeny);
    EXPECT_EQ(rule.objectForKey("action"), Value{std::uint32_t{RuleAction::kDeny}});
    EXPECT_EQ(rule.numberForKey("action"), RuleAction::kDeny);
    rule.setObject(Value{std::string("eth1")}, "interface");
    ASSERT_NE(rule.interface(), nullptr);
    EXPECT_EQ(*rule.interface(), "eth1");
    // A list with one connection record reads back by key with its single item; setting nullopt
    // under the key then makes the typed getter return null.
    rule.setConnection(List{ListItem{CodableRef(std::make_shared<TarvelleConn>())}});
    ASSERT_NE(rule.listForKey("connection"), nullptr);
    EXPECT_EQ(rule.listForKey("connection")->size(), 1u);
    rule.setObject(std::nullopt, "connection");
    EXPECT_EQ(rule.connection(), nullptr);

    // A number of the other width under a declared key is answered as before
    // (as the number) and written truncated, never lost.
    rule.setObject(Value{std::uint64_t{0x100000005ull}}, "term");
    EXPECT_EQ(rule.term(), 5u);
    EXPECT_EQ(rule.objectForKey("term"), Value{std::uint64_t{0x100000005ull}});
    rule.setTerm(6);
    EXPECT_EQ(rule.objectForKey("term"), Value{std::uint32_t{6}});
    // A value of an unrelated kind reads as absent through the typed getter.
    rule.setObject(Value{std::string("text")}, "log");
    EXPECT_EQ(rule.logging(), std::nullopt);
    // The string stays under the key and is readable by stringForKey, even though logging()
    // ignores it.
    EXPECT_NE(rule.stringForKey("log"), nullptr);

    TarvelleMesg m(ValueMap{});
    m.setObject(Value{Data{1, 2, 3}}, "data");
    ASSERT_NE(m.data(), nullptr);
    EXPECT_EQ(*m.data(), (Data{1, 2, 3}));
    // setArg3 stores a 32-bit word, read back through u32ForKey.
    m.setArg3(9);
    EXPECT_EQ(m.u32ForKey("arg3"), 9u);

    TarvelleStat st;
    // 2 to the 40th needs the 64-bit slot, and a 32-bit 12 is accepted under a 64-bit key; the
    // serialized size still matches the fixture, so neither value changes the layout.
    st.setObject(Value{std::uint64_t{1} << 40}, "bytes_send");
    EXPECT_EQ(st.bytesSend(), std::uint64_t{1} << 40);
    st.setObject(Value{std::uint32_t{12}}, "pckts_send");  // a word under a 64-bit key
    EXPECT_EQ(st.pcktsSend(), 12u);
    EXPECT_EQ(st.serialize().size(), kStat.size());

    TarvelleSock s;
    // proc_path set by key is what getApplication reports, and setReverseDns lands under the rdns
    // key.
    s.setObject(Value{std::string("/usr/bin/ssh")}, "proc_path");
    EXPECT_EQ(s.getApplication(), "/usr/bin/ssh");
    s.setReverseDns("host.example.org");
    EXPECT_EQ(s.stringForKey("rdns") ? *s.stringForKey("rdns") : "", "host.example.org");

    TarvelleProc p;
    p.setPPid(1);
    EXPECT_EQ(p.numberForKey("ppid"), 1u);
    // Three zero words follow the leading word: the two numeric fields and the zero length of the
    // empty path.
    EXPECT_EQ(p.serialize(), Bytes().u32(64).u32s({0, 0, 0}).data()) << "ppid stays in memory";

    auto conn = std::make_shared<TarvelleConn>();
    auto addr = std::make_shared<TarvelleAddr>();
    // A nested record set by key comes back from the typed getter as the same shared object.
    conn->setObject(Value{CodableRef(addr)}, "addr");
    EXPECT_EQ(conn->addr(), addr);
}
