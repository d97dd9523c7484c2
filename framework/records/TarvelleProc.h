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

// A process: id, user and executable path.
class TarvelleProc : public TableRecord<TarvelleProc> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kProc;
    static constexpr Field kFields[] = {{"pid", FieldKind::U32}, {"uid", FieldKind::U32}, {"path", FieldKind::String}};

    TarvelleProc() = default;
    explicit TarvelleProc(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::uint32_t> pid() const { return optU32(*this, "pid"); }
    // In memory only: it travels as arg2 of the process insert request.
    std::optional<std::uint32_t> ppid() const { return optU32(*this, "ppid"); }
    std::optional<std::uint32_t> uid() const { return optU32(*this, "uid"); }
    std::optional<std::string> path() const { return optText(*this, "path"); }
    void setPid(std::optional<std::uint32_t> v) { setOptU32(*this, v, "pid"); }
    void setPPid(std::optional<std::uint32_t> v) { setOptU32(*this, v, "ppid"); }
    void setUid(std::optional<std::uint32_t> v) { setOptU32(*this, v, "uid"); }
    void setPath(std::optional<std::string> v) { setOptText(*this, std::move(v), "path"); }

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
