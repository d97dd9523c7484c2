#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "client/Transaction.h"
#include "client/UserGroupLists.h"
#include "records/RecordAccess.h"

namespace tarvelle {

class TarvelleSyst;
using SystTrans = BodyTrans<TarvelleSyst>;

// A system record: client names, user and group lists. The control and
// transaction words belong to the kernel side and are copied as they are.
class TarvelleSyst : public TableRecord<TarvelleSyst> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kSyst;
    static constexpr Field kFields[] = {{"ctrl", FieldKind::U32}, {"tran", FieldKind::U32}, {"data", FieldKind::Blob}};

    TarvelleSyst() = default;
    explicit TarvelleSyst(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::uint32_t> ctrl() const { return optU32(*this, "ctrl"); }
    std::optional<std::uint32_t> tran() const { return optU32(*this, "tran"); }
    const Data* data() const { return dataForKey("data"); }
    void setCtrl(std::optional<std::uint32_t> v) { setOptU32(*this, v, "ctrl"); }
    void setTran(std::optional<std::uint32_t> v) { setOptU32(*this, v, "tran"); }
    void setData(std::optional<Data> v) { setOptData(*this, std::move(v), "data"); }

    // The list carried in "data" as an XML property list. None when "data" is
    // absent, is no property list, or its top level is not a dictionary.
    AccountList userList() const;
    AccountList groupList() const;
    // Stores the list under "data" as an XML property list. No list removes
    // "data" (true); a list that cannot be written leaves "data" absent and
    // answers false.
    bool setUserList(const AccountMap* list) { return setList(list, AccountKind::Users); }
    bool setGroupList(const AccountMap* list) { return setList(list, AccountKind::Groups); }

    // systReplyWithUserList:userList: and systReplyWithGroupList:groupList:
    // without the queueing: copies of the request's message and system record
    // (same transaction id, words, ctrl and tran) with act3 1 and the list.
    // A request without a record gets a fresh one. A list that cannot be
    // encoded gets the failure reply (act3 0x20000, no body), never a success
    // without list. None when the request has no message.
    static std::shared_ptr<SystTrans> listReply(const TransRef& request, const AccountMap* list, AccountKind kind);

private:
    AccountList list(AccountKind kind) const;
    bool setList(const AccountMap* list, AccountKind kind);
};

}  // namespace tarvelle
