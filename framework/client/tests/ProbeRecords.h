// Small record kinds for the reader's tests and fuzzer, under tags and act1
// codes that no real record uses.
#pragma once

#include "client/Transaction.h"

namespace tarvelle::test {

// The wire tag is written ahead of each probe's fields by encode. The act1 code is the number
// registerBody files the probe's transaction kind under. Both pairs sit outside the range that
// real records use, so decoding a probe never collides with a real record.
inline constexpr std::uint32_t kRuleProbeTag = 0x10008;
inline constexpr std::uint32_t kRuleProbeAct1 = 0x10008;
inline constexpr std::uint32_t kRichProbeTag = 0x10040;
inline constexpr std::uint32_t kRichProbeAct1 = 0x10004;
inline constexpr std::uint32_t kUnknownTag = 0x1FFFF;

// One text field: stands in for a rule record.
class RuleProbe : public TarvelleObject {
public:
    static constexpr std::uint32_t kTag = kRuleProbeTag;
    static constexpr Field kFields[] = {{"text", FieldKind::String}};
    RuleProbe() = default;
    explicit RuleProbe(const ValueMap& v) : TarvelleObject(v) {}
    explicit RuleProbe(std::string text) { setObject(Value{std::move(text)}, "text"); }
    // The tag goes out as one 32-bit word, followed by the fields in kFields order. decode reads
    // only the fields, so the cursor it is given must already be past the tag.
    void encode(Data& out) const override {
        hton32(out, kTag);
        encodeFields(out, kFields);
    }
    void decode(Cursor& in) override { decodeFields(in, kFields); }
    CodableRef clone() const override { return std::make_shared<RuleProbe>(values()); }
    // Gives an empty string when the record has no text value at all, so callers cannot tell
    // "unset" from "set to empty".
    std::string text() const {
        const std::string* s = stringForKey("text");
        return s ? *s : "";
    }
};
using RuleProbeTrans = BodyTrans<RuleProbe>;

// Every field kind, with nested parts and a list, so the fuzzer reaches the codec.
class RichProbe : public TarvelleObject {
public:
    static constexpr std::uint32_t kTag = kRichProbeTag;
    // The order of kFields is the wire order, so reordering entries changes the encoding. Fields f
    // and g use makeCodable<RuleProbe> to build the nested part and each list item, which is how
    // the fuzzer reaches nested and list decoding.
    static constexpr Field kFields[] = {
        {"a", FieldKind::U16},  {"b", FieldKind::U32},
        {"c", FieldKind::U64},  {"d", FieldKind::String},
        {"e", FieldKind::Blob}, {"f", FieldKind::Nested, makeCodable<RuleProbe>},
        {"g", FieldKind::List, makeCodable<RuleProbe>},
    };
    RichProbe() = default;
    explicit RichProbe(const ValueMap& v) : TarvelleObject(v) {}
    void encode(Data& out) const override {
        hton32(out, kTag);
        encodeFields(out, kFields);
    }
    void decode(Cursor& in) override { decodeFields(in, kFields); }
    CodableRef clone() const override { return std::make_shared<RichProbe>(values()); }
};
using RichProbeTrans = BodyTrans<RichProbe>;

// As an inline variable, this runs once for the whole program, however many files include the
// header. Because of &&, the RichProbe registration happens only if the RuleProbe registration
// returned true.
inline const bool kProbesRegistered =
    registerBody<RuleProbe, RuleProbeTrans>(kRuleProbeAct1, "RuleProbeDeserializeException") &&
    registerBody<RichProbe, RichProbeTrans>(kRichProbeAct1, "RichProbeDeserializeException");

// Wire pieces.
inline void putWord(Data& out, std::uint32_t v) {
    // Writes the most significant byte first. For example, 0x10008 becomes 00 01 00 08.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A serialized form behind its length word.
inline Data wireRecord(const Data& form) {
    Data out;
    // The length word is the form's size less four, so the form's first word is not counted. For
    // example, a 12-byte form gets a length word of 8, and the record comes to 16 bytes in all.
    putWord(out, static_cast<std::uint32_t>(form.size() - 4));
    out.insert(out.end(), form.begin(), form.end());
    return out;
}

inline Data wireMesg(std::uint32_t act1, std::uint32_t tran) {
    // Only tran and act1 are set. Every other header word keeps its default from the empty value
    // map.
    TarvelleMesg m{ValueMap{}};
    m.setTran(tran);
    m.setAct1(act1);
    return wireRecord(m.serialize());
}

inline Data wireRule(const std::string& text) { return wireRecord(RuleProbe(text).serialize()); }

// Eight zero bytes, used to close a run of wire records in the tests.
inline Data terminator() { return Data(8, 0); }

inline Data concat(std::initializer_list<Data> parts) {
    Data out;
    for (const Data& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace tarvelle::test
