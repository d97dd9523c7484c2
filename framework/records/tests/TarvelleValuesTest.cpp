/*
 * Tests the small value types used in rules: numeric ranges (TarvelleNumb), addresses given as a
 * host name or an IPv4 range (TarvelleAddr), port ranges with optional service names
 * (TarvellePort), and an executable path (TarvelleExec). Each type is checked in text form through
 * setStringValue and stringValue, and in binary form through serialize and deserialize. Bytes
 * builds the expected big-endian words and length-prefixed strings. A failed parse returns false
 * and resets the value to 0-0 with no name, and a failed decode returns kMalformed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <optional>
#include <string>

#include "support/ByteFixture.h"
#include "records/TarvelleValues.h"

using namespace tarvelle;
using tarvelle::test::Bytes;

TEST(TarvelleNumb, PrintsAnySingleOrRange) {
    struct Case {
        std::uint32_t beg, end;
        const char* text;
    } cases[] = {{0, 0, "*"}, {5, 5, "5"}, {5, 0, "5"}, {5, 9, "5-9"}, {0, 9, "0-9"}, {4294967295u, 0, "4294967295"}};
    for (const auto& c : cases) EXPECT_EQ(TarvelleNumb(c.beg, c.end).stringValue(), c.text) << c.beg << "-" << c.end;
}

TEST(TarvelleNumb, RoundTripAndShortData) {
    TarvelleNumb n(7, 9);
    const Data wire = n.serialize();
    // Two big-endian words, 8 bytes.
    EXPECT_EQ(wire, Bytes().u32s({7, 9}).data());
    TarvelleNumb back;
    EXPECT_EQ(back.deserialize(wire, 0), 8);
    EXPECT_EQ(back.beg(), 7u);
    EXPECT_EQ(back.end(), 9u);
    // The second word has only 3 bytes, so decoding fails instead of reading past the end.
    EXPECT_EQ(back.deserialize(Bytes().u32(7).raw({0, 0, 9}), 0), kMalformed);
}

TEST(TarvelleAddr, ParsesTypedText) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t beg, end;
        std::optional<std::string> name;
        const char* printed;
    } cases[] = {
        {"10.0.0.1", true, 0x0A000001, 0, std::nullopt, "10.0.0.1"},
        {"10.0.0.1-10.0.0.9", true, 0x0A000001, 0x0A000009, std::nullopt, "10.0.0.1-10.0.0.9"},
        {" myhost \n", true, 0, 0, "myhost", "myhost"},
        {"*", true, 0, 0, std::nullopt, "*"},
        {"1..3.4", true, 0x01000304, 0, std::nullopt, "1.0.3.4"},
        {"255.255.255.255", true, 0xFFFFFFFF, 0, std::nullopt, "255.255.255.255"},
        {"1.2.3", false, 0, 0, std::nullopt, "*"},
        {"", false, 0, 0, std::nullopt, "*"},
        {"1.2.3.4.5.6.7", false, 0, 0, std::nullopt, "*"},
        // An octet above 255 is refused, never wrapped to another address.
        {"1.2.3.300", false, 0, 0, std::nullopt, "*"},
        {"256.0.0.1", false, 0, 0, std::nullopt, "*"},
        {"1.2.3.4-1.2.3.256", false, 0, 0, std::nullopt, "*"},
        {"1.2.3.999-1.2.3.4", false, 0, 0, std::nullopt, "*"},
        {"99999999999.0.0.1", false, 0, 0, std::nullopt, "*"},
    };
    for (const auto& c : cases) {
        TarvelleAddr a;
        // Starting from a set range and a set name makes the reset after a failed parse visible.
        ASSERT_TRUE(a.setStringValue("192.168.1.1"));
        a.setAddr("earlier");  // a failed parse must not leave the earlier value
        EXPECT_EQ(a.setStringValue(c.text), c.ok) << c.text;
        EXPECT_EQ(a.beg(), c.beg) << c.text;
        EXPECT_EQ(a.end(), c.end) << c.text;
        // Whitespace around a host name is trimmed, so " myhost \n" keeps just "myhost".
        EXPECT_EQ(a.addr(), c.name) << c.text;
        EXPECT_EQ(a.stringValue(), c.printed) << c.text;
    }
}

TEST(TarvelleAddr, BlankHostNameIsAnyAndGoesOutAsEmptyRange) {
    TarvelleAddr a;
    EXPECT_TRUE(a.setStringValue("  \t"));
    EXPECT_EQ(a.stringValue(), "*");
    EXPECT_FALSE(a.hasAddress());
    // Kind 2 followed by a 0 begin and a 0 end: three words.
    EXPECT_EQ(a.serialize(), Bytes().u32s({2, 0, 0}).data());
}

TEST(TarvelleAddr, HasAddress) {
    TarvelleAddr a;
    EXPECT_FALSE(a.hasAddress());
    // Any nonzero end counts as an address, even when beg is 0.
    a.setEnd(1);
    EXPECT_TRUE(a.hasAddress());
    TarvelleAddr b;
    b.setAddr("h");
    EXPECT_TRUE(b.hasAddress());
}

TEST(TarvelleAddr, BinaryForms) {
    TarvelleAddr named;
    named.setAddr("myhost");
    named.setBeg(5);  // a name wins over the range
    // Kind 1 followed by the length-prefixed name. The range set by setBeg is not written.
    EXPECT_EQ(named.serialize(), Bytes().u32(1).str("myhost").data());

    TarvelleAddr range;
    ASSERT_TRUE(range.setStringValue("10.0.0.1-10.0.0.9"));
    EXPECT_EQ(range.serialize(), Bytes().u32s({2, 0x0A000001, 0x0A000009}).data());
}

TEST(TarvelleAddr, DecodesEachKind) {
    struct Case {
        const char* what;
        Data wire;
        std::int32_t count;
        std::optional<std::string> name;
        std::uint32_t beg, end;
    } cases[] = {
        {"name", Bytes().u32(1).str("myhost"), 14, "myhost", 0, 0},
        {"empty name", Bytes().u32(1).u32(0), 8, std::nullopt, 0, 0},
        {"range", Bytes().u32s({2, 0x0A000001, 0x0A000009}), 12, std::nullopt, 0x0A000001, 0x0A000009},
        {"unknown kind reads only its word", Bytes().u32s({7, 1, 2}), 4, std::nullopt, 0, 0},
        {"name past the end", Bytes().u32(1).u32(10).raw({'a', 'b'}), kMalformed, std::nullopt, 0, 0},
        {"range past the end", Bytes().u32s({2, 1}), kMalformed, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        TarvelleAddr a;
        // The counts follow from the layout: a name is 4 + 4 + 6 = 14 bytes, an empty name 8, a
        // range 12, and an unknown kind only its 4-byte kind word.
        EXPECT_EQ(a.deserialize(c.wire, 0), c.count) << c.what;
        // Field values after a malformed decode are not checked.
        if (c.count == kMalformed) continue;
        EXPECT_EQ(a.addr(), c.name) << c.what;
        EXPECT_EQ(a.beg(), c.beg) << c.what;
        EXPECT_EQ(a.end(), c.end) << c.what;
    }
}

TEST(TarvellePort, ParsesTypedText) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t beg, end;
    } cases[] = {
        {"80", true, 80, 80},         {"20-21", true, 20, 21},     {"*", true, 0, 0},
        {"http", true, 0, 0},         {"", true, 0, 0},            {"1-2-3", false, 0, 0},
        {"65535", true, 65535, 65535}, {"65536", false, 0, 0},     {"70000-80", false, 0, 0},
        {"1-65536", false, 0, 0},     {"99999999999", false, 0, 0},
    };
    for (const auto& c : cases) {
        TarvellePort p(443, 443);
        // "http" and an empty string are accepted as any (0-0). Three parts or any port above
        // 65535 are refused and reset the value to 0-0.
        EXPECT_EQ(p.setStringValue(c.text), c.ok) << c.text;
        EXPECT_EQ(p.beg(), c.beg) << c.text;
        EXPECT_EQ(p.end(), c.end) << c.text;
    }
}

TEST(TarvellePort, ServiceNamesOnlyForOneKnownPort) {
    // What this system's services database says about TCP port 80.
    const servent* s = getservbyport(htons(80), "tcp");
    // Falls back to "80" when the services database has no entry, so the expectation holds on any
    // system.
    const std::string http = s ? s->s_name : "80";
    // A service name is used only when asked for, and only for a single port. Ranges and any print
    // unchanged.
    EXPECT_EQ(TarvellePort(80, 80).stringValue(true), http);
    EXPECT_EQ(TarvellePort(80, 80).stringValue(false), "80");
    EXPECT_EQ(TarvellePort(80, 80).stringValue(), "80");
    EXPECT_EQ(TarvellePort(20, 21).stringValue(true), "20-21");
    EXPECT_EQ(TarvellePort(0, 0).stringValue(true), "*");
}

TEST(TarvelleExec, StringForm) {
    TarvelleExec e;
    // An unset exec goes out as a zero length word.
    EXPECT_EQ(e.serialize(), Bytes().u32(0).data());
    e.setExec("/usr/bin/curl");
    const Data wire = e.serialize();
    EXPECT_EQ(wire, Bytes().str("/usr/bin/curl").data());

    TarvelleExec back;
    // A 4-byte length plus 13 characters is 17 bytes.
    EXPECT_EQ(back.deserialize(wire, 0), 17);
    EXPECT_EQ(back.exec(), "/usr/bin/curl");

    TarvelleExec none;
    EXPECT_EQ(none.deserialize(Bytes().u32(0), 0), 4);
    EXPECT_EQ(none.exec(), std::nullopt);
    // The length claims 5 bytes but only 2 follow.
    EXPECT_EQ(none.deserialize(Bytes().u32(5).raw({'/', 'b'}), 0), kMalformed);
}
