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

// A network interface.
class TarvelleIntf : public TableRecord<TarvelleIntf> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kIntf;
    static constexpr Field kFields[] = {
        {"name", FieldKind::String},
        {"unit", FieldKind::U32},
        {"type", FieldKind::U32},
        {"fullname", FieldKind::String},
    };

    TarvelleIntf() = default;
    explicit TarvelleIntf(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::string> name() const { return optText(*this, "name"); }
    std::optional<std::uint32_t> unit() const { return optU32(*this, "unit"); }
    std::optional<std::uint32_t> type() const { return optU32(*this, "type"); }
    std::optional<std::string> fullname() const { return optText(*this, "fullname"); }
    void setName(std::optional<std::string> v) { setOptText(*this, std::move(v), "name"); }
    void setUnit(std::optional<std::uint32_t> v) { setOptU32(*this, v, "unit"); }
    void setType(std::optional<std::uint32_t> v) { setOptU32(*this, v, "type"); }

    // Needs a callback (client null: the process's client); the first argument
    // is not sent. None when refused; a full send queue raises
    // "AddTransException" and leaves nothing registered.
    static std::shared_ptr<IntfTrans> selectIntf(std::uint32_t unused, std::shared_ptr<void> obj,
                                                 TransSelector sel, TransContext ctx,
                                                 Tarvelle* client = nullptr);
};

}  // namespace tarvelle
