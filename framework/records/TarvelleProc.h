#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/RequestTypes.h"
#include "records/RecordAccess.h"

namespace tarvelle {

class Tarvelle;
class TarvelleProc;
using ProcTrans = BodyTrans<TarvelleProc>;

// The wire form, then the parent's id kept in memory.
inline constexpr Field kProcFields[] = {
    {"pid", FieldKind::U32}, {"uid", FieldKind::U32}, {"path", FieldKind::String}, {"ppid", FieldKind::U32}};

// A process: id, user and executable path.
class TarvelleProc : public TableRecord<TarvelleProc, kProcFields, 3> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kProc;

    TarvelleProc() = default;
    explicit TarvelleProc(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::uint32_t> pid() const { return slotWord(slotOf("pid")); }
    // In memory only: it travels as arg2 of the process insert request.
    std::optional<std::uint32_t> ppid() const { return slotWord(slotOf("ppid")); }
    std::optional<std::uint32_t> uid() const { return slotWord(slotOf("uid")); }
    std::optional<std::string> path() const { return slotTextCopy(slotOf("path")); }
    void setPid(std::optional<std::uint32_t> v) { setSlotWord(slotOf("pid"), v); }
    void setPPid(std::optional<std::uint32_t> v) { setSlotWord(slotOf("ppid"), v); }
    void setUid(std::optional<std::uint32_t> v) { setSlotWord(slotOf("uid"), v); }
    void setPath(std::optional<std::string> v) { setSlotText(slotOf("path"), std::move(v)); }

    // Requests on the kernel client (client null: the process's client). Each
    // answers the queued transaction, or none when refused; a full send queue
    // raises "AddTransException" and leaves nothing registered.
    // Needs a callback.
    static std::shared_ptr<ProcTrans> insertProcLookupHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                              Tarvelle* client = nullptr);
    // Needs a callback.
    static std::shared_ptr<ProcTrans> insertProcChangeHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                              TransContext ctx, Tarvelle* client = nullptr);
    // None without a record.
    static std::shared_ptr<ProcTrans> insertProc(const std::shared_ptr<TarvelleProc>& proc,
                                                 std::shared_ptr<void> obj, TransSelector sel,
                                                 TransContext ctx, Tarvelle* client = nullptr);
    // Needs a callback; no record asks with pid 0.
    static std::shared_ptr<ProcTrans> selectProc(const std::shared_ptr<TarvelleProc>& proc,
                                                 std::shared_ptr<void> obj, TransSelector sel,
                                                 TransContext ctx, Tarvelle* client = nullptr);
};

}  // namespace tarvelle
