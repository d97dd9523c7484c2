/*
 * Implements the storage and wire codec shared by the records. A Cursor reads big-endian words and
 * length-prefixed bytes with bounds checks and a failure flag. Each object keeps its declared
 * fields in typed slot arrays reached through slotArrays(), with one presence bit per slot in
 * mPresent. An optional map, mExtra, holds keys without a slot and values of another kind. Key
 * access prefers a present slot and falls back to mExtra. The table codec walks a field list and
 * codes each field through its slot when kinds agree, and through the keyed helpers otherwise.
 */
#include "records/TarvelleObject.h"

#include <algorithm>
#include <climits>

namespace tarvelle {

// ---- Cursor ---------------------------------------------------------------

Cursor::Cursor(ByteView data, std::int32_t offs) : mData(data) {
    // The offset must lie in 0..size and the size within INT32_MAX, because positions and counts
    // are int32. An offset equal to the size is accepted and leaves nothing to read. A bad start
    // only sets mFailed; deserialize and ntohString test it before reading.
    if (offs < 0 || data.size() > static_cast<std::size_t>(INT32_MAX) ||
        static_cast<std::size_t>(offs) > data.size()) {
        mFailed = true;
        return;
    }
    mPos = offs;
}

// Answers the next n bytes and moves past them. When fits refuses n, the cursor is marked failed,
// mPos stays put and the answer is an empty view. The readers below treat that empty view as
// failure, since they never ask for zero bytes.
ByteView Cursor::take(std::uint64_t n) {
    if (!fits(n)) {
        mFailed = true;
        return {};
    }
    // The view aliases the caller's buffer and is valid only while that buffer lives.
    ByteView out = mData.subspan(static_cast<std::size_t>(mPos), static_cast<std::size_t>(n));
    mPos += static_cast<std::int32_t>(n);
    return out;
}

bool Cursor::readU16(std::uint16_t& v) {
    ByteView b = take(2);
    if (b.empty()) return false;
    // Big-endian: the bytes 0x12 0x34 give 0x1234.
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
    // All eight bytes are checked up front, so a short buffer fails without consuming a lone high
    // word; after that both readU32 calls succeed.
    if (!fits(8)) {
        mFailed = true;
        return false;
    }
    std::uint32_t hi = 0, lo = 0;
    readU32(hi);
    readU32(lo);
    // Example: hi 0x00000001 and lo 0x00000002 give 0x0000000100000002.
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
}

// ---- Protocol -------------------------------------------------------------

Data TarvelleCodable::serialize() const {
    Data out;
    // sizeHint lets the whole encoding land in one allocation.
    out.reserve(sizeHint());
    encode(out);
    return out;
}

// Answers the bytes consumed from offs, or kMalformed for an offset outside the data or a decode
// that left the cursor failed. With the table codec, fields read before a failure keep their new
// values.
std::int32_t TarvelleCodable::deserialize(ByteView data, std::int32_t offs) {
    Cursor in(data, offs);
    if (in.failed()) return kMalformed;
    decode(in);
    // Example: offs 8 and a decode that stops at position 52 answer 44.
    return in.failed() ? kMalformed : in.pos() - offs;
}

// Accepts only well-formed UTF-8: no stray continuation bytes, no truncated or overlong sequences,
// no surrogates and nothing above U+10FFFF.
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
        // C0 and C1 are left out because they can only start overlong two-byte forms; F5 and above
        // would pass U+10FFFF.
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
        // A sequence cut off by the end of the text fails rather than reading past it.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            // Each byte after the lead must have the form 10xxxxxx; its low six bits are shifted
            // into cp.
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Examples: E0 80 80 decodes to 0, which is below 0x800 and so overlong. ED A0 80 decodes
        // to 0xD800, a surrogate. F4 90 80 80 decodes to 0x110000, past the top.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// ---- Slots and the key interface -------------------------------------------

namespace {

// Reinterprets the bytes as chars without copying.
std::string_view asText(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Whether the value holds the alternative that a slot of this kind stores; setObject uses it to
// choose between the slot and mExtra.
bool holdsKind(const Value& v, SlotKind kind) {
    switch (kind) {
        case SlotKind::Word: return std::holds_alternative<std::uint32_t>(v);
        case SlotKind::Long: return std::holds_alternative<std::uint64_t>(v);
        case SlotKind::Text: return std::holds_alternative<std::string>(v);
        case SlotKind::Blob: return std::holds_alternative<Data>(v);
        case SlotKind::Nested: return std::holds_alternative<CodableRef>(v);
        case SlotKind::List: return std::holds_alternative<List>(v);
    }
    return false;
}

// Both integer widths widen to 64 bits; any other alternative is no number.
std::optional<std::uint64_t> asNumber(const Value& v) {
    if (const auto* n = std::get_if<std::uint32_t>(&v)) return *n;
    if (const auto* n = std::get_if<std::uint64_t>(&v)) return *n;
    return std::nullopt;
}

// The empty table the base class answers, so key access on a plain TarvelleObject goes to mExtra
// alone.
const SlotTable kNoSlots{};

}  // namespace

// Answers the slot number where table starts when table lies wholly inside this object's fields
// array, else -1, which includes an empty table. A subspan(20, 5) of the record's own field array
// answers 20. A separate array with the same keys answers -1 and is matched key by key. std::less
// gives a total order even across unrelated arrays, which the built-in < does not promise.
int SlotTable::offsetOf(std::span<const Field> table) const {
    const std::less<const Field*> before;
    const Field* first = table.data();
    if (table.empty() || before(first, fields.data()) || before(fields.data() + fields.size(), first + table.size()))
        return -1;
    return static_cast<int>(first - fields.data());
}

TarvelleObject::TarvelleObject() = default;

// Every entry goes into mExtra, none into slots. Inside this base constructor slotArrays()
// resolves to the base version with its empty table, so cloneNested here walks only mExtra.
TarvelleObject::TarvelleObject(const ValueMap& values) {
    if (!values.empty()) mExtra = std::make_unique<ValueMap>(values);
    cloneNested();
}

// Copies the presence bits and builds a separate map of mExtra's entries. Slot contents are
// reached through the subclass's slotArrays and are not copied here. Unlike the map constructor,
// this does not call cloneNested.
TarvelleObject::TarvelleObject(const TarvelleObject& other)
    : TarvelleCodable(other),
      mPresent(other.mPresent),
      mExtra(other.mExtra ? std::make_unique<ValueMap>(*other.mExtra) : nullptr) {}

TarvelleObject& TarvelleObject::operator=(const TarvelleObject& other) {
    // On self-assignment nothing changes; otherwise mExtra becomes a fresh copy, or none when the
    // source has none.
    if (this != &other) {
        mPresent = other.mPresent;
        mExtra = other.mExtra ? std::make_unique<ValueMap>(*other.mExtra) : nullptr;
    }
    return *this;
}

TarvelleObject::~TarvelleObject() = default;

SlotArrays TarvelleObject::slotArrays() const { return {&kNoSlots}; }

// Replaces each non-null nested part, in slots and in mExtra, with its clone, so this object stops
// sharing those parts with the source it was built from.
void TarvelleObject::cloneNested() {
    const SlotArrays a = slotArrays();
    for (std::size_t s = 0; s < a.table->fields.size(); ++s) {
        if (a.table->kindOf(static_cast<int>(s)) != SlotKind::Nested) continue;
        // index maps a slot number to its position within the array of its kind.
        CodableRef& part = a.nested[a.table->index[s]];
        if (part) part = part->clone();
    }
    if (!mExtra) return;
    for (auto& [key, value] : *mExtra)
        if (auto* part = std::get_if<CodableRef>(&value); part && *part) *part = (*part)->clone();
}

// Empties the slot, clears its presence bit and erases any mExtra entry under the same key, so
// afterwards neither answers for the key. setObject relies on this order: it clears first, then
// may store a value of another kind in mExtra.
void TarvelleObject::clearSlot(const SlotArrays& a, int slot) {
    const std::size_t i = a.table->index[static_cast<std::size_t>(slot)];
    switch (a.table->kindOf(slot)) {
        case SlotKind::Word: a.words[i] = 0; break;
        case SlotKind::Long: a.longs[i] = 0; break;
        // Swapping with a temporary releases the old capacity, which clear() would keep.
        case SlotKind::Text: std::string().swap(a.texts[i]); break;
        case SlotKind::Blob: Data().swap(a.blobs[i]); break;
        case SlotKind::Nested: a.nested[i].reset(); break;
        case SlotKind::List: List().swap(a.lists[i]); break;
    }
    // Presence is one bit per slot in a 64-bit word; slot 3 is bit 0x8.
    mPresent &= ~(std::uint64_t{1} << slot);
    if (mExtra) dropExtra(a, slot);
}

void TarvelleObject::dropExtra(const SlotArrays& a, int slot) {
    if (auto it = mExtra->find(std::string_view(a.table->fields[static_cast<std::size_t>(slot)].key));
        it != mExtra->end())
        mExtra->erase(it);
}

// The number in mExtra under the slot's key, widened to 64 bits, or none when no such entry exists
// or it is not a number.
std::optional<std::uint64_t> TarvelleObject::extraNumber(const SlotArrays& a, int slot) const {
    if (!mExtra) return std::nullopt;
    const Value* v = extraValue(a.table->fields[static_cast<std::size_t>(slot)].key);
    return v ? asNumber(*v) : std::nullopt;
}

// The pointer aims into mExtra and stays valid until the map next changes.
const Value* TarvelleObject::extraValue(std::string_view key) const {
    if (!mExtra) return nullptr;
    auto it = mExtra->find(key);
    return it == mExtra->end() ? nullptr : &it->second;
}

// Precondition: value holds the slot's alternative, else std::get throws std::bad_variant_access;
// setObject checks holdsKind first.
void TarvelleObject::putSlot(const SlotArrays& a, int slot, Value&& value) {
    const std::size_t i = a.table->index[static_cast<std::size_t>(slot)];
    switch (a.table->kindOf(slot)) {
        case SlotKind::Word: a.words[i] = std::get<std::uint32_t>(value); break;
        case SlotKind::Long: a.longs[i] = std::get<std::uint64_t>(value); break;
        case SlotKind::Text: a.texts[i] = std::move(std::get<std::string>(value)); break;
        case SlotKind::Blob: a.blobs[i] = std::move(std::get<Data>(value)); break;
        case SlotKind::Nested: a.nested[i] = std::move(std::get<CodableRef>(value)); break;
        case SlotKind::List: a.lists[i] = std::move(std::get<List>(value)); break;
    }
    markSlot(slot, a);
}

// Copies the slot's content whether or not it is present, so callers test hasSlot first.
Value TarvelleObject::slotValue(const SlotArrays& a, int slot) const {
    const std::size_t i = a.table->index[static_cast<std::size_t>(slot)];
    switch (a.table->kindOf(slot)) {
        case SlotKind::Word: return a.words[i];
        case SlotKind::Long: return a.longs[i];
        case SlotKind::Text: return a.texts[i];
        case SlotKind::Blob: return a.blobs[i];
        case SlotKind::Nested: return a.nested[i];
        case SlotKind::List: break;
    }
    return a.lists[i];
}

ValueMap TarvelleObject::values() const {
    // Starts from mExtra so that present slots, written after it, win over an extra entry under
    // the same key; absent slots are left out.
    ValueMap out = mExtra ? *mExtra : ValueMap{};
    const SlotArrays a = slotArrays();
    for (std::size_t s = 0; s < a.table->fields.size(); ++s)
        if (hasSlot(static_cast<int>(s)))
            out.insert_or_assign(std::string(a.table->fields[s].key), slotValue(a, static_cast<int>(s)));
    return out;
}

// Replaces all content. Dropping the extras first spares clearSlot its dropExtra. Each present
// slot is then cleared, and each entry goes through setObject into a slot or back into mExtra.
void TarvelleObject::setValues(const ValueMap& values) {
    const SlotArrays a = slotArrays();
    mExtra.reset();
    for (std::size_t s = 0; s < a.table->fields.size(); ++s)
        if (hasSlot(static_cast<int>(s))) clearSlot(a, static_cast<int>(s));
    for (const auto& [key, value] : values) setObject(value, key);
}

std::optional<Value> TarvelleObject::objectForKey(std::string_view key) const {
    const SlotArrays a = slotArrays();
    // A present slot answers first. A declared but absent slot can still be answered from mExtra,
    // which is where setObject keeps values of another kind.
    if (const int s = a.table->find(key); s >= 0 && hasSlot(s)) return slotValue(a, s);
    if (const Value* v = extraValue(key)) return *v;
    return std::nullopt;
}

bool TarvelleObject::hasObjectForKey(std::string_view key) const {
    const int s = slotArrays().table->find(key);
    return (s >= 0 && hasSlot(s)) || extraValue(key);
}

// Routes a value by key. For a U32 slot, 7u fills the slot. The string "7" empties the slot and
// lands in mExtra. None empties both the slot and the extra entry.
void TarvelleObject::setObject(std::optional<Value> value, std::string_view key) {
    const SlotArrays a = slotArrays();
    const int s = a.table->find(key);
    if (s >= 0) {
        // A matching store leaves mExtra untouched; the present slot then shadows any entry kept
        // there under the key.
        if (value && holdsKind(*value, a.table->kindOf(s))) return putSlot(a, s, std::move(*value));
        clearSlot(a, s);  // a value of another kind is kept beside the slot
    }
    if (!value) {
        if (mExtra) mExtra->erase(std::string(key));
        return;
    }
    if (!mExtra) mExtra = std::make_unique<ValueMap>();
    // Updates an existing entry in place and builds the key string only for a new one.
    if (auto it = mExtra->find(key); it != mExtra->end())
        it->second = std::move(*value);
    else
        mExtra->emplace(std::string(key), std::move(*value));
}

// A present slot decides alone: a Word or Long slot answers its number, any other kind answers
// none, and mExtra is not consulted. Otherwise mExtra answers either integer width.
std::optional<std::uint64_t> TarvelleObject::numberForKey(std::string_view key) const {
    const SlotArrays a = slotArrays();
    if (const int s = a.table->find(key); s >= 0 && hasSlot(s)) {
        const std::size_t i = a.table->index[static_cast<std::size_t>(s)];
        switch (a.table->kindOf(s)) {
            case SlotKind::Word: return a.words[i];
            case SlotKind::Long: return a.longs[i];
            default: return std::nullopt;
        }
    }
    const Value* v = extraValue(key);
    return v ? asNumber(*v) : std::nullopt;
}

std::uint32_t TarvelleObject::u32ForKey(std::string_view key) const {
    // Keeps the low 32 bits, and an absent or non-numeric key gives 0. Example: 0x100000005 gives
    // 5.
    return static_cast<std::uint32_t>(numberForKey(key).value_or(0));
}

// Points into the slot or into mExtra and stays valid until the record changes. A present slot of
// another kind answers null; the data and list lookups below follow the same rule.
const std::string* TarvelleObject::stringForKey(std::string_view key) const {
    const SlotArrays a = slotArrays();
    if (const int s = a.table->find(key); s >= 0 && hasSlot(s))
        return a.table->kindOf(s) == SlotKind::Text ? &a.texts[a.table->index[static_cast<std::size_t>(s)]] : nullptr;
    const Value* v = extraValue(key);
    return v ? std::get_if<std::string>(v) : nullptr;
}

const Data* TarvelleObject::dataForKey(std::string_view key) const {
    const SlotArrays a = slotArrays();
    if (const int s = a.table->find(key); s >= 0 && hasSlot(s))
        return a.table->kindOf(s) == SlotKind::Blob ? &a.blobs[a.table->index[static_cast<std::size_t>(s)]] : nullptr;
    const Value* v = extraValue(key);
    return v ? std::get_if<Data>(v) : nullptr;
}

const List* TarvelleObject::listForKey(std::string_view key) const {
    const SlotArrays a = slotArrays();
    if (const int s = a.table->find(key); s >= 0 && hasSlot(s))
        return a.table->kindOf(s) == SlotKind::List ? &a.lists[a.table->index[static_cast<std::size_t>(s)]] : nullptr;
    const Value* v = extraValue(key);
    return v ? std::get_if<List>(v) : nullptr;
}

// Answers a copy of the stored reference, not a clone of the part.
CodableRef TarvelleObject::nestedForKey(std::string_view key) const {
    const SlotArrays a = slotArrays();
    if (const int s = a.table->find(key); s >= 0 && hasSlot(s))
        return a.table->kindOf(s) == SlotKind::Nested ? a.nested[a.table->index[static_cast<std::size_t>(s)]] : nullptr;
    const Value* v = extraValue(key);
    const auto* p = v ? std::get_if<CodableRef>(v) : nullptr;
    return p ? *p : nullptr;
}

// ---- Primitives -----------------------------------------------------------

std::int32_t TarvelleObject::hton16(Data& out, std::uint16_t v) {
    // Network order, high byte first: 0x1234 gives 12 34.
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
    // High word first, so the eight bytes read as one big-endian number.
    hton32(out, static_cast<std::uint32_t>(v >> 32));
    hton32(out, static_cast<std::uint32_t>(v));
    return 8;
}

// Every UTF-8 byte goes out and the length word counts bytes, so a path
// outside ASCII reaches the peer whole; ASCII text is unchanged by this.
std::int32_t TarvelleObject::htonString(Data& out, const std::string* text) {
    // A null text writes length 0, the same as an empty one, so the peer cannot tell them apart.
    // "abc" writes 00 00 00 03 61 62 63 and answers 7.
    const std::uint32_t n = text ? static_cast<std::uint32_t>(text->size()) : 0;
    hton32(out, n);
    if (n) out.insert(out.end(), text->begin(), text->end());
    return static_cast<std::int32_t>(4 + n);
}

std::int32_t TarvelleObject::ntoh16(ByteView data, std::int32_t offs, std::uint16_t* value) {
    Cursor in(data, offs);
    std::uint16_t v = 0;
    // Answers 2, or -1 for a null out pointer or a short or bad offset; *value is written only on
    // success. The 32- and 64-bit forms below keep the same contract.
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
    // Answers 0 without touching *value for a bad offset or a null out pointer.
    if (in.failed() || !value) return 0;
    return ntohString(in, value);
}

// Answers the bytes taken: 4 + n for a text, 4 for an empty one, and everything left when the
// length word or the text is cut short. *value stays none for empty, cut-short or non-UTF-8 text.
std::int32_t TarvelleObject::ntohString(Cursor& in, std::optional<std::string>* value) {
    if (in.failed() || !value) return 0;
    // Measured before reading, so a short input can report all remaining bytes. Example: 6 bytes
    // left and a length of 10 answer 6, with the cursor failed.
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
    // Invalid UTF-8 still counts as consumed, so the caller moves past it.
    if (isValidUtf8(text)) *value = std::string(text);
    return static_cast<std::int32_t>(4 + n);
}

// ---- Typed field helpers --------------------------------------------------

std::int32_t TarvelleObject::serializeUint16(Data& out, std::string_view key) const {
    // An absent or non-numeric key writes 0, and wider numbers keep their low 16 bits; the 32- and
    // 64-bit writers below follow the same rule.
    return hton16(out, static_cast<std::uint16_t>(numberForKey(key).value_or(0)));
}

std::int32_t TarvelleObject::serializeUint32(Data& out, std::string_view key) const {
    return hton32(out, static_cast<std::uint32_t>(numberForKey(key).value_or(0)));
}

std::int32_t TarvelleObject::serializeUint64(Data& out, std::string_view key) const {
    return hton64(out, numberForKey(key).value_or(0));
}

std::int32_t TarvelleObject::serializeString(Data& out, std::string_view key) const {
    // Only a text value is written; a value of any other kind under the key goes out as length 0.
    return htonString(out, stringForKey(key));
}

// Works like htonString for bytes: an absent key and empty data both write length 0.
std::int32_t TarvelleObject::serializeBinary(Data& out, std::string_view key) const {
    const Data* d = dataForKey(key);
    const std::uint32_t n = d ? static_cast<std::uint32_t>(d->size()) : 0;
    hton32(out, n);
    if (n) out.insert(out.end(), d->begin(), d->end());
    return static_cast<std::int32_t>(4 + n);
}

// A short read answers kMalformed and leaves the key unchanged. The value is stored widened to a
// 32-bit word, the alternative a Word slot holds.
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

// Answers 4 + n after storing the text. When the text is cut short the cursor fails and the answer
// counts only the length word, so callers must test the cursor, not the count.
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

// Same shape as deserializeString, with the bytes stored as Data without validation.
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

// Each buffer form wraps data and offs in its own Cursor and answers the cursor form's count; the
// position reached is not kept.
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
    const SlotArrays a = slotArrays();
    // When fields is a slice of this object's table, slot i is first + i with no key lookup. A
    // separate array, such as an older layout's header, is matched by key each time.
    const int first = a.table->offsetOf(fields);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        const int s = first >= 0 ? first + static_cast<int>(i) : a.table->find(f.key);
        // The slot path runs when the kinds match and the slot is present or there are no extras.
        // Otherwise the keyed path runs and can pick up a value kept in mExtra. With a U32 slot
        // absent and the 64-bit number 7 under its key in mExtra, 7 goes out where the slot path
        // would write 0.
        if (s >= 0 && a.table->kindOf(s) == slotKindOf(f.kind) && (hasSlot(s) || !mExtra))
            encodeSlot(out, a, s, f);
        else
            encodeKeyed(out, f);
    }
}

// Reads into slots when the kinds agree, and through setObject otherwise. It stops before the next
// field once the cursor has failed; fields already read keep their new values.
void TarvelleObject::decodeFields(Cursor& in, std::span<const Field> fields) {
    const SlotArrays a = slotArrays();
    const int first = a.table->offsetOf(fields);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (in.failed()) return;
        const Field& f = fields[i];
        const int s = first >= 0 ? first + static_cast<int>(i) : a.table->find(f.key);
        if (s >= 0 && a.table->kindOf(s) == slotKindOf(f.kind))
            decodeSlot(in, a, s, f);
        else
            decodeKeyed(in, f);
    }
}

// Codes one declared slot by its own field entry, using the same present-or-no-extras choice as
// encodeFields.
void TarvelleObject::encodeSlotField(Data& out, int slot) const {
    const SlotArrays a = slotArrays();
    const Field& f = a.table->fields[static_cast<std::size_t>(slot)];
    if (hasSlot(slot) || !mExtra)
        encodeSlot(out, a, slot, f);
    else
        encodeKeyed(out, f);
}

// Reads one declared slot, or does nothing once the cursor has failed.
void TarvelleObject::decodeSlotField(Cursor& in, int slot) {
    if (in.failed()) return;
    const SlotArrays a = slotArrays();
    decodeSlot(in, a, slot, a.table->fields[static_cast<std::size_t>(slot)]);
}

// An absent slot goes out as its empty form.
void TarvelleObject::encodeSlot(Data& out, const SlotArrays& a, int slot, const Field& f) const {
    const std::size_t i = a.table->index[static_cast<std::size_t>(slot)];
    const bool has = hasSlot(slot);
    switch (f.kind) {
        // A U16 field is held in a Word slot and keeps only its low 16 bits on the wire.
        case FieldKind::U16: hton16(out, static_cast<std::uint16_t>(has ? a.words[i] : 0)); break;
        case FieldKind::U32: hton32(out, has ? a.words[i] : 0); break;
        case FieldKind::U64: hton64(out, has ? a.longs[i] : 0); break;
        case FieldKind::String: htonString(out, has ? &a.texts[i] : nullptr); break;
        case FieldKind::Blob: {
            const Data* d = has ? &a.blobs[i] : nullptr;
            hton32(out, d ? static_cast<std::uint32_t>(d->size()) : 0);
            if (d) out.insert(out.end(), d->begin(), d->end());
            break;
        }
        case FieldKind::Nested:
            // An absent or null part is written as a fresh default part from f.make, so the peer
            // always receives the part's full layout.
            if (has && a.nested[i])
                a.nested[i]->encode(out);
            else
                f.make()->encode(out);
            break;
        case FieldKind::List: encodeListValue(out, has ? &a.lists[i] : nullptr); break;
    }
}

// The same reading rules as the keyed helpers below, straight into the slot.
void TarvelleObject::decodeSlot(Cursor& in, const SlotArrays& a, int slot, const Field& f) {
    const std::size_t i = a.table->index[static_cast<std::size_t>(slot)];
    switch (f.kind) {
        case FieldKind::U16: {
            std::uint16_t v = 0;
            // On a short read the cursor fails, and the slot keeps its old content and presence.
            if (!in.readU16(v)) return;
            a.words[i] = v;
            break;
        }
        case FieldKind::U32:
            if (!in.readU32(a.words[i])) return;
            break;
        case FieldKind::U64:
            if (!in.readU64(a.longs[i])) return;
            break;
        case FieldKind::String: {
            std::uint32_t n = 0;
            if (!in.readU32(n) || n == 0) return;  // an empty text leaves the slot as it was
            // A length past the data fails the cursor and leaves the slot unchanged.
            if (!in.fits(n)) return in.fail();
            const std::string_view text = asText(in.take(n));
            // Non-UTF-8 bytes are consumed but leave the slot, and any extra under its key, empty.
            if (!isValidUtf8(text)) return clearSlot(a, slot);
            a.texts[i].assign(text);
            break;
        }
        case FieldKind::Blob: {
            std::uint32_t n = 0;
            // As with text, an empty blob leaves the slot as it was.
            if (!in.readU32(n) || n == 0) return;
            if (!in.fits(n)) return in.fail();
            const ByteView b = in.take(n);
            a.blobs[i].assign(b.begin(), b.end());
            break;
        }
        case FieldKind::Nested: {
            // Decoded into a fresh part, so a failure keeps the old part in place.
            CodableRef part = f.make();
            part->decode(in);
            if (in.failed()) return;
            a.nested[i] = std::move(part);
            break;
        }
        case FieldKind::List: {
            // None means the count or an element failed; the slot keeps its old list.
            auto list = decodeListValue(in, f.make);
            if (!list) return;
            a.lists[i] = std::move(*list);
            break;
        }
    }
    markSlot(slot, a);
}

void TarvelleObject::encodeKeyed(Data& out, const Field& f) const {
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

// The counts returned are dropped; a failure shows only through the cursor, which decodeFields
// tests before the next field.
void TarvelleObject::decodeKeyed(Cursor& in, const Field& f) {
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

// Writes a count word, then each item: strings as length-prefixed text and records by their own
// encoder. A null list writes count 0.
void TarvelleObject::encodeListValue(Data& out, const List* list) {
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

// Reads a count and that many records built by make, so decoded elements are always records, never
// strings. Any failure answers none with the cursor failed.
std::optional<List> TarvelleObject::decodeListValue(Cursor& in, CodableRef (*make)()) {
    std::uint32_t count = 0;
    if (!in.readU32(count)) return std::nullopt;
    List list;
    // Every element takes at least four bytes, so a count never reserves past the data.
    list.reserve(std::min<std::size_t>(count, in.remaining() / 4));
    for (std::uint32_t i = 0; i < count; ++i) {
        // A count larger than the elements present fails at the first element with no bytes left,
        // rather than decoding parts from nothing.
        if (in.remaining() == 0) {
            in.fail();
            return std::nullopt;
        }
        CodableRef element = make();
        element->decode(in);
        if (in.failed()) return std::nullopt;
        list.emplace_back(std::move(element));
    }
    return list;
}

// listForKey gives null for an absent key or another kind, which writes count 0.
void TarvelleObject::encodeList(Data& out, std::string_view key) const { encodeListValue(out, listForKey(key)); }

void TarvelleObject::decodeList(Cursor& in, std::string_view key, CodableRef (*make)()) {
    // The key changes only when the whole list decoded.
    if (auto list = decodeListValue(in, make)) setObject(Value{std::move(*list)}, key);
}

void TarvelleObject::encodeNested(Data& out, std::string_view key, CodableRef (*make)()) const {
    // nestedForKey answers null for an absent key or a value of another kind.
    if (CodableRef part = nestedForKey(key))
        part->encode(out);
    else
        make()->encode(out);  // an absent part goes out in its empty form
}

void TarvelleObject::decodeNested(Cursor& in, std::string_view key, CodableRef (*make)()) {
    // The key is set only when the whole part decoded, so a failure leaves the old value.
    CodableRef part = make();
    part->decode(in);
    if (!in.failed()) setObject(Value{std::move(part)}, key);
}

}  // namespace tarvelle
