#pragma once

#include <cstdint>
#include <optional>

#include "records/RequestTypes.h"
#include "records/RecordAccess.h"

namespace tarvelle {

class Tarvelle;
class TarvelleStat;
using StatTrans = BodyTrans<TarvelleStat>;

inline constexpr Field kStatFields[] = {
    {"id", FieldKind::U32},         {"updt_sec", FieldKind::U64},   {"bytes_send", FieldKind::U64},
    {"pckts_send", FieldKind::U64}, {"bytes_recv", FieldKind::U64}, {"pckts_recv", FieldKind::U64},
};

// Traffic counters of one rule. The update time ("updt_sec") is read
// through objectForKey.
class TarvelleStat : public TableRecord<TarvelleStat, kStatFields> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kStat;

    TarvelleStat() = default;
    explicit TarvelleStat(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::uint32_t> statId() const { return slotWord(slotOf("id")); }
    std::optional<std::uint64_t> bytesSend() const { return slotLong(slotOf("bytes_send")); }
    std::optional<std::uint64_t> pcktsSend() const { return slotLong(slotOf("pckts_send")); }
    std::optional<std::uint64_t> bytesRecv() const { return slotLong(slotOf("bytes_recv")); }
    std::optional<std::uint64_t> pcktsRecv() const { return slotLong(slotOf("pckts_recv")); }

    // Requests on the kernel client (client null: the process's client). Each
    // answers the queued transaction, or none when refused; a full send queue
    // raises "AddTransException" and leaves nothing registered.
    // Needs a callback.
    static std::shared_ptr<StatTrans> statInsertHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                       TransContext ctx, Tarvelle* client = nullptr);
    static std::shared_ptr<StatTrans> statDeleteHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                       TransContext ctx, Tarvelle* client = nullptr);
};

}  // namespace tarvelle
