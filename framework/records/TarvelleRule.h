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

class TarvelleRule : public TarvelleObject {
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
    Word created() const { return optionalWord(*this, "created"); }
    Word uniqueId() const { return optionalWord(*this, "uniqueid"); }
    Word onOff() const { return optionalWord(*this, "onoff"); }
    Word logging() const { return optionalWord(*this, "log"); }
    Word term() const { return optionalWord(*this, "term"); }
    Word listType() const { return optionalWord(*this, "list"); }
    Word type() const { return optionalWord(*this, "type"); }
    Word call() const { return optionalWord(*this, "call"); }
    Word action() const { return optionalWord(*this, "action"); }
    Word pckts() const { return optionalWord(*this, "dopckts"); }
    Word stats() const { return optionalWord(*this, "dostats"); }
    Word statFreq() const { return optionalWord(*this, "statfreq"); }
    Word position() const { return optionalWord(*this, "position"); }
    Word category() const { return optionalWord(*this, "category"); }
    Word boottime() const { return optionalWord(*this, "boottime"); }
    Word restrictval() const { return optionalWord(*this, "restrict"); }
    Word mesgsize() const { return optionalWord(*this, "mesgsize"); }
    Word mwlruleid() const { return optionalWord(*this, "mwlruleid"); }
    Word mblruleid() const { return optionalWord(*this, "mblruleid"); }
    Word matchCount() const { return optionalWord(*this, "match_count"); }
    Word ruleId() const { return optionalWord(*this, "ruleid"); }
    const List* connection() const { return listForKey("connection"); }
    const std::string* interface() const { return stringForKey("interface"); }
    const List* user() const { return listForKey("user"); }
    const List* group() const { return listForKey("group"); }
    const List* application() const { return listForKey("application"); }
    const List* raction() const { return listForKey("raction"); }

    void setCreated(Word v) { setOptionalWord(*this, v, "created"); }
    void setUniqueId(Word v) { setOptionalWord(*this, v, "uniqueid"); }
    void setOnOff(Word v) { setOptionalWord(*this, v, "onoff"); }
    void setLogging(Word v) { setOptionalWord(*this, v, "log"); }
    void setTerm(Word v) { setOptionalWord(*this, v, "term"); }
    void setListType(Word v) { setOptionalWord(*this, v, "list"); }
    void setType(Word v) { setOptionalWord(*this, v, "type"); }
    void setCall(Word v) { setOptionalWord(*this, v, "call"); }
    void setAction(Word v) { setOptionalWord(*this, v, "action"); }
    void setPckts(Word v) { setOptionalWord(*this, v, "dopckts"); }
    void setStats(Word v) { setOptionalWord(*this, v, "dostats"); }
    void setStatFreq(Word v) { setOptionalWord(*this, v, "statfreq"); }
    void setPosition(Word v) { setOptionalWord(*this, v, "position"); }
    void setCategory(Word v) { setOptionalWord(*this, v, "category"); }
    void setBootTime(Word v) { setOptionalWord(*this, v, "boottime"); }
    void setRestrict(Word v) { setOptionalWord(*this, v, "restrict"); }
    void setMesgSize(Word v) { setOptionalWord(*this, v, "mesgsize"); }
    void setMWLRuleId(Word v) { setOptionalWord(*this, v, "mwlruleid"); }
    void setMBLRuleId(Word v) { setOptionalWord(*this, v, "mblruleid"); }
    void setMatchCount(Word v) { setOptionalWord(*this, v, "match_count"); }
    void setRuleId(Word v) { setOptionalWord(*this, v, "ruleid"); }
    void setConnection(std::optional<List> v) { setList(std::move(v), "connection"); }
    void setInterface(std::optional<std::string> v);
    void setUser(std::optional<List> v) { setList(std::move(v), "user"); }
    void setGroup(std::optional<List> v) { setList(std::move(v), "group"); }
    void setApplication(std::optional<List> v) { setList(std::move(v), "application"); }
    void setRaction(std::optional<List> v) { setList(std::move(v), "raction"); }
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
    void encode(Data& out) override;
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
    void setList(std::optional<List> v, std::string_view key);
    std::int32_t readVersion(const RuleLayout& layout, ByteView data, std::int32_t offs);
    void decodeLayout(const RuleLayout& layout, Cursor& in);
    void decodeOldIdRanges(Cursor& in, std::string_view key, bool users, bool& tooMany);
    void decodeOldApplications(Cursor& in);

    std::optional<std::string> mFancyWithNames;
    std::optional<std::string> mFancyWithNumbers;
};

}  // namespace tarvelle
