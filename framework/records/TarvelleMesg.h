#pragma once

#include <atomic>
#include <cstdint>

#include "records/TarvelleObject.h"

namespace tarvelle {

// act1: what the message is about.
namespace Act1 {
inline constexpr std::uint32_t kSocket = 1;
inline constexpr std::uint32_t kProcess = 4;
inline constexpr std::uint32_t kRule = 8;
inline constexpr std::uint32_t kDns = 16;
inline constexpr std::uint32_t kSystem = 64;
inline constexpr std::uint32_t kLog = 128;
inline constexpr std::uint32_t kInterface = 256;
inline constexpr std::uint32_t kStatistics = 512;
inline constexpr std::uint32_t kPacket = 1024;
}  // namespace Act1

// act2: what is done.
namespace Act2 {
inline constexpr std::uint32_t kInsert = 1;  // also: register a handler
inline constexpr std::uint32_t kUpdate = 2;
inline constexpr std::uint32_t kDelete = 4;  // also: remove a handler
inline constexpr std::uint32_t kSelect = 8;  // with act1 system and arg1 32: hang-up
inline constexpr std::uint32_t kAuthorize = 16;
}  // namespace Act2

// act3: how a reply ended, or the verdict on a held connection.
namespace Act3 {
inline constexpr std::uint32_t kRequest = 0;
inline constexpr std::uint32_t kSuccess = 1;
inline constexpr std::uint32_t kNoProcessPath = 2;
inline constexpr std::uint32_t kEndOfRules = 8;
inline constexpr std::uint32_t kAllow = 32;
inline constexpr std::uint32_t kDeny = 64;
inline constexpr std::uint32_t kDefer = 128;
inline constexpr std::uint32_t kEndOfLog = 0x200;
inline constexpr std::uint32_t kNoList = 4096;
inline constexpr std::uint32_t kListFailed = 0x20000;
}  // namespace Act3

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
