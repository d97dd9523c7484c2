/*
 * Declares the header every message carries: a transaction word, three action words, five argument
 * words and an optional payload blob. kMesgFields lists them in order, and TableRecord codes them
 * by that list. The default constructor draws a fresh id from the shared atomic counter. Building
 * from a value map draws none, so the copy's "tran" is whatever the map held.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "records/ProtocolNumbers.h"
#include "records/TarvelleObject.h"

namespace tarvelle {

// The process-wide transaction counter; 0 when the library is loaded.
extern std::atomic<std::uint32_t> gTransId;
// Takes the next id atomically. 0 means "no reply wanted", so a wrap skips it.
std::uint32_t nextTransId();

// The order of this list is the order of the words on the wire, so adding or moving an entry
// changes every message's layout.
inline constexpr Field kMesgFields[] = {
    {"tran", FieldKind::U32}, {"act1", FieldKind::U32}, {"act2", FieldKind::U32},
    {"act3", FieldKind::U32}, {"arg1", FieldKind::U32}, {"arg2", FieldKind::U32},
    {"arg3", FieldKind::U32}, {"arg4", FieldKind::U32}, {"arg5", FieldKind::U32},
    {"data", FieldKind::Blob},
};

// Header of every request, reply, echo and event.
class TarvelleMesg : public TableRecord<TarvelleMesg, kMesgFields> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kMesg;

    TarvelleMesg();  // takes the next transaction id
    // Draws no id, so a stored or received header keeps its own transaction.
    explicit TarvelleMesg(const ValueMap& values);  // a copy keeps its "tran"

    // The word getters answer a plain word rather than an optional.
    std::uint32_t tran() const { return slotWordOr0(slotOf("tran")); }
    std::uint32_t act1() const { return slotWordOr0(slotOf("act1")); }
    std::uint32_t act2() const { return slotWordOr0(slotOf("act2")); }
    std::uint32_t act3() const { return slotWordOr0(slotOf("act3")); }
    std::uint32_t arg1() const { return slotWordOr0(slotOf("arg1")); }
    std::uint32_t arg2() const { return slotWordOr0(slotOf("arg2")); }
    std::uint32_t arg3() const { return slotWordOr0(slotOf("arg3")); }
    std::uint32_t arg4() const { return slotWordOr0(slotOf("arg4")); }
    std::uint32_t arg5() const { return slotWordOr0(slotOf("arg5")); }
    void setTran(std::uint32_t v) { setSlotWord(slotOf("tran"), v); }
    void setAct1(std::uint32_t v) { setSlotWord(slotOf("act1"), v); }
    void setAct2(std::uint32_t v) { setSlotWord(slotOf("act2"), v); }
    void setAct3(std::uint32_t v) { setSlotWord(slotOf("act3"), v); }
    void setArg1(std::uint32_t v) { setSlotWord(slotOf("arg1"), v); }
    void setArg2(std::uint32_t v) { setSlotWord(slotOf("arg2"), v); }
    void setArg3(std::uint32_t v) { setSlotWord(slotOf("arg3"), v); }
    void setArg4(std::uint32_t v) { setSlotWord(slotOf("arg4"), v); }
    void setArg5(std::uint32_t v) { setSlotWord(slotOf("arg5"), v); }
    const Data* data() const { return slotBlob(slotOf("data")); }
    void setData(std::optional<Data> d);

    void encode(Data& out) const override;
    // Reserve estimate only: 44 bytes of header room plus the payload length, so serialize grows
    // the buffer once.
    std::size_t sizeHint() const override { return 44 + (data() ? data()->size() : 0); }
};

}  // namespace tarvelle
