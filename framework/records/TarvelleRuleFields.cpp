/*
 * Provides code-name lookups, optional-word accessors and the wire codecs for a rule's nested
 * parts: connection, application, user, group and extra action. Most of these types move their
 * whole field table through encodeFields and decodeFields. TarvelleAppl instead writes its leading
 * fields, then a path count, then each path, and it also reads the older single-path form. Users
 * and groups cache the decimal text of their id under a separate key.
 */
#include "records/TarvelleRuleFields.h"

#include <algorithm>

#include "base/Diagnostics.h"

namespace tarvelle {

namespace {

// The leading two entries of kApplFields, written ahead of the path count. The count and the paths
// are handled by hand below.
constexpr auto kApplHeadFields = std::span<const Field>(kApplFields).first(2);

// The decimal text of an id, computed once and kept under textKey.
std::string cachedIdText(TarvelleObject& o, std::string_view idKey, std::string_view textKey) {
    // Once text is cached it is returned as is, even if the id changes later.
    if (const std::string* kept = o.stringForKey(textKey)) return *kept;
    std::string text = std::to_string(o.u32ForKey(idKey));
    o.setObject(Value{text}, textKey);
    return text;
}

}  // namespace

// Linear scan in which the first entry with the code wins. An unknown code yields an empty view.
std::string_view codeName(std::span<const CodeName> table, std::uint32_t code) {
    for (const CodeName& c : table)
        if (c.code == code) return c.name;
    return {};
}

// An unknown code, or a table entry with an empty name, gives kUnknownListName.
std::string_view ruleListName(std::uint32_t code) {
    const std::string_view name = codeName(kRuleListNames, code);
    return name.empty() ? std::string_view(kUnknownListName) : name;
}

// An absent key gives no word. Otherwise the number is converted to 32 bits with static_cast.
std::optional<std::uint32_t> optionalWord(const TarvelleObject& o, std::string_view key) {
    const auto n = o.numberForKey(key);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// An absent word hands setObject no value for the key.
void setOptionalWord(TarvelleObject& o, std::optional<std::uint32_t> v, std::string_view key) {
    o.setObject(v ? std::optional<Value>(Value{*v}) : std::nullopt, key);
}

// ---- TarvelleConn ---------------------------------------------------------

TarvelleConn::TarvelleConn() {
    setAddr(std::make_shared<TarvelleAddr>());
    setPort(std::make_shared<TarvellePort>());
}

// A null pointer stores no nested value in the slot.
void TarvelleConn::setAddr(std::shared_ptr<TarvelleAddr> a) {
    setSlotNested(slotOf("addr"), a ? std::optional<CodableRef>(std::move(a)) : std::nullopt);
}

void TarvelleConn::setPort(std::shared_ptr<TarvellePort> p) {
    setSlotNested(slotOf("port"), p ? std::optional<CodableRef>(std::move(p)) : std::nullopt);
}

// Decode reads the same kConnFields table, so the two stay symmetric.
void TarvelleConn::encode(Data& out) const { encodeFields(out, kConnFields); }

void TarvelleConn::decode(Cursor& in) { decodeFields(in, kConnFields); }

// ---- TarvelleAppl ---------------------------------------------------------

std::optional<std::uint32_t> TarvelleAppl::enabled() const { return slotWord(slotOf("enabled")); }
std::optional<std::uint32_t> TarvelleAppl::matching() const { return slotWord(slotOf("matching")); }
void TarvelleAppl::setEnabled(std::optional<std::uint32_t> v) { setSlotWord(slotOf("enabled"), v); }
void TarvelleAppl::setMatching(std::optional<std::uint32_t> v) { setSlotWord(slotOf("matching"), v); }

// Only the first path is reported. An absent list, an empty list or a first element that is not
// text gives none.
std::optional<std::string> TarvelleAppl::appl() const {
    const List* paths = appls();
    if (!paths || paths->empty()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&paths->front())) return *s;
    return std::nullopt;
}

void TarvelleAppl::setAppls(std::optional<List> paths) { setSlotList(slotOf("appl"), std::move(paths)); }

// Replaces the whole path list with this one path.
void TarvelleAppl::setAppl(std::string path) { setAppls(List{ListItem{std::move(path)}}); }

void TarvelleAppl::encode(Data& out) const {
    encodeFields(out, kApplHeadFields);
    const List* paths = appls();
    std::size_t count = paths ? paths->size() : 0;
    if (count > kMaxPaths) {
        // A reader skips every path of a larger count and loses its place in
        // the record, so only the first 99 can go out.
        diag("TarvelleAppl::encode", "application entry holds %zu paths, writing the first %u", count,
             static_cast<unsigned>(kMaxPaths));
        count = kMaxPaths;
    }
    // The count written is the capped one, so it always matches the number of paths that follow.
    hton32(out, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const auto* path = std::get_if<std::string>(&(*paths)[i]);
        htonString(out, path);  // an element that is no text goes out as an empty path
    }
}

// Reads what encode writes. A failure partway through the paths returns before setAppls, so the
// previous list stays in place.
void TarvelleAppl::decode(Cursor& in) {
    decodeFields(in, kApplHeadFields);
    std::uint32_t count = 0;
    // A count that cannot be read leaves the stored paths untouched.
    if (!in.readU32(count)) return;
    List paths;
    // A count of 0 or above kMaxPaths reads no paths and stores an empty list, and the cursor
    // stays just after the count.
    if (count >= 1 && count <= kMaxPaths) {
        paths.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::optional<std::string> path;
            ntohString(in, &path);
            if (in.failed()) return;
            paths.emplace_back(path.value_or(std::string()));
        }
    }
    setAppls(std::move(paths));
}

// The 2.5 layout has the same leading fields and then exactly one path, with no count.
void TarvelleAppl::decode_2_5(Cursor& in) {
    decodeFields(in, kApplHeadFields);
    if (in.failed()) return;
    std::optional<std::string> path;
    ntohString(in, &path);
    if (in.failed()) return;
    setAppl(path.value_or(std::string()));
}

// Returns the bytes consumed from offs, for example 32 when reading from 8 ends at 40. A cursor
// that fails at any point yields kMalformed.
std::int32_t TarvelleAppl::deserialize_2_5(ByteView data, std::int32_t offs) {
    Cursor in(data, offs);
    if (in.failed()) return kMalformed;
    decode_2_5(in);
    return in.failed() ? kMalformed : in.pos() - offs;
}

// ---- TarvelleUser / TarvelleGroup -----------------------------------------

std::optional<std::uint32_t> TarvelleUser::enabled() const { return slotWord(slotOf("enabled")); }
std::optional<std::uint32_t> TarvelleUser::uid() const { return slotWord(slotOf("uid")); }
void TarvelleUser::setEnabled(std::optional<std::uint32_t> v) { setSlotWord(slotOf("enabled"), v); }
void TarvelleUser::setUid(std::optional<std::uint32_t> v) { setSlotWord(slotOf("uid"), v); }
// The first call stores the uid as text under "uidstr". Later calls return that stored text.
std::string TarvelleUser::uidstr() { return cachedIdText(*this, "uid", "uidstr"); }
void TarvelleUser::encode(Data& out) const { encodeFields(out, kUserFields); }
void TarvelleUser::decode(Cursor& in) { decodeFields(in, kUserFields); }

std::optional<std::uint32_t> TarvelleGroup::enabled() const { return slotWord(slotOf("enabled")); }
std::optional<std::uint32_t> TarvelleGroup::gid() const { return slotWord(slotOf("gid")); }
void TarvelleGroup::setEnabled(std::optional<std::uint32_t> v) { setSlotWord(slotOf("enabled"), v); }
void TarvelleGroup::setGid(std::optional<std::uint32_t> v) { setSlotWord(slotOf("gid"), v); }
// The first call stores the gid as text under "gidstr". Later calls return that stored text.
std::string TarvelleGroup::gidstr() { return cachedIdText(*this, "gid", "gidstr"); }
void TarvelleGroup::encode(Data& out) const { encodeFields(out, kGroupFields); }
void TarvelleGroup::decode(Cursor& in) { decodeFields(in, kGroupFields); }

// ---- TarvelleRuleAction ---------------------------------------------------

std::optional<std::uint32_t> TarvelleRuleAction::enabled() const { return slotWord(slotOf("enabled")); }
std::optional<std::uint32_t> TarvelleRuleAction::action() const { return slotWord(slotOf("action")); }
void TarvelleRuleAction::setEnabled(std::optional<std::uint32_t> v) { setSlotWord(slotOf("enabled"), v); }
void TarvelleRuleAction::setAction(std::optional<std::uint32_t> v) { setSlotWord(slotOf("action"), v); }
void TarvelleRuleAction::setData(std::optional<std::string> text) { setSlotText(slotOf("data"), std::move(text)); }
// Encode and decode share kActionFields, so the two stay symmetric.
void TarvelleRuleAction::encode(Data& out) const { encodeFields(out, kActionFields); }
void TarvelleRuleAction::decode(Cursor& in) { decodeFields(in, kActionFields); }

}  // namespace tarvelle
