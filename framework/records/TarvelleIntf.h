#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/RequestTypes.h"
#include "records/RecordAccess.h"

namespace tarvelle {

class Tarvelle;
class TarvelleIntf;
using IntfTrans = BodyTrans<TarvelleIntf>;

inline constexpr Field kIntfFields[] = {
    {"name", FieldKind::String},
    {"unit", FieldKind::U32},
    {"type", FieldKind::U32},
    {"fullname", FieldKind::String},
};

// A network interface.
class TarvelleIntf : public TableRecord<TarvelleIntf, kIntfFields> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kIntf;

    TarvelleIntf() = default;
    explicit TarvelleIntf(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::string> name() const { return slotTextCopy(slotOf("name")); }
    std::optional<std::uint32_t> unit() const { return slotWord(slotOf("unit")); }
    std::optional<std::uint32_t> type() const { return slotWord(slotOf("type")); }
    std::optional<std::string> fullname() const { return slotTextCopy(slotOf("fullname")); }
    void setName(std::optional<std::string> v) { setSlotText(slotOf("name"), std::move(v)); }
    void setUnit(std::optional<std::uint32_t> v) { setSlotWord(slotOf("unit"), v); }
    void setType(std::optional<std::uint32_t> v) { setSlotWord(slotOf("type"), v); }

    // Needs a callback (client null: the process's client); the first argument
    // is not sent. None when refused; a full send queue raises
    // "AddTransException" and leaves nothing registered.
    static std::shared_ptr<IntfTrans> selectIntf(std::uint32_t unused, std::shared_ptr<void> obj,
                                                 TransSelector sel, TransContext ctx,
                                                 Tarvelle* client = nullptr);
};

}  // namespace tarvelle
