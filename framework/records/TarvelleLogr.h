#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/RequestTypes.h"
#include "records/RecordAccess.h"

namespace tarvelle {

class Tarvelle;
class TarvelleRule;
class TarvelleLogr;
using LogrTrans = BodyTrans<TarvelleLogr>;

inline constexpr Field kLogrFields[] = {
    {"ctrl", FieldKind::U32}, {"tran", FieldKind::U32}, {"data", FieldKind::String}};

// Log text: one or more log lines with the kernel side's control and
// transaction words, copied without being interpreted.
class TarvelleLogr : public TableRecord<TarvelleLogr, kLogrFields> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kLogr;

    TarvelleLogr() = default;
    explicit TarvelleLogr(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::uint32_t> ctrl() const { return slotWord(slotOf("ctrl")); }
    std::optional<std::uint32_t> tran() const { return slotWord(slotOf("tran")); }
    std::optional<std::string> data() const { return slotTextCopy(slotOf("data")); }
    void setCtrl(std::optional<std::uint32_t> v) { setSlotWord(slotOf("ctrl"), v); }
    void setTran(std::optional<std::uint32_t> v) { setSlotWord(slotOf("tran"), v); }
    void setData(std::optional<std::string> v) { setSlotText(slotOf("data"), std::move(v)); }

    // Requests on the kernel client (client null: the process's client). Each
    // answers the queued transaction, or none when refused; a full send queue
    // raises "AddTransException" and leaves nothing registered.
    // Needs a callback.
    static std::shared_ptr<LogrTrans> insertLogrHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                        Tarvelle* client = nullptr);
    static std::shared_ptr<LogrTrans> deleteLogrHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                        Tarvelle* client = nullptr);
    // The log lines of the rule (by its created and uniqueid); needs a rule
    // and a callback.
    static std::shared_ptr<LogrTrans> selectLogrForRule(const std::shared_ptr<TarvelleRule>& rule,
                                                        std::uint32_t date, std::uint32_t startPos,
                                                        std::uint32_t count, std::shared_ptr<void> obj,
                                                        TransSelector sel, Tarvelle* client = nullptr);
};

}  // namespace tarvelle
