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

// Header of every request, reply, echo and event.
class TarvelleMesg : public TableRecord<TarvelleMesg> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kMesg;
    static constexpr Field kFields[] = {
        {"tran", FieldKind::U32}, {"act1", FieldKind::U32}, {"act2", FieldKind::U32},
        {"act3", FieldKind::U32}, {"arg1", FieldKind::U32}, {"arg2", FieldKind::U32},
        {"arg3", FieldKind::U32}, {"arg4", FieldKind::U32}, {"arg5", FieldKind::U32},
        {"data", FieldKind::Blob},
    };

    TarvelleMesg();  // takes the next transaction id
    explicit TarvelleMesg(const ValueMap& values);  // a copy keeps its "tran"

    std::uint32_t tran() const { return u32ForKey("tran"); }
    std::uint32_t act1() const { return u32ForKey("act1"); }
    std::uint32_t act2() const { return u32ForKey("act2"); }
    std::uint32_t act3() const { return u32ForKey("act3"); }
    std::uint32_t arg1() const { return u32ForKey("arg1"); }
    std::uint32_t arg2() const { return u32ForKey("arg2"); }
    std::uint32_t arg3() const { return u32ForKey("arg3"); }
    std::uint32_t arg4() const { return u32ForKey("arg4"); }
    std::uint32_t arg5() const { return u32ForKey("arg5"); }
    void setTran(std::uint32_t v) { setObject(Value{v}, "tran"); }
    void setAct1(std::uint32_t v) { setObject(Value{v}, "act1"); }
    void setAct2(std::uint32_t v) { setObject(Value{v}, "act2"); }
    void setAct3(std::uint32_t v) { setObject(Value{v}, "act3"); }
    void setArg1(std::uint32_t v) { setObject(Value{v}, "arg1"); }
    void setArg2(std::uint32_t v) { setObject(Value{v}, "arg2"); }
    void setArg3(std::uint32_t v) { setObject(Value{v}, "arg3"); }
    void setArg4(std::uint32_t v) { setObject(Value{v}, "arg4"); }
    void setArg5(std::uint32_t v) { setObject(Value{v}, "arg5"); }
    const Data* data() const { return dataForKey("data"); }
    void setData(std::optional<Data> d);

    void encode(Data& out) override;
};

}  // namespace tarvelle
