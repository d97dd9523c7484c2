// Nested fields of a rule (connection, application, user, group and extra-action
// entries) and the code tables of the rule's and the connection's words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/ProtocolNumbers.h"
#include "records/TarvelleObject.h"
#include "records/TarvelleValues.h"

namespace tarvelle {

// ---- Code tables ------------------------------------------------------------

struct CodeName {
    std::uint32_t code;
    const char* name;
};

inline constexpr CodeName kRuleActionNames[] = {
    {RuleAction::kNone, "None"}, {RuleAction::kAllow, "Allow"}, {RuleAction::kDeny, "Deny"}, {RuleAction::kAsk, "Ask"}};
inline constexpr CodeName kRuleListNames[] = {{RuleList::kNone, "None"},
                                              {RuleList::kConnection, "Connection"},
                                              {RuleList::kData, "Data"},
                                              {RuleList::kProcess, "Process"}};
inline constexpr CodeName kRuleCategoryNames[] = {{RuleCategory::kNone, "None"},
                                                  {RuleCategory::kMain, "Main"},
                                                  {RuleCategory::kSystem, "System"},
                                                  {RuleCategory::kQuit, "Quit"},
                                                  {RuleCategory::kReboot, "Reboot"}};
inline constexpr CodeName kConnDirectionNames[] = {{ConnDirection::kAny, "Any"},
                                                   {ConnDirection::kIncoming, "Incoming"},
                                                   {ConnDirection::kOutgoing, "Outgoing"},
                                                   {ConnDirection::kListener, "Listener"}};
inline constexpr CodeName kConnProtocolNames[] = {
    {ConnProtocol::kTcp, "TCP"}, {ConnProtocol::kUdp, "UDP"}, {ConnProtocol::kAny, "Any"}};
inline constexpr CodeName kConnEndpointNames[] = {
    {ConnEndpoint::kLocal, "Local"}, {ConnEndpoint::kRemote, "Remote"}, {ConnEndpoint::kAny, "Any"}};

// Action name shown for a companion rule, whatever its action code.
inline constexpr const char* kMagicActionName = "Magic";
// List name for a code outside the list table.
inline constexpr const char* kUnknownListName = "Unknown";

// The code's name, or "" when the table lacks it (a connection code outside
// its table is shown as nothing).
std::string_view codeName(std::span<const CodeName> table, std::uint32_t code);
// The list name, "Unknown" outside the table.
std::string_view ruleListName(std::uint32_t code);

// ---- Nested fields ----------------------------------------------------------

// The stored number as a word, or none when absent.
std::optional<std::uint32_t> optionalWord(const TarvelleObject& o, std::string_view key);
// Stores a word; none removes the key.
void setOptionalWord(TarvelleObject& o, std::optional<std::uint32_t> v, std::string_view key);

inline constexpr Field kConnFields[] = {
    {"enabled", FieldKind::U32},  {"position", FieldKind::U32},
    {"endpoint", FieldKind::U32}, {"direction", FieldKind::U32},
    {"protocol", FieldKind::U32}, {"socketid", FieldKind::U32},
    {"addr", FieldKind::Nested, &makeCodable<TarvelleAddr>},
    {"port", FieldKind::Nested, &makeCodable<TarvellePort>},
};
// The head of an application entry, then its path texts.
inline constexpr Field kApplFields[] = {
    {"enabled", FieldKind::U32}, {"matching", FieldKind::U32}, {"appl", FieldKind::List}};
// The id's text ("uidstr", "gidstr") is rarely asked for: it stays out of
// the slots and goes to the map when it is.
inline constexpr Field kUserFields[] = {{"enabled", FieldKind::U32}, {"uid", FieldKind::U32}};
inline constexpr Field kGroupFields[] = {{"enabled", FieldKind::U32}, {"gid", FieldKind::U32}};
inline constexpr Field kActionFields[] = {
    {"enabled", FieldKind::U32}, {"action", FieldKind::U32}, {"data", FieldKind::String}};

// A connection entry: six words, then an address and a port.
class TarvelleConn : public SlotRecord<kConnFields> {
public:
    TarvelleConn();  // holds an empty address and port
    explicit TarvelleConn(const ValueMap& values) : SlotRecord(values) {}
    // An entry without address and port, for a decoder that reads both.
    static CodableRef makeBare() { return std::make_shared<TarvelleConn>(ValueMap{}); }

    std::optional<std::uint32_t> enabled() const { return slotWord(slotOf("enabled")); }
    std::optional<std::uint32_t> position() const { return slotWord(slotOf("position")); }
    std::optional<std::uint32_t> endpoint() const { return slotWord(slotOf("endpoint")); }
    std::optional<std::uint32_t> direction() const { return slotWord(slotOf("direction")); }
    std::optional<std::uint32_t> protocol() const { return slotWord(slotOf("protocol")); }
    std::optional<std::uint32_t> socketid() const { return slotWord(slotOf("socketid")); }
    std::shared_ptr<TarvelleAddr> addr() const { return std::dynamic_pointer_cast<TarvelleAddr>(slotNested(slotOf("addr"))); }
    std::shared_ptr<TarvellePort> port() const { return std::dynamic_pointer_cast<TarvellePort>(slotNested(slotOf("port"))); }
    void setEnabled(std::optional<std::uint32_t> v) { setSlotWord(slotOf("enabled"), v); }
    void setPosition(std::optional<std::uint32_t> v) { setSlotWord(slotOf("position"), v); }
    void setEndpoint(std::optional<std::uint32_t> v) { setSlotWord(slotOf("endpoint"), v); }
    void setDirection(std::optional<std::uint32_t> v) { setSlotWord(slotOf("direction"), v); }
    void setProtocol(std::optional<std::uint32_t> v) { setSlotWord(slotOf("protocol"), v); }
    void setSocketId(std::optional<std::uint32_t> v) { setSlotWord(slotOf("socketid"), v); }
    void setAddr(std::shared_ptr<TarvelleAddr> a);
    void setPort(std::shared_ptr<TarvellePort> p);

    // An absent address or port goes out in its empty form, so the record
    // around it stays decodable.
    void encode(Data& out) const override;
    void decode(Cursor& in) override;
    CodableRef clone() const override { return cloneAs<TarvelleConn>(); }
};

// An application entry: enabled, matching and up to 99 executable paths.
class TarvelleAppl : public SlotRecord<kApplFields> {
public:
    static constexpr std::uint32_t kMaxPaths = 99;

    TarvelleAppl() = default;
    explicit TarvelleAppl(const ValueMap& values) : SlotRecord(values) {}

    std::optional<std::uint32_t> enabled() const;
    std::optional<std::uint32_t> matching() const;
    const List* appls() const { return slotList(slotOf("appl")); }
    std::optional<std::string> appl() const;  // the first path
    void setEnabled(std::optional<std::uint32_t> v);
    void setMatching(std::optional<std::uint32_t> v);
    void setAppls(std::optional<List> paths);
    void setAppl(std::string path);  // a one-element list

    void encode(Data& out) const override;
    void decode(Cursor& in) override;
    // deserialize_2_5:offs: -- the older entry with exactly one path.
    void decode_2_5(Cursor& in);
    std::int32_t deserialize_2_5(ByteView data, std::int32_t offs);
    CodableRef clone() const override { return cloneAs<TarvelleAppl>(); }
};

// A user entry: enabled, uid. Entries copied from the local user list may
// hold more keys; only these two are written.
class TarvelleUser : public SlotRecord<kUserFields> {
public:
    TarvelleUser() = default;
    explicit TarvelleUser(const ValueMap& values) : SlotRecord(values) {}

    std::optional<std::uint32_t> enabled() const;
    std::optional<std::uint32_t> uid() const;
    void setEnabled(std::optional<std::uint32_t> v);
    void setUid(std::optional<std::uint32_t> v);
    // Decimal text of "uid", kept under "uidstr" from the first call on.
    std::string uidstr();

    void encode(Data& out) const override;
    void decode(Cursor& in) override;
    CodableRef clone() const override { return cloneAs<TarvelleUser>(); }
};

// A group entry: enabled, gid.
class TarvelleGroup : public SlotRecord<kGroupFields> {
public:
    TarvelleGroup() = default;
    explicit TarvelleGroup(const ValueMap& values) : SlotRecord(values) {}

    std::optional<std::uint32_t> enabled() const;
    std::optional<std::uint32_t> gid() const;
    void setEnabled(std::optional<std::uint32_t> v);
    void setGid(std::optional<std::uint32_t> v);
    // Decimal text of "gid", kept under "gidstr" from the first call on.
    std::string gidstr();

    void encode(Data& out) const override;
    void decode(Cursor& in) override;
    CodableRef clone() const override { return cloneAs<TarvelleGroup>(); }
};

// An extra action of a rule: enabled, action type, text.
class TarvelleRuleAction : public SlotRecord<kActionFields> {
public:
    static constexpr std::uint32_t kTypeSound = 1;  // sound, script and e-mail fields
    static constexpr std::uint32_t kTypeAlert = 8;  // alert text

    TarvelleRuleAction() = default;
    explicit TarvelleRuleAction(const ValueMap& values) : SlotRecord(values) {}

    std::optional<std::uint32_t> enabled() const;
    std::optional<std::uint32_t> action() const;
    const std::string* data() const { return slotText(slotOf("data")); }
    void setEnabled(std::optional<std::uint32_t> v);
    void setAction(std::optional<std::uint32_t> v);
    void setData(std::optional<std::string> text);

    void encode(Data& out) const override;
    void decode(Cursor& in) override;
    CodableRef clone() const override { return cloneAs<TarvelleRuleAction>(); }
};

}  // namespace tarvelle
