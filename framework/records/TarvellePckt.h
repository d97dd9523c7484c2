#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/RequestTypes.h"
#include "records/RecordAccess.h"

namespace tarvelle {

class Tarvelle;
class TarvellePckt;
using PcktTrans = BodyTrans<TarvellePckt>;

inline constexpr Field kPcktFields[] = {
    {"id", FieldKind::U32},       {"loc_addr", FieldKind::U32}, {"loc_port", FieldKind::U16},
    {"rem_addr", FieldKind::U32}, {"rem_port", FieldKind::U16}, {"direction", FieldKind::U32},
    {"time", FieldKind::U64},     {"data", FieldKind::Blob},
};

// A packet captured by a rule.
class TarvellePckt : public TableRecord<TarvellePckt, kPcktFields> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kPckt;

    TarvellePckt() = default;
    explicit TarvellePckt(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::uint32_t> pcktId() const { return slotWord(slotOf("id")); }
    std::optional<std::uint32_t> locAddr() const { return slotWord(slotOf("loc_addr")); }
    std::optional<std::uint32_t> locPort() const { return slotWord(slotOf("loc_port")); }
    std::optional<std::uint32_t> remAddr() const { return slotWord(slotOf("rem_addr")); }
    std::optional<std::uint32_t> remPort() const { return slotWord(slotOf("rem_port")); }
    std::optional<std::uint32_t> direction() const { return slotWord(slotOf("direction")); }
    // Capture time, microseconds since 1970-01-01 00:00:00 UTC.
    std::optional<std::uint64_t> time() const { return slotLong(slotOf("time")); }
    // The payload bytes, or none (also for an empty payload).
    const Data* data() const { return slotBlob(slotOf("data")); }

    // "aa.bb.cc.dd:port", each octet at least two digits wide.
    std::string hrLocAddrPort() const;
    std::string hrRemAddrPort() const;

    // Requests on the kernel client (client null: the process's client). Each
    // answers the queued transaction, or none when refused; a full send queue
    // raises "AddTransException" and leaves nothing registered.
    // Needs a callback.
    static std::shared_ptr<PcktTrans> pcktInsertHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                       TransContext ctx, Tarvelle* client = nullptr);
    static std::shared_ptr<PcktTrans> pcktDeleteHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                       TransContext ctx, Tarvelle* client = nullptr);
};

}  // namespace tarvelle
