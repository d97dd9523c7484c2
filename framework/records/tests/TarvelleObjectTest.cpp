/*
 * Exercises TarvelleObject's codec. Strings and blobs are written as a 4-byte big-endian byte
 * count followed by the bytes, and reading them checks UTF-8 and bounds. The fixed-width
 * primitives write and read big-endian and refuse to read past the end. Copying from a value map
 * copies nested records but shares list elements. The local Item and Sample types describe their
 * fields in Field tables and use encodeFields and decodeFields; Sample covers every field kind,
 * round trips, and is refused at every cut.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/TarvelleObject.h"

using namespace tarvelle;

namespace {

// A nested part with a number and a text.
class Item : public TarvelleObject {
public:
    // No tag: as a nested part or list entry Item's form is just its u32 and its string, 8 bytes
    // when both are absent.
    static constexpr Field kFields[] = {{"n", FieldKind::U32}, {"s", FieldKind::String}};
    Item() = default;
    explicit Item(const ValueMap& v) : TarvelleObject(v) {}
    void encode(Data& out) const override { encodeFields(out, kFields); }
    void decode(Cursor& in) override { decodeFields(in, kFields); }
    // The copy goes through the value-map constructor, so it follows that constructor's copying
    // rules.
    CodableRef clone() const override { return std::make_shared<Item>(values()); }
};

// A top-level record using every field kind.
class Sample : public TarvelleObject {
public:
    static constexpr std::uint32_t kTag = 99;
    // encode writes kTag before the fields but decode does not read it; the tests deserialize from
    // offset 4, just past it.
    static constexpr Field kFields[] = {
        {"a16", FieldKind::U16},    {"b32", FieldKind::U32},  {"c64", FieldKind::U64},
        {"name", FieldKind::String}, {"blob", FieldKind::Blob}, {"part", FieldKind::Nested, &makeCodable<Item>},
        {"items", FieldKind::List, &makeCodable<Item>},
    };
    Sample() = default;
    explicit Sample(const ValueMap& v) : TarvelleObject(v) {}
    void encode(Data& out) const override {
        hton32(out, kTag);
        encodeFields(out, kFields);
    }
    void decode(Cursor& in) override { decodeFields(in, kFields); }
    CodableRef clone() const override { return std::make_shared<Sample>(values()); }
};

// Turns int literals into bytes; values above 255 keep only their low byte.
Data bytes(std::initializer_list<int> b) {
    Data d;
    for (int x : b) d.push_back(static_cast<std::uint8_t>(x));
    return d;
}

// Appends the string's raw bytes, so the expected forms can hold non-ASCII text.
Data cat(Data a, const std::string& s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

}  // namespace

TEST(TarvelleObjectString, WritesByteCountAndAllUtf8Bytes) {
    struct Case {
        const char* what;
        std::optional<std::string> text;
        Data expected;
    };
    // The count is of bytes, not characters: "/opt/Caf\xC3\xA9/x" is 8 + 2 + 2 = 12 bytes.
    const Case cases[] = {
        {"ascii", "abc", bytes({0, 0, 0, 3, 'a', 'b', 'c'})},
        {"absent", std::nullopt, bytes({0, 0, 0, 0})},
        {"two-byte character", "\xC3\xA9", bytes({0, 0, 0, 2, 0xC3, 0xA9})},
        {"path outside ascii", "/opt/Caf\xC3\xA9/x", cat(bytes({0, 0, 0, 12}), "/opt/Caf\xC3\xA9/x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TarvelleObject rec;
        if (c.text) rec.setObject(Value{*c.text}, "k");
        Data out;
        // The result is the number of bytes written, 4 + length; an absent value writes only a
        // zero count.
        EXPECT_EQ(rec.serializeString(out, "k"), static_cast<std::int32_t>(c.expected.size()));
        EXPECT_EQ(out, c.expected);
        Data viaPrimitive;
        // A null pointer writes the same form as an absent key.
        TarvelleObject::htonString(viaPrimitive, c.text ? &*c.text : nullptr);
        EXPECT_EQ(viaPrimitive, c.expected);
    }
}

TEST(TarvelleObjectString, ReadsIntoTheValueDictionary) {
    struct Case {
        const char* what;
        Data wire;
        std::optional<std::string> stored;  // after a previous value "old"
        std::int32_t result;
        bool malformed;
    };
    // A zero length leaves the key untouched. Invalid or cut UTF-8 still consumes its bytes (6 and
    // 5) but leaves no text. A length past the end consumes only the length word and keeps the old
    // value.
    const Case cases[] = {
        {"ascii", bytes({0, 0, 0, 3, 'a', 'b', 'c'}), "abc", 7, false},
        {"empty keeps the previous value", bytes({0, 0, 0, 0}), "old", 4, false},
        {"utf-8 text", bytes({0, 0, 0, 2, 0xC3, 0xA9}), "\xC3\xA9", 6, false},
        {"invalid utf-8 gives no text", bytes({0, 0, 0, 2, 0xC3, 0x28}), std::nullopt, 6, false},
        {"cut utf-8 gives no text", bytes({0, 0, 0, 1, 0xC3}), std::nullopt, 5, false},
        {"length past the end", bytes({0, 0, 0, 5, 'a', 'b'}), "old", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TarvelleObject rec;
        rec.setObject(Value{std::string("old")}, "k");
        EXPECT_EQ(rec.deserializeString(c.wire, 0, "k"), c.result);
        const std::string* got = rec.stringForKey("k");
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.stored);

        // Through a cursor only an overrun marks the input failed; invalid UTF-8 just yields no
        // text.
        Cursor in(c.wire, 0);
        TarvelleObject other;
        other.deserializeString(in, "k");
        EXPECT_EQ(in.failed(), c.malformed);
    }
}

TEST(TarvelleObjectString, NtohStringDeliversOrCountsTheRest) {
    struct Case {
        const char* what;
        Data wire;
        std::int32_t offs;
        bool withPlace;
        std::optional<std::string> text;
        std::int32_t result;
    };
    // The result counts bytes consumed, not the end offset: "fits" starts at offset 1 and gives 4
    // + 2 = 6. A length of 9 with 2 bytes left gives no text but consumes the rest, and a negative
    // offset or a null place reads nothing and answers 0.
    const Case cases[] = {
        {"fits", bytes({9, 0, 0, 0, 2, 'h', 'i'}), 1, true, "hi", 6},
        {"empty", bytes({0, 0, 0, 0}), 0, true, std::nullopt, 4},
        {"too long: rest consumed", bytes({0, 0, 0, 9, 'h', 'i'}), 0, true, std::nullopt, 6},
        {"invalid utf-8", bytes({0, 0, 0, 1, 0xFF}), 0, true, std::nullopt, 5},
        {"negative offset", bytes({0, 0, 0, 0}), -1, true, std::nullopt, 0},
        {"no place", bytes({0, 0, 0, 0}), 0, false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string> text = "stale";
        const std::int32_t r = TarvelleObject::ntohString(c.wire, c.offs, c.withPlace ? &text : nullptr);
        EXPECT_EQ(r, c.result);
        // Where nothing could be read, the text is not checked.
        if (c.withPlace && c.offs >= 0) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(TarvelleObjectBlob, ReadsStoredBytesOrNothing) {
    struct Case {
        const char* what;
        Data wire;
        std::optional<Data> stored;
        std::int32_t result;
        bool malformed;
    };
    // A zero length stores nothing. A length that overruns consumes the length word (4), fails the
    // cursor and stores nothing. Without a whole length word the result is kMalformed.
    const Case cases[] = {
        {"three bytes", bytes({0, 0, 0, 3, 1, 2, 3}), bytes({1, 2, 3}), 7, false},
        {"empty", bytes({0, 0, 0, 0}), std::nullopt, 4, false},
        {"length with nothing after it", bytes({0, 0, 0, 3}), std::nullopt, 4, true},
        {"length past the end", bytes({0, 0, 0, 3, 1}), std::nullopt, 4, true},
        {"no length word", bytes({0, 0}), std::nullopt, kMalformed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TarvelleObject rec;
        Cursor in(c.wire, 0);
        EXPECT_EQ(rec.deserializeBinary(in, "b"), c.result);
        EXPECT_EQ(in.failed(), c.malformed);
        const Data* got = rec.dataForKey("b");
        EXPECT_EQ(got ? std::optional<Data>(*got) : std::nullopt, c.stored);
    }
}

TEST(TarvelleObjectPrimitives, BigEndianWidthsAndBounds) {
    Data out;
    // Each writer returns the width it appended, and the values land one after another: 2 + 4 + 8
    // = 14 bytes.
    EXPECT_EQ(TarvelleObject::hton16(out, 0x0102), 2);
    EXPECT_EQ(TarvelleObject::hton32(out, 0x03040506), 4);
    EXPECT_EQ(TarvelleObject::hton64(out, 0x0102030405060708ULL), 8);
    EXPECT_EQ(out, bytes({1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 7, 8}));

    std::uint16_t a = 0;
    std::uint32_t b = 0;
    std::uint64_t c = 0;
    EXPECT_EQ(TarvelleObject::ntoh16(out, 0, &a), 2);
    EXPECT_EQ(TarvelleObject::ntoh32(out, 2, &b), 4);
    EXPECT_EQ(TarvelleObject::ntoh64(out, 6, &c), 8);
    EXPECT_EQ(a, 0x0102);
    EXPECT_EQ(b, 0x03040506u);
    EXPECT_EQ(c, 0x0102030405060708ULL);

    // A read that would pass the end reads nothing.
    b = 77;
    // 14 bytes are available: a 4-byte read at 11 or an 8-byte read at 7 would need byte 14, and a
    // negative offset is refused; each answers -1 and leaves its target unchanged.
    EXPECT_EQ(TarvelleObject::ntoh32(out, 11, &b), -1);
    EXPECT_EQ(TarvelleObject::ntoh64(out, 7, &c), -1);
    EXPECT_EQ(TarvelleObject::ntoh16(out, -2, &a), -1);
    EXPECT_EQ(b, 77u);
}

TEST(TarvelleObjectValues, SetObjectAndInitWithValues) {
    TarvelleObject rec;
    rec.setObject(Value{std::uint32_t{7}}, "n");
    // Setting none removes the key, so the map is empty again.
    rec.setObject(std::nullopt, "n");
    EXPECT_EQ(rec.objectForKey("n"), std::nullopt);
    EXPECT_TRUE(rec.values().empty());

    auto element = std::make_shared<Item>();
    element->setObject(Value{std::uint32_t{1}}, "n");
    auto part = std::make_shared<Item>();
    part->setObject(Value{std::string("p")}, "s");
    ValueMap source{{"items", Value{List{element}}}, {"part", Value{CodableRef(part)}},
                    {"num", Value{std::uint64_t{5}}}};

    TarvelleObject copy(source);
    ASSERT_NE(copy.listForKey("items"), nullptr);
    // The list is copied but its entries are shared: the same element record appears in both.
    EXPECT_EQ(std::get<CodableRef>(copy.listForKey("items")->at(0)), element);  // same element record
    auto copiedNested = copy.nestedForKey<Item>("part");
    ASSERT_NE(copiedNested, nullptr);
    EXPECT_NE(copiedNested, part);  // values are copied
    EXPECT_EQ(*copiedNested->stringForKey("s"), "p");
    // The nested part was copied, so changing the source afterwards does not reach the copy.
    part->setObject(Value{std::string("changed")}, "s");
    EXPECT_EQ(*copiedNested->stringForKey("s"), "p");
    EXPECT_EQ(copy.numberForKey("num"), 5u);
}

TEST(TarvelleObjectRecord, RoundTripsEveryFieldKind) {
    Sample rec;
    // a16 is stored as a u32 value; 0xBEEF fits in 16 bits, so it round trips unchanged.
    rec.setObject(Value{std::uint32_t{0xBEEF}}, "a16");
    rec.setObject(Value{std::uint32_t{0xDEADBEEF}}, "b32");
    rec.setObject(Value{std::uint64_t{0x0102030405060708ULL}}, "c64");
    rec.setObject(Value{std::string("name")}, "name");
    rec.setObject(Value{bytes({9, 8, 7})}, "blob");
    auto part = std::make_shared<Item>();
    part->setObject(Value{std::uint32_t{3}}, "n");
    rec.setObject(Value{CodableRef(part)}, "part");
    List items;
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto it = std::make_shared<Item>();
        it->setObject(Value{i}, "n");
        items.emplace_back(it);
    }
    rec.setObject(Value{items}, "items");

    const Data wire = rec.serialize();
    // u64 goes out high word first, each half big-endian.
    const Data u64(wire.begin() + 10, wire.begin() + 18);
    EXPECT_EQ(u64, bytes({1, 2, 3, 4, 5, 6, 7, 8}));

    Sample back;
    EXPECT_EQ(back.deserialize(wire, 4), static_cast<std::int32_t>(wire.size() - 4));
    EXPECT_EQ(back.serialize(), wire);
    EXPECT_EQ(back.numberForKey("c64"), 0x0102030405060708ULL);
    EXPECT_EQ(back.listForKey("items")->size(), 3u);
}

TEST(TarvelleObjectRecord, AbsentFieldsGoOutAsZeros) {
    Sample rec;
    // tag, u16, u32, u64, empty string, empty blob, empty part (u32 + empty string), list count 0
    Data expected = bytes({0, 0, 0, 99});
    expected.resize(4 + 2 + 4 + 8 + 4 + 4 + 8 + 4, 0);
    EXPECT_EQ(rec.serialize(), expected);
}

TEST(TarvelleObjectRecord, OverrunsMakeTheRecordMalformed) {
    Sample full;
    full.setObject(Value{std::string("abc")}, "name");
    full.setObject(Value{bytes({1, 2})}, "blob");
    // Each empty Item encodes as 8 bytes, so the two entries are the last 16 bytes of the wire.
    List items{std::make_shared<Item>(), std::make_shared<Item>()};
    full.setObject(Value{items}, "items");
    const Data wire = full.serialize();

    // Every cut of the record, at any byte, fails instead of reading on.
    for (std::size_t cut = 4; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Data shorter(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut));
        Sample rec;
        EXPECT_EQ(rec.deserialize(shorter, 4), kMalformed);
    }

    // A list count larger than the entries that follow.
    Data bigCount = wire;
    // The count word ends just before the two entries; a count of 200 with only 2 entries after it
    // must be refused, not read on.
    bigCount[bigCount.size() - 2 * 8 - 1] = 200;  // low byte of the item count
    Sample rec;
    EXPECT_EQ(rec.deserialize(bigCount, 4), kMalformed);

    // An offset outside the data.
    EXPECT_EQ(rec.deserialize(wire, static_cast<std::int32_t>(wire.size() + 1)), kMalformed);
    EXPECT_EQ(rec.deserialize(wire, -4), kMalformed);
}

TEST(TarvelleObjectUtf8, Validation) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    // By standard UTF-8 rules the invalid cases are overlong forms (C0 AF, E0 80 AF), a surrogate
    // (ED A0 80), a value above U+10FFFF (F4 90 80 80), a lone continuation byte, a cut sequence
    // and a byte never used in UTF-8; the empty text counts as valid.
    const Case cases[] = {
        {"", true},           {"plain", true},          {"\xC3\xA9", true},       {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true}, {"\xC0\xAF", false},  {"\xE0\x80\xAF", false},  {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false}, {"\x80", false},      {"\xE2\x82", false},      {"\xFF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}
