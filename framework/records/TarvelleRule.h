// The firewall rule record, format 2.9 on the kernel connection and in the
// rule file; readers of the older rule-file versions 2.1 to 2.8.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/ProtocolNumbers.h"
#include "records/RequestTypes.h"
#include "records/TarvelleObject.h"
#include "records/TarvelleRuleFields.h"
#include "records/TarvelleValues.h"

namespace tarvelle {

struct RuleLayout;
class Tarvelle;
class TarvelleRule;
using RuleTrans = BodyTrans<TarvelleRule>;
using RuleRef = std::shared_ptr<TarvelleRule>;

// The words of a new rule by name, for TarvelleRule::build. Designated
// initializers name them in this order; what is not named keeps its default
// (every member has an initializer, so GCC never warns about one left out).
struct RuleSpec {
    std::uint32_t onoff = RuleFlag::kOn;
    std::uint32_t log = 0;
    std::uint32_t term = RuleTerm::kAny;
    std::uint32_t list = RuleList::kConnection;
    std::uint32_t type = 0;
    std::uint32_t call = 0;
    std::uint32_t action = 0;
    std::uint32_t throttle = 0;
    std::uint32_t stats = 0;
    std::uint32_t statfreq = 0;
    std::uint32_t position = 0;
    std::uint32_t category = RuleCategory::kMain;
    std::uint32_t socketid = 0;
    List connection{};
    std::string application{};  // empty: no application entry
    // Written only when given (the factory writes them in its process form only).
    std::optional<std::uint32_t> direction{};
    std::optional<std::uint32_t> proto{};
    std::optional<std::uint32_t> process{};  // the range pid-pid
};

// Every key of a rule: the 2.9 header, the match and id words, the nested fields
// written between them, then three words that never leave memory.
inline constexpr Field kRuleFields[] = {
    {"created", FieldKind::U32},      {"uniqueid", FieldKind::U32},        {"onoff", FieldKind::U32},
    {"log", FieldKind::U32},          {"term", FieldKind::U32},            {"list", FieldKind::U32},
    {"type", FieldKind::U32},         {"call", FieldKind::U32},            {"action", FieldKind::U32},
    {"throttle", FieldKind::U32},     {"dopckts", FieldKind::U32},         {"dostats", FieldKind::U32},
    {"statfreq", FieldKind::U32},     {"position", FieldKind::U32},        {"category", FieldKind::U32},
    {"boottime", FieldKind::U32},     {"restrict", FieldKind::U32},        {"mesgsize", FieldKind::U32},
    {"mwlruleid", FieldKind::U32},    {"mblruleid", FieldKind::U32},
    {"match_count", FieldKind::U32},  {"last_match_sec", FieldKind::U32},  {"last_match_usec", FieldKind::U32},
    {"expire_sec", FieldKind::U32},   {"expire_usec", FieldKind::U32},
    {"ruleid", FieldKind::U32},       {"eventid", FieldKind::U32},         {"tranid", FieldKind::U32},
    {"connection", FieldKind::List, &TarvelleConn::makeBare},
    {"interface", FieldKind::String},
    {"process", FieldKind::Nested, &makeCodable<TarvelleNumb>},
    {"user", FieldKind::List, &makeCodable<TarvelleUser>},
    {"group", FieldKind::List, &makeCodable<TarvelleGroup>},
    {"application", FieldKind::List, &makeCodable<TarvelleAppl>},
    {"raction", FieldKind::List, &makeCodable<TarvelleRuleAction>},
    {"socketid", FieldKind::U32},     {"direction", FieldKind::U32},       {"proto", FieldKind::U32},
};

class TarvelleRule : public SlotRecord<kRuleFields> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kRule;

    // Rule-file version words.
    static constexpr std::uint32_t kVersion2_1 = 0x00020001;
    static constexpr std::uint32_t kVersion2_2 = 0x00020002;
    static constexpr std::uint32_t kVersion2_3 = 0x00020003;
    static constexpr std::uint32_t kVersion2_4 = 0x00020004;
    static constexpr std::uint32_t kVersion2_5 = 0x00020005;
    static constexpr std::uint32_t kVersion2_6 = 0x00020006;
    static constexpr std::uint32_t kVersion2_7 = 0x00020007;
    static constexpr std::uint32_t kVersion2_8 = 0x00020008;
    static constexpr std::uint32_t kVersion2_9 = 0x00020009;
    static constexpr std::uint32_t kCurrentVersion = kVersion2_9;

    // Old user and group ranges are expanded into one entry per id; a rule
    // whose ranges name more ids than this per list is read switched off.
    static constexpr std::uint32_t kMaxIdsFromOldRanges = 1024;

    TarvelleRule();  // with the current boot stamp
    // initWithValues: -- the boot stamp is added only when the copy has none.
    explicit TarvelleRule(const ValueMap& values);

    // setValues: -- also recomputes the connection summaries.
    void setValues(const ValueMap& values) override;

    // ruleWithOnOff:log:term:list:type:call:action:throttle:stats:statfreq:position:category:direction:proto:socketid:connection:application:
    static std::shared_ptr<TarvelleRule> ruleWithOnOff(
        std::uint32_t onoff, std::uint32_t log, std::uint32_t term, std::uint32_t list, std::uint32_t type,
        std::uint32_t call, std::uint32_t action, std::uint32_t throttle, std::uint32_t stats,
        std::uint32_t statfreq, std::uint32_t position, std::uint32_t category, std::uint32_t direction,
        std::uint32_t proto, std::uint32_t socketid, const List& connection, std::string_view application);
    // ...connection:application:process:
    static std::shared_ptr<TarvelleRule> ruleWithOnOff(
        std::uint32_t onoff, std::uint32_t log, std::uint32_t term, std::uint32_t list, std::uint32_t type,
        std::uint32_t call, std::uint32_t action, std::uint32_t throttle, std::uint32_t stats,
        std::uint32_t statfreq, std::uint32_t position, std::uint32_t category, std::uint32_t direction,
        std::uint32_t proto, std::uint32_t socketid, const List& connection, std::string_view application,
        std::uint32_t process);

    // The rule those words make: the same rule as the factories above.
    static std::shared_ptr<TarvelleRule> build(const RuleSpec& spec);
    // A client's handler rule of the system's term: the peer hands the events
    // of the call to the client that inserted it.
    static std::shared_ptr<TarvelleRule> handlerRule(std::uint32_t call, std::uint32_t position);

    // Requests on the kernel client (client null: the process's client). Each
    // answers the queued transaction, or none when refused; a full send queue
    // raises "AddTransException" and leaves nothing registered. The blocking
    // flags are not used: every request is asynchronous.

    // Needs a callback.
    static std::shared_ptr<RuleTrans> insertRuleHandler(std::uint32_t list, std::uint32_t term, std::uint32_t type,
                                                        std::shared_ptr<void> obj, TransSelector sel,
                                                        TransContext ctx, Tarvelle* client = nullptr);
    // Needs a callback.
    static std::shared_ptr<RuleTrans> insertRuleChangeHandlerForList(std::uint32_t list, std::uint32_t term,
                                                                     std::shared_ptr<void> obj,
                                                                     TransSelector sel,
                                                                     Tarvelle* client = nullptr);
    // Rule changes give the rule its identity on the caller's thread, so the
    // sender only reads it. Without a callback the transaction id is 0.
    static std::shared_ptr<RuleTrans> insertRule(const RuleRef& rule, bool blocking, std::shared_ptr<void> obj,
                                                 TransSelector sel, TransContext ctx,
                                                 Tarvelle* client = nullptr);
    static std::shared_ptr<RuleTrans> updateRule(const RuleRef& rule, bool blocking, std::shared_ptr<void> obj,
                                                 TransSelector sel, TransContext ctx,
                                                 Tarvelle* client = nullptr);
    // Sends the rule's words only, no body.
    static std::shared_ptr<RuleTrans> deleteRule(const RuleRef& rule, bool blocking, std::shared_ptr<void> obj,
                                                 TransSelector sel, TransContext ctx,
                                                 Tarvelle* client = nullptr);
    // Needs a callback.
    static std::shared_ptr<RuleTrans> selectRule(std::uint32_t first, std::uint32_t list, std::uint32_t term,
                                                 std::shared_ptr<void> obj, TransSelector sel,
                                                 Tarvelle* client = nullptr);

    // Gives the rule its "created" (now) and "uniqueid" (random, 2 or more)
    // where they are absent or 0. Called on the owner's thread before the rule
    // is queued or written; encoding itself only reads.
    void ensureIdentity();

    using Word = std::optional<std::uint32_t>;
    Word created() const { return slotWord(slotOf("created")); }
    Word uniqueId() const { return slotWord(slotOf("uniqueid")); }
    Word onOff() const { return slotWord(slotOf("onoff")); }
    Word logging() const { return slotWord(slotOf("log")); }
    Word term() const { return slotWord(slotOf("term")); }
    Word listType() const { return slotWord(slotOf("list")); }
    Word type() const { return slotWord(slotOf("type")); }
    Word call() const { return slotWord(slotOf("call")); }
    Word action() const { return slotWord(slotOf("action")); }
    Word pckts() const { return slotWord(slotOf("dopckts")); }
    Word stats() const { return slotWord(slotOf("dostats")); }
    Word statFreq() const { return slotWord(slotOf("statfreq")); }
    Word position() const { return slotWord(slotOf("position")); }
    Word category() const { return slotWord(slotOf("category")); }
    Word boottime() const { return slotWord(slotOf("boottime")); }
    Word restrictval() const { return slotWord(slotOf("restrict")); }
    Word mesgsize() const { return slotWord(slotOf("mesgsize")); }
    Word mwlruleid() const { return slotWord(slotOf("mwlruleid")); }
    Word mblruleid() const { return slotWord(slotOf("mblruleid")); }
    Word matchCount() const { return slotWord(slotOf("match_count")); }
    Word ruleId() const { return slotWord(slotOf("ruleid")); }
    const List* connection() const { return slotList(slotOf("connection")); }
    const std::string* interface() const { return slotText(slotOf("interface")); }
    const List* user() const { return slotList(slotOf("user")); }
    const List* group() const { return slotList(slotOf("group")); }
    const List* application() const { return slotList(slotOf("application")); }
    const List* raction() const { return slotList(slotOf("raction")); }

    void setCreated(Word v) { setSlotWord(slotOf("created"), v); }
    void setUniqueId(Word v) { setSlotWord(slotOf("uniqueid"), v); }
    void setOnOff(Word v) { setSlotWord(slotOf("onoff"), v); }
    void setLogging(Word v) { setSlotWord(slotOf("log"), v); }
    void setTerm(Word v) { setSlotWord(slotOf("term"), v); }
    void setListType(Word v) { setSlotWord(slotOf("list"), v); }
    void setType(Word v) { setSlotWord(slotOf("type"), v); }
    void setCall(Word v) { setSlotWord(slotOf("call"), v); }
    void setAction(Word v) { setSlotWord(slotOf("action"), v); }
    void setPckts(Word v) { setSlotWord(slotOf("dopckts"), v); }
    void setStats(Word v) { setSlotWord(slotOf("dostats"), v); }
    void setStatFreq(Word v) { setSlotWord(slotOf("statfreq"), v); }
    void setPosition(Word v) { setSlotWord(slotOf("position"), v); }
    void setCategory(Word v) { setSlotWord(slotOf("category"), v); }
    void setBootTime(Word v) { setSlotWord(slotOf("boottime"), v); }
    void setRestrict(Word v) { setSlotWord(slotOf("restrict"), v); }
    void setMesgSize(Word v) { setSlotWord(slotOf("mesgsize"), v); }
    void setMWLRuleId(Word v) { setSlotWord(slotOf("mwlruleid"), v); }
    void setMBLRuleId(Word v) { setSlotWord(slotOf("mblruleid"), v); }
    void setMatchCount(Word v) { setSlotWord(slotOf("match_count"), v); }
    void setRuleId(Word v) { setSlotWord(slotOf("ruleid"), v); }
    void setConnection(std::optional<List> v) { setSlotList(slotOf("connection"), std::move(v)); }
    void setInterface(std::optional<std::string> v);
    void setUser(std::optional<List> v) { setSlotList(slotOf("user"), std::move(v)); }
    void setGroup(std::optional<List> v) { setSlotList(slotOf("group"), std::move(v)); }
    void setApplication(std::optional<List> v) { setSlotList(slotOf("application"), std::move(v)); }
    void setRaction(std::optional<List> v) { setSlotList(slotOf("raction"), std::move(v)); }
    // The range pid-pid (0 gives 0-0, still written as one range).
    void setProcess(std::uint32_t pid);

    // last_match_sec + last_match_usec after 1970.
    std::chrono::system_clock::time_point lastMatch() const;

    // Same "created" and "uniqueid", both present and uniqueid not 0. Nothing
    // else is compared; a rule without identity equals no rule, not itself.
    bool isEqual(const TarvelleRule* other) const;
    bool isEqual(const std::shared_ptr<const TarvelleRule>& other) const { return isEqual(other.get()); }

    // "addr:port, addr:port", "*" without connections; none until computed.
    const std::optional<std::string>& fancyAddressesWithServiceNames(bool withServiceNames) const {
        return withServiceNames ? mFancyWithNames : mFancyWithNumbers;
    }
    void recalcFancyAddresses();

    // The first extra action of that type, in list order.
    std::shared_ptr<TarvelleRuleAction> ruleActionByType(std::uint32_t type) const;

    // Format 2.9 (tag, then the fields). Writes "created"/"uniqueid" as they
    // are: call ensureIdentity first.
    void encode(Data& out) const override;
    // Format 2.9 after the tag.
    void decode(Cursor& in) override;
    CodableRef clone() const override;

    // Readers of the rule-file versions: data and the offset after the tag 8,
    // answering the bytes consumed or kMalformed.
    std::int32_t deserialize_2_9(ByteView data, std::int32_t offs) { return deserialize(data, offs); }
    std::int32_t deserialize_2_8(ByteView data, std::int32_t offs);
    std::int32_t deserialize_2_7(ByteView data, std::int32_t offs);
    std::int32_t deserialize_2_6(ByteView data, std::int32_t offs);
    std::int32_t deserialize_2_5(ByteView data, std::int32_t offs);
    std::int32_t deserialize_2_4(ByteView data, std::int32_t offs);
    std::int32_t deserialize_2_3(ByteView data, std::int32_t offs);
    std::int32_t deserialize_2_2(ByteView data, std::int32_t offs);
    std::int32_t deserialize_2_1(ByteView data, std::int32_t offs);

    using Reader = std::int32_t (TarvelleRule::*)(ByteView, std::int32_t);
    // The reader of a rule-file version word, or null for an unknown version.
    static Reader readerForVersion(std::uint32_t versionWord);

private:
    std::int32_t readVersion(const RuleLayout& layout, ByteView data, std::int32_t offs);
    void decodeLayout(const RuleLayout& layout, Cursor& in);
    void decodeOldIdRanges(Cursor& in, std::string_view key, bool users, bool& tooMany);
    void decodeOldApplications(Cursor& in);

    std::optional<std::string> mFancyWithNames;
    std::optional<std::string> mFancyWithNumbers;
};

}  // namespace tarvelle
