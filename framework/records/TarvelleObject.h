#pragma once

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

// First word of every top-level record; parts nested in a record carry none.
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
    virtual void encode(Data& out) = 0;
    // Reads the fields that follow the tag at the cursor's position.
    virtual void decode(Cursor& in) = 0;
    // An independent copy with equal fields.
    virtual std::shared_ptr<TarvelleCodable> clone() const = 0;

    Data serialize();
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

// Base of every dictionary-backed record.
class TarvelleObject : public TarvelleCodable {
public:
    TarvelleObject();
    // initWithValues: every value copied; a list keeps the same element records.
    explicit TarvelleObject(const ValueMap& values);

    // A bare record has no positional form of its own.
    void encode(Data&) override {}
    void decode(Cursor&) override {}
    CodableRef clone() const override { return std::make_shared<TarvelleObject>(mValues); }

    ValueMap& values() { return mValues; }
    const ValueMap& values() const { return mValues; }
    virtual void setValues(const ValueMap& values);
    const Value* objectForKey(std::string_view key) const;
    // setObject:forKey: -- no value removes the key.
    void setObject(std::optional<Value> value, std::string_view key);

    // Typed views of one field; absent or of another kind gives the empty answer.
    std::optional<std::uint64_t> numberForKey(std::string_view key) const;
    std::uint32_t u32ForKey(std::string_view key) const;  // 0 when absent
    const std::string* stringForKey(std::string_view key) const;
    const Data* dataForKey(std::string_view key) const;
    const List* listForKey(std::string_view key) const;
    CodableRef partForKey(std::string_view key) const;
    template <class T>
    std::shared_ptr<T> partForKey(std::string_view key) const {
        return std::dynamic_pointer_cast<T>(partForKey(key));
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

protected:
    // Table-driven codec: fields in table order, big-endian, no names.
    void encodeFields(Data& out, std::span<const Field> fields) const;
    void decodeFields(Cursor& in, std::span<const Field> fields);
    // A list of records: u32 count, then each element's form.
    void encodeList(Data& out, std::string_view key) const;
    void decodeList(Cursor& in, std::string_view key, CodableRef (*make)());
    void encodeNested(Data& out, std::string_view key, CodableRef (*make)()) const;
    void decodeNested(Cursor& in, std::string_view key, CodableRef (*make)());

private:
    ValueMap mValues;
};

// A top-level record whose whole form is its tag (Derived::kTag) followed by
// the fields of Derived::kFields in table order.
template <class Derived>
class TableRecord : public TarvelleObject {
public:
    using TarvelleObject::TarvelleObject;

    void encode(Data& out) override {
        hton32(out, Derived::kTag);
        encodeFields(out, Derived::kFields);
    }
    void decode(Cursor& in) override { decodeFields(in, Derived::kFields); }
    CodableRef clone() const override { return std::make_shared<Derived>(values()); }
};

template <class T>
CodableRef makeCodable() {
    return std::make_shared<T>();
}

}  // namespace tarvelle
