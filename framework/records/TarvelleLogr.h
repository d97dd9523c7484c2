#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/Transaction.h"
#include "records/RecordAccess.h"

namespace tarvelle {

// Log text: one or more log lines with the kernel side's control and
// transaction words, copied without being interpreted.
class TarvelleLogr : public TableRecord<TarvelleLogr> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kLogr;
    static constexpr Field kFields[] = {
        {"ctrl", FieldKind::U32}, {"tran", FieldKind::U32}, {"data", FieldKind::String}};

    TarvelleLogr() = default;
    explicit TarvelleLogr(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::uint32_t> ctrl() const { return optU32(*this, "ctrl"); }
    std::optional<std::uint32_t> tran() const { return optU32(*this, "tran"); }
    std::optional<std::string> data() const { return optText(*this, "data"); }
    void setCtrl(std::optional<std::uint32_t> v) { setOptU32(*this, v, "ctrl"); }
    void setTran(std::optional<std::uint32_t> v) { setOptU32(*this, v, "tran"); }
    void setData(std::optional<std::string> v) { setOptText(*this, std::move(v), "data"); }
};

using LogrTrans = BodyTrans<TarvelleLogr>;

}  // namespace tarvelle
