#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvelle {

using Data = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// First word of every top-level record; records nested in a record carry none.
namespace RecordTag {
inline constexpr std::uint32_t kSock = 1;
inline constexpr std::uint32_t kMesg = 4;
inline constexpr std::uint32_t kRule = 8;
inline constexpr std::uint32_t kDnsEntry = 16;
inline constexpr std::uint32_t kProc = 64;
inline constexpr std::uint32_t kLogr = 128;
inline constexpr std::uint32_t kIntf = 256;
inline constexpr std::uint32_t kSyst = 512;
inline constexpr std::uint32_t kStat = 1024;
inline constexpr std::uint32_t kPckt = 2048;
}  // namespace RecordTag

// What `deserialize` answers for data that does not hold the whole record.
// It can never equal an announced length.
inline constexpr std::int32_t kMalformed = -1;

// Bounded read position over one data object. A read that would pass the end
// reads nothing, marks the cursor failed and leaves the position where it was.
class Cursor {
public:
    Cursor(ByteView data, std::int32_t offs);

    ByteView data() const { return mData; }
    std::int32_t pos() const { return mPos; }
    std::size_t remaining() const { return mFailed ? 0 : mData.size() - static_cast<std::size_t>(mPos); }
    bool failed() const { return mFailed; }
    void fail() { mFailed = true; }

    bool fits(std::uint64_t n) const { return !mFailed && n <= remaining(); }
    bool readU16(std::uint16_t& v);
    bool readU32(std::uint32_t& v);
    bool readU64(std::uint64_t& v);
    // n bytes from the position, or an empty view (and failure) when they don't fit.
    ByteView take(std::uint64_t n);

private:
    ByteView mData;
    std::int32_t mPos = 0;
    bool mFailed = false;
};

// The two-operation protocol every record and value object answers.
class TarvelleCodable {
public:
    virtual ~TarvelleCodable() = default;

    // Appends the complete binary form (with the tag for a top-level record).
    virtual void encode(Data& out) const = 0;
    // Reads the fields that follow the tag at the cursor's position.
    virtual void decode(Cursor& in) = 0;
    // An independent copy with equal fields.
    virtual std::shared_ptr<TarvelleCodable> clone() const = 0;
    // About the bytes encode appends, so serialize allocates once.
    virtual std::size_t sizeHint() const { return 64; }

    Data serialize() const;
    // Bytes consumed from offs, or kMalformed.
    std::int32_t deserialize(ByteView data, std::int32_t offs);
};

using CodableRef = std::shared_ptr<TarvelleCodable>;
// A list holds records (or value objects) or texts, as the owning record says.
using ListItem = std::variant<CodableRef, std::string>;
using List = std::vector<ListItem>;
using Value = std::variant<std::uint32_t, std::uint64_t, std::string, Data, List, CodableRef>;
using ValueMap = std::map<std::string, Value, std::less<>>;

// True for well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Field kinds of the positional tables that drive most records' codecs.
enum class FieldKind { U16, U32, U64, String, Blob, Nested, List };

struct Field {
    const char* key;
    FieldKind kind;
    CodableRef (*make)() = nullptr;  // Nested and List: a fresh element
};

// How a declared field is held: 16- and 32-bit words alike as a word.
enum class SlotKind : std::uint8_t { Word, Long, Text, Blob, Nested, List };
inline constexpr std::size_t kSlotKinds = 6;
inline constexpr std::size_t kMaxSlots = 64;  // one presence bit each

constexpr SlotKind slotKindOf(FieldKind kind) {
    switch (kind) {
        case FieldKind::U16:
        case FieldKind::U32: return SlotKind::Word;
        case FieldKind::U64: return SlotKind::Long;
        case FieldKind::String: return SlotKind::Text;
        case FieldKind::Blob: return SlotKind::Blob;
        case FieldKind::Nested: return SlotKind::Nested;
        case FieldKind::List: break;
    }
    return SlotKind::List;
}

// The keys a record class declares: slot i holds fields[i], in the array of
// its kind at index[i]. Built at compile time from the class's field table.
struct SlotTable {
    std::span<const Field> fields;
    std::array<std::uint8_t, kMaxSlots> index{};
    std::array<std::uint8_t, kSlotKinds> counts{};

    constexpr SlotTable() = default;
    constexpr explicit SlotTable(std::span<const Field> declared) : fields(declared) {
        if (declared.size() > kMaxSlots) throw "a record declares at most 64 keys";
        for (std::size_t i = 0; i < declared.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j)
                if (std::string_view(declared[j].key) == declared[i].key) throw "a key is declared twice";
            index[i] = counts[static_cast<std::size_t>(slotKindOf(declared[i].kind))]++;
        }
    }

    // The slot of key, or -1 for a key the class does not declare.
    constexpr int find(std::string_view key) const {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (key == fields[i].key) return static_cast<int>(i);
        return -1;
    }
    // The slot of table's first field when the table is a part of the
    // declaration itself, else -1 (its keys are then found one by one).
    int offsetOf(std::span<const Field> table) const;
    SlotKind kindOf(int slot) const { return slotKindOf(fields[static_cast<std::size_t>(slot)].kind); }
};

// Where a record keeps the values of its declared slots, one array per kind.
struct SlotArrays {
    const SlotTable* table = nullptr;
    std::uint32_t* words = nullptr;
    std::uint64_t* longs = nullptr;
    std::string* texts = nullptr;
    Data* blobs = nullptr;
    CodableRef* nested = nullptr;
    List* lists = nullptr;
};

// Base of every record. Declared keys live in typed slots of the class (see
// SlotRecord); any other key, or a value of another kind than its slot's,
// goes to a small map made on first use. The key interface below reaches
// both and is the slow path; the classes' own getters read the slots.
class TarvelleObject : public TarvelleCodable {
public:
    TarvelleObject();
    // initWithValues: every value copied; a list keeps the same element records.
    explicit TarvelleObject(const ValueMap& values);
    // A copy shares nested records and list elements; clone() copies nested records too.
    TarvelleObject(const TarvelleObject& other);
    TarvelleObject& operator=(const TarvelleObject& other);
    ~TarvelleObject() override;

    // A bare record has no positional form of its own.
    void encode(Data&) const override {}
    void decode(Cursor&) override {}
    CodableRef clone() const override { return std::make_shared<TarvelleObject>(values()); }

    // Every key and its value, made afresh on each call: nested records and list
    // elements are shared with the record. Change the record with setObject.
    ValueMap values() const;
    // Replaces every key by those of values (nested records shared, not copied).
    virtual void setValues(const ValueMap& values);
    // The value under key, a copy; none when the key is absent.
    std::optional<Value> objectForKey(std::string_view key) const;
    bool hasObjectForKey(std::string_view key) const;
    // setObject:forKey: -- no value removes the key.
    void setObject(std::optional<Value> value, std::string_view key);

    // Typed views of one field; absent or of another kind gives the empty answer.
    std::optional<std::uint64_t> numberForKey(std::string_view key) const;
    std::uint32_t u32ForKey(std::string_view key) const;  // 0 when absent
    const std::string* stringForKey(std::string_view key) const;
    const Data* dataForKey(std::string_view key) const;
    const List* listForKey(std::string_view key) const;
    CodableRef nestedForKey(std::string_view key) const;
    template <class T>
    std::shared_ptr<T> nestedForKey(std::string_view key) const {
        return std::dynamic_pointer_cast<T>(nestedForKey(key));
    }

    // Class-level big-endian primitives. Results are the bytes written or
    // consumed; a fixed-width read past the end reads nothing and gives -1.
    static std::int32_t hton16(Data& out, std::uint16_t v);
    static std::int32_t hton32(Data& out, std::uint32_t v);
    static std::int32_t hton64(Data& out, std::uint64_t v);
    static std::int32_t htonString(Data& out, const std::string* text);
    static std::int32_t ntoh16(ByteView data, std::int32_t offs, std::uint16_t* value);
    static std::int32_t ntoh32(ByteView data, std::int32_t offs, std::uint32_t* value);
    static std::int32_t ntoh64(ByteView data, std::int32_t offs, std::uint64_t* value);
    // A string that does not fit delivers no text and consumes the rest of the data.
    static std::int32_t ntohString(ByteView data, std::int32_t offs, std::optional<std::string>* value);
    static std::int32_t ntohString(Cursor& in, std::optional<std::string>* value);

    // Typed field helpers: write or read one field under key.
    std::int32_t serializeUint16(Data& out, std::string_view key) const;
    std::int32_t serializeUint32(Data& out, std::string_view key) const;
    std::int32_t serializeUint64(Data& out, std::string_view key) const;
    std::int32_t serializeString(Data& out, std::string_view key) const;
    std::int32_t serializeBinary(Data& out, std::string_view key) const;
    std::int32_t deserializeUint16(ByteView data, std::int32_t offs, std::string_view key);
    std::int32_t deserializeUint32(ByteView data, std::int32_t offs, std::string_view key);
    std::int32_t deserializeUint64(ByteView data, std::int32_t offs, std::string_view key);
    std::int32_t deserializeString(ByteView data, std::int32_t offs, std::string_view key);
    std::int32_t deserializeBinary(ByteView data, std::int32_t offs, std::string_view key);
    // The same over a record decoder's cursor: a field that does not fit fails the cursor.
    std::int32_t deserializeUint16(Cursor& in, std::string_view key);
    std::int32_t deserializeUint32(Cursor& in, std::string_view key);
    std::int32_t deserializeUint64(Cursor& in, std::string_view key);
    std::int32_t deserializeString(Cursor& in, std::string_view key);
    std::int32_t deserializeBinary(Cursor& in, std::string_view key);

    // A list's form: u32 count, then each element's (records) or a string (texts).
    static void encodeListValue(Data& out, const List* list);
    // The list read at the cursor, or none when it does not fit.
    static std::optional<List> decodeListValue(Cursor& in, CodableRef (*make)());

protected:
    // The slots of the class; a bare record has none.
    virtual SlotArrays slotArrays() const;

    // Table-driven codec: fields in table order, big-endian, no names.
    void encodeFields(Data& out, std::span<const Field> fields) const;
    void decodeFields(Cursor& in, std::span<const Field> fields);
    // One declared field by its slot, as the table codec does it.
    void encodeSlotField(Data& out, int slot) const;
    void decodeSlotField(Cursor& in, int slot);
    void encodeList(Data& out, std::string_view key) const;
    void decodeList(Cursor& in, std::string_view key, CodableRef (*make)());
    void encodeNested(Data& out, std::string_view key, CodableRef (*make)()) const;
    void decodeNested(Cursor& in, std::string_view key, CodableRef (*make)());

    bool hasSlot(int slot) const { return (mPresent >> slot) & 1u; }
    void markSlot(int slot, const SlotArrays& a) {
        mPresent |= std::uint64_t{1} << slot;
        if (mExtra) dropExtra(a, slot);
    }
    // Empties a slot and forgets its value.
    void clearSlot(const SlotArrays& a, int slot);
    // A number of the other width stored under a declared word or long key.
    std::optional<std::uint64_t> extraNumber(const SlotArrays& a, int slot) const;
    // Gives every nested part (in slots and in the map) a copy of its own.
    void cloneNested();

private:
    void dropExtra(const SlotArrays& a, int slot);
    void putSlot(const SlotArrays& a, int slot, Value&& value);
    Value slotValue(const SlotArrays& a, int slot) const;
    const Value* extraValue(std::string_view key) const;
    void encodeSlot(Data& out, const SlotArrays& a, int slot, const Field& f) const;
    void decodeSlot(Cursor& in, const SlotArrays& a, int slot, const Field& f);
    void encodeKeyed(Data& out, const Field& f) const;
    void decodeKeyed(Cursor& in, const Field& f);

    std::uint64_t mPresent = 0;
    std::unique_ptr<ValueMap> mExtra;
};

// A record whose declared keys are those of Fields, each in a typed slot.
template <const auto& Fields>
class SlotRecord : public TarvelleObject {
public:
    static constexpr SlotTable kSlots{std::span<const Field>(Fields)};

    SlotRecord() = default;
    // initWithValues: every value copied; a list keeps the same element records.
    explicit SlotRecord(const ValueMap& values) {
        if (values.empty()) return;
        TarvelleObject::setValues(values);
        cloneNested();
    }

protected:
    // The slot of a declared key; an undeclared key does not compile.
    static consteval int slotOf(std::string_view key) {
        const int slot = kSlots.find(key);
        if (slot < 0) throw "the key is not declared by this record";
        return slot;
    }

    SlotArrays slotArrays() const override {
        auto& s = const_cast<Store&>(mStore);
        return {&kSlots, s.words.data(), s.longs.data(), s.texts.data(), s.blobs.data(), s.nested.data(), s.lists.data()};
    }

    // Typed access by slot. A number of the other width set through the key
    // interface is still answered, as by numberForKey.
    std::optional<std::uint32_t> slotWord(int s) const {
        if (hasSlot(s)) return mStore.words[kSlots.index[static_cast<std::size_t>(s)]];
        return extraWord(s);
    }
    std::uint32_t slotWordOr0(int s) const { return slotWord(s).value_or(0); }
    void setSlotWord(int s, std::optional<std::uint32_t> v) { setIn(mStore.words, s, v); }
    std::optional<std::uint64_t> slotLong(int s) const {
        if (hasSlot(s)) return mStore.longs[kSlots.index[static_cast<std::size_t>(s)]];
        return extraNumber(slotArrays(), s);
    }
    const std::string* slotText(int s) const { return findIn(mStore.texts, s); }
    std::optional<std::string> slotTextCopy(int s) const {
        const std::string* t = slotText(s);
        return t ? std::optional<std::string>(*t) : std::nullopt;
    }
    void setSlotText(int s, std::optional<std::string> v) { setIn(mStore.texts, s, std::move(v)); }
    const Data* slotBlob(int s) const { return findIn(mStore.blobs, s); }
    void setSlotBlob(int s, std::optional<Data> v) { setIn(mStore.blobs, s, std::move(v)); }
    CodableRef slotNested(int s) const {
        const CodableRef* r = findIn(mStore.nested, s);
        return r ? *r : nullptr;
    }
    void setSlotNested(int s, std::optional<CodableRef> v) { setIn(mStore.nested, s, std::move(v)); }
    const List* slotList(int s) const { return findIn(mStore.lists, s); }
    void setSlotList(int s, std::optional<List> v) { setIn(mStore.lists, s, std::move(v)); }

    // An exact copy of Derived with nested records of its own.
    template <class Derived>
    CodableRef cloneAs() const {
        auto copy = std::make_shared<Derived>(static_cast<const Derived&>(*this));
        copy->cloneNested();
        return copy;
    }

private:
    // The value of slot s in its kind's array, if the record has it.
    template <class T, std::size_t N>
    const T* findIn(const std::array<T, N>& values, int s) const {
        return hasSlot(s) ? &values[kSlots.index[static_cast<std::size_t>(s)]] : nullptr;
    }
    // Sets slot s in its kind's array; none clears it.
    template <class T, std::size_t N>
    void setIn(std::array<T, N>& values, int s, std::optional<T> v) {
        if (!v) return clearSlot(slotArrays(), s);
        values[kSlots.index[static_cast<std::size_t>(s)]] = std::move(*v);
        markSlot(s, slotArrays());
    }

    std::optional<std::uint32_t> extraWord(int s) const {
        const auto n = extraNumber(slotArrays(), s);
        return n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
    }

    static constexpr std::size_t count(SlotKind k) { return kSlots.counts[static_cast<std::size_t>(k)]; }
    struct Store {
        // A kind the class does not use takes no room.
        [[no_unique_address]] std::array<std::uint32_t, count(SlotKind::Word)> words{};
        [[no_unique_address]] std::array<std::uint64_t, count(SlotKind::Long)> longs{};
        [[no_unique_address]] std::array<std::string, count(SlotKind::Text)> texts;
        [[no_unique_address]] std::array<Data, count(SlotKind::Blob)> blobs;
        [[no_unique_address]] std::array<CodableRef, count(SlotKind::Nested)> nested;
        [[no_unique_address]] std::array<List, count(SlotKind::List)> lists;
    };
    Store mStore;
};

// A top-level record whose whole form is its tag (Derived::kTag) followed by
// the first Wire fields of Fields in table order; any after them are kept in
// memory only.
template <class Derived, const auto& Fields, std::size_t Wire = std::size(Fields)>
class TableRecord : public SlotRecord<Fields> {
public:
    using SlotRecord<Fields>::SlotRecord;
    static constexpr std::span<const Field> kWireFields = std::span<const Field>(Fields).first(Wire);

    void encode(Data& out) const override {
        TarvelleObject::hton32(out, Derived::kTag);
        this->encodeFields(out, kWireFields);
    }
    void decode(Cursor& in) override { this->decodeFields(in, kWireFields); }
    CodableRef clone() const override { return this->template cloneAs<Derived>(); }
};

template <class T>
CodableRef makeCodable() {
    return std::make_shared<T>();
}

}  // namespace tarvelle
