#include "records/TarvelleObject.h"

#include <algorithm>
#include <climits>

namespace tarvelle {

// ---- Cursor ---------------------------------------------------------------

Cursor::Cursor(ByteView data, std::int32_t offs) : mData(data) {
    if (offs < 0 || data.size() > static_cast<std::size_t>(INT32_MAX) ||
        static_cast<std::size_t>(offs) > data.size()) {
        mFailed = true;
        return;
    }
    mPos = offs;
}

ByteView Cursor::take(std::uint64_t n) {
    if (!fits(n)) {
        mFailed = true;
        return {};
    }
    ByteView out = mData.subspan(static_cast<std::size_t>(mPos), static_cast<std::size_t>(n));
    mPos += static_cast<std::int32_t>(n);
    return out;
}

bool Cursor::readU16(std::uint16_t& v) {
    ByteView b = take(2);
    if (b.empty()) return false;
    v = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    return true;
}

bool Cursor::readU32(std::uint32_t& v) {
    ByteView b = take(4);
    if (b.empty()) return false;
    v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return true;
}

bool Cursor::readU64(std::uint64_t& v) {
    if (!fits(8)) {
        mFailed = true;
        return false;
    }
    std::uint32_t hi = 0, lo = 0;
    readU32(hi);
    readU32(lo);
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
}

// ---- Protocol -------------------------------------------------------------

Data TarvelleCodable::serialize() {
    Data out;
    out.reserve(64);
    encode(out);
    return out;
}

std::int32_t TarvelleCodable::deserialize(ByteView data, std::int32_t offs) {
    Cursor in(data, offs);
    if (in.failed()) return kMalformed;
    decode(in);
    return in.failed() ? kMalformed : in.pos() - offs;
}

bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// ---- Value dictionary -----------------------------------------------------

namespace {

ValueMap copyValues(const ValueMap& from) {
    ValueMap out;
    for (const auto& [key, value] : from) {
        if (const auto* part = std::get_if<CodableRef>(&value); part && *part)
            out.emplace(key, (*part)->clone());
        else
            out.emplace(key, value);  // a list copy still holds the same element records
    }
    return out;
}

std::string_view asText(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

TarvelleObject::TarvelleObject() = default;

TarvelleObject::TarvelleObject(const ValueMap& values) : mValues(copyValues(values)) {}

void TarvelleObject::setValues(const ValueMap& values) {
    if (&values != &mValues) mValues = values;
}

const Value* TarvelleObject::objectForKey(std::string_view key) const {
    auto it = mValues.find(key);
    return it == mValues.end() ? nullptr : &it->second;
}

void TarvelleObject::setObject(std::optional<Value> value, std::string_view key) {
    auto it = mValues.find(key);
    if (!value) {
        if (it != mValues.end()) mValues.erase(it);
    } else if (it != mValues.end()) {
        it->second = std::move(*value);
    } else {
        mValues.emplace(std::string(key), std::move(*value));
    }
}

std::optional<std::uint64_t> TarvelleObject::numberForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    if (!v) return std::nullopt;
    if (const auto* n = std::get_if<std::uint32_t>(v)) return *n;
    if (const auto* n = std::get_if<std::uint64_t>(v)) return *n;
    return std::nullopt;
}

std::uint32_t TarvelleObject::u32ForKey(std::string_view key) const {
    return static_cast<std::uint32_t>(numberForKey(key).value_or(0));
}

const std::string* TarvelleObject::stringForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    return v ? std::get_if<std::string>(v) : nullptr;
}

const Data* TarvelleObject::dataForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    return v ? std::get_if<Data>(v) : nullptr;
}

const List* TarvelleObject::listForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    return v ? std::get_if<List>(v) : nullptr;
}

CodableRef TarvelleObject::partForKey(std::string_view key) const {
    const Value* v = objectForKey(key);
    const auto* p = v ? std::get_if<CodableRef>(v) : nullptr;
    return p ? *p : nullptr;
}

// ---- Primitives -----------------------------------------------------------

std::int32_t TarvelleObject::hton16(Data& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
    return 2;
}

std::int32_t TarvelleObject::hton32(Data& out, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out.insert(out.end(), b, b + 4);
    return 4;
}

std::int32_t TarvelleObject::hton64(Data& out, std::uint64_t v) {
    hton32(out, static_cast<std::uint32_t>(v >> 32));
    hton32(out, static_cast<std::uint32_t>(v));
    return 8;
}

// Every UTF-8 byte goes out and the length word counts bytes, so a path
// outside ASCII reaches the peer whole; ASCII text is unchanged by this.
std::int32_t TarvelleObject::htonString(Data& out, const std::string* text) {
    const std::uint32_t n = text ? static_cast<std::uint32_t>(text->size()) : 0;
    hton32(out, n);
    if (n) out.insert(out.end(), text->begin(), text->end());
    return static_cast<std::int32_t>(4 + n);
}

std::int32_t TarvelleObject::ntoh16(ByteView data, std::int32_t offs, std::uint16_t* value) {
    Cursor in(data, offs);
    std::uint16_t v = 0;
    if (!value || !in.readU16(v)) return -1;
    *value = v;
    return 2;
}

std::int32_t TarvelleObject::ntoh32(ByteView data, std::int32_t offs, std::uint32_t* value) {
    Cursor in(data, offs);
    std::uint32_t v = 0;
    if (!value || !in.readU32(v)) return -1;
    *value = v;
    return 4;
}

std::int32_t TarvelleObject::ntoh64(ByteView data, std::int32_t offs, std::uint64_t* value) {
    Cursor in(data, offs);
    std::uint64_t v = 0;
    if (!value || !in.readU64(v)) return -1;
    *value = v;
    return 8;
}

std::int32_t TarvelleObject::ntohString(ByteView data, std::int32_t offs, std::optional<std::string>* value) {
    Cursor in(data, offs);
    if (in.failed() || !value) return 0;
    return ntohString(in, value);
}

std::int32_t TarvelleObject::ntohString(Cursor& in, std::optional<std::string>* value) {
    if (in.failed() || !value) return 0;
    const auto rest = static_cast<std::int32_t>(in.remaining());
    value->reset();
    std::uint32_t n = 0;
    if (!in.readU32(n)) return rest;
    if (n == 0) return 4;
    if (!in.fits(n)) {
        in.fail();  // the rest counts as consumed; the record around it is malformed
        return rest;
    }
    std::string_view text = asText(in.take(n));
    if (isValidUtf8(text)) *value = std::string(text);
    return static_cast<std::int32_t>(4 + n);
}

// ---- Typed field helpers --------------------------------------------------

std::int32_t TarvelleObject::serializeUint16(Data& out, std::string_view key) const {
    return hton16(out, static_cast<std::uint16_t>(numberForKey(key).value_or(0)));
}

std::int32_t TarvelleObject::serializeUint32(Data& out, std::string_view key) const {
    return hton32(out, static_cast<std::uint32_t>(numberForKey(key).value_or(0)));
}

std::int32_t TarvelleObject::serializeUint64(Data& out, std::string_view key) const {
    return hton64(out, numberForKey(key).value_or(0));
}

std::int32_t TarvelleObject::serializeString(Data& out, std::string_view key) const {
    return htonString(out, stringForKey(key));
}

std::int32_t TarvelleObject::serializeBinary(Data& out, std::string_view key) const {
    const Data* d = dataForKey(key);
    const std::uint32_t n = d ? static_cast<std::uint32_t>(d->size()) : 0;
    hton32(out, n);
    if (n) out.insert(out.end(), d->begin(), d->end());
    return static_cast<std::int32_t>(4 + n);
}

std::int32_t TarvelleObject::deserializeUint16(Cursor& in, std::string_view key) {
    std::uint16_t v = 0;
    if (!in.readU16(v)) return kMalformed;
    setObject(Value{std::uint32_t{v}}, key);
    return 2;
}

std::int32_t TarvelleObject::deserializeUint32(Cursor& in, std::string_view key) {
    std::uint32_t v = 0;
    if (!in.readU32(v)) return kMalformed;
    setObject(Value{v}, key);
    return 4;
}

std::int32_t TarvelleObject::deserializeUint64(Cursor& in, std::string_view key) {
    std::uint64_t v = 0;
    if (!in.readU64(v)) return kMalformed;
    setObject(Value{v}, key);
    return 8;
}

std::int32_t TarvelleObject::deserializeString(Cursor& in, std::string_view key) {
    std::uint32_t n = 0;
    if (!in.readU32(n)) return kMalformed;
    if (n == 0) return 4;  // the key keeps its previous state
    if (!in.fits(n)) {
        in.fail();
        return 4;
    }
    std::string_view text = asText(in.take(n));
    // Bytes that are not UTF-8 give no text rather than a garbled one.
    setObject(isValidUtf8(text) ? std::optional<Value>(std::string(text)) : std::nullopt, key);
    return static_cast<std::int32_t>(4 + n);
}

std::int32_t TarvelleObject::deserializeBinary(Cursor& in, std::string_view key) {
    std::uint32_t n = 0;
    if (!in.readU32(n)) return kMalformed;
    if (n == 0) return 4;
    if (!in.fits(n)) {  // includes a length with nothing after it
        in.fail();
        return 4;
    }
    ByteView b = in.take(n);
    setObject(Value{Data(b.begin(), b.end())}, key);
    return static_cast<std::int32_t>(4 + n);
}

std::int32_t TarvelleObject::deserializeUint16(ByteView data, std::int32_t offs, std::string_view key) {
    Cursor in(data, offs);
    return deserializeUint16(in, key);
}

std::int32_t TarvelleObject::deserializeUint32(ByteView data, std::int32_t offs, std::string_view key) {
    Cursor in(data, offs);
    return deserializeUint32(in, key);
}

std::int32_t TarvelleObject::deserializeUint64(ByteView data, std::int32_t offs, std::string_view key) {
    Cursor in(data, offs);
    return deserializeUint64(in, key);
}

std::int32_t TarvelleObject::deserializeString(ByteView data, std::int32_t offs, std::string_view key) {
    Cursor in(data, offs);
    return deserializeString(in, key);
}

std::int32_t TarvelleObject::deserializeBinary(ByteView data, std::int32_t offs, std::string_view key) {
    Cursor in(data, offs);
    return deserializeBinary(in, key);
}

// ---- Table-driven codec ---------------------------------------------------

void TarvelleObject::encodeFields(Data& out, std::span<const Field> fields) const {
    for (const Field& f : fields) {
        switch (f.kind) {
            case FieldKind::U16: serializeUint16(out, f.key); break;
            case FieldKind::U32: serializeUint32(out, f.key); break;
            case FieldKind::U64: serializeUint64(out, f.key); break;
            case FieldKind::String: serializeString(out, f.key); break;
            case FieldKind::Blob: serializeBinary(out, f.key); break;
            case FieldKind::Nested: encodeNested(out, f.key, f.make); break;
            case FieldKind::List: encodeList(out, f.key); break;
        }
    }
}

void TarvelleObject::decodeFields(Cursor& in, std::span<const Field> fields) {
    for (const Field& f : fields) {
        if (in.failed()) return;
        switch (f.kind) {
            case FieldKind::U16: deserializeUint16(in, f.key); break;
            case FieldKind::U32: deserializeUint32(in, f.key); break;
            case FieldKind::U64: deserializeUint64(in, f.key); break;
            case FieldKind::String: deserializeString(in, f.key); break;
            case FieldKind::Blob: deserializeBinary(in, f.key); break;
            case FieldKind::Nested: decodeNested(in, f.key, f.make); break;
            case FieldKind::List: decodeList(in, f.key, f.make); break;
        }
    }
}

void TarvelleObject::encodeList(Data& out, std::string_view key) const {
    const List* list = listForKey(key);
    if (!list) {
        hton32(out, 0);
        return;
    }
    // A missing element cannot be written, so it does not count either.
    const auto count = std::count_if(list->begin(), list->end(), [](const ListItem& item) {
        const auto* rec = std::get_if<CodableRef>(&item);
        return !rec || *rec;
    });
    hton32(out, static_cast<std::uint32_t>(count));
    for (const ListItem& item : *list) {
        if (const auto* rec = std::get_if<CodableRef>(&item)) {
            if (*rec) (*rec)->encode(out);
        } else {
            htonString(out, &std::get<std::string>(item));
        }
    }
}

void TarvelleObject::decodeList(Cursor& in, std::string_view key, CodableRef (*make)()) {
    std::uint32_t count = 0;
    if (!in.readU32(count)) return;
    List list;
    // Every element takes at least four bytes, so a count never reserves past the data.
    list.reserve(std::min<std::size_t>(count, in.remaining() / 4));
    for (std::uint32_t i = 0; i < count; ++i) {
        if (in.remaining() == 0) {
            in.fail();
            return;
        }
        CodableRef element = make();
        element->decode(in);
        if (in.failed()) return;
        list.emplace_back(std::move(element));
    }
    setObject(Value{std::move(list)}, key);
}

void TarvelleObject::encodeNested(Data& out, std::string_view key, CodableRef (*make)()) const {
    if (CodableRef part = partForKey(key))
        part->encode(out);
    else
        make()->encode(out);  // an absent part goes out in its empty form
}

void TarvelleObject::decodeNested(Cursor& in, std::string_view key, CodableRef (*make)()) {
    CodableRef part = make();
    part->decode(in);
    if (!in.failed()) setObject(Value{std::move(part)}, key);
}

}  // namespace tarvelle
