#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/AccountLists.h"
#include "records/RecordAccess.h"
#include "records/RequestTypes.h"

namespace tarvelle {

class Tarvelle;

class TarvelleSyst;
using SystTrans = BodyTrans<TarvelleSyst>;

inline constexpr Field kSystFields[] = {{"ctrl", FieldKind::U32}, {"tran", FieldKind::U32}, {"data", FieldKind::Blob}};

// A system record: client names, user and group lists. The control and
// transaction words belong to the kernel side and are copied as they are.
class TarvelleSyst : public TableRecord<TarvelleSyst, kSystFields> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kSyst;

    TarvelleSyst() = default;
    explicit TarvelleSyst(const ValueMap& values) : TableRecord(values) {}

    std::optional<std::uint32_t> ctrl() const { return slotWord(slotOf("ctrl")); }
    std::optional<std::uint32_t> tran() const { return slotWord(slotOf("tran")); }
    const Data* data() const { return slotBlob(slotOf("data")); }
    void setCtrl(std::optional<std::uint32_t> v) { setSlotWord(slotOf("ctrl"), v); }
    void setTran(std::optional<std::uint32_t> v) { setSlotWord(slotOf("tran"), v); }
    void setData(std::optional<Data> v) { setSlotBlob(slotOf("data"), std::move(v)); }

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

    // Requests on the kernel client (client null: the process's client). Each
    // answers the queued transaction, or none when refused; a full send queue
    // raises "AddTransException" and leaves nothing registered.

    // The client's name travels in the message's own data, every byte of it
    // and no terminator.
    static std::shared_ptr<SystTrans> systInsertName(const std::string& name, std::shared_ptr<void> obj,
                                                     TransSelector sel, Tarvelle* client = nullptr);
    // The daemon's word that its saved rules are back in the peer's list.
    static std::shared_ptr<SystTrans> systInsertRulesIn(std::shared_ptr<void> obj, TransSelector sel,
                                                        Tarvelle* client = nullptr);
    // Handler registrations: each needs a callback.
    static std::shared_ptr<SystTrans> systInsertHangupHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                              Tarvelle* client = nullptr);
    static std::shared_ptr<SystTrans> systInsertUserHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                            Tarvelle* client = nullptr);
    static std::shared_ptr<SystTrans> systInsertGroupHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                             Tarvelle* client = nullptr);
    static std::shared_ptr<SystTrans> systDeleteHandler(std::shared_ptr<void> obj, TransSelector sel,
                                                        Tarvelle* client = nullptr);
    static std::shared_ptr<SystTrans> systAuthorize(std::uint32_t first, std::uint32_t timeout,
                                                    std::shared_ptr<void> obj, TransSelector sel,
                                                    TransContext ctx, Tarvelle* client = nullptr);
    static std::shared_ptr<SystTrans> systDeauthorize(std::uint32_t first, std::shared_ptr<void> obj,
                                                      TransSelector sel, TransContext ctx,
                                                      Tarvelle* client = nullptr);
    static std::shared_ptr<SystTrans> systHangup(std::shared_ptr<void> obj, TransSelector sel,
                                                 TransContext ctx, Tarvelle* client = nullptr);
    // A text for the user, shown by the agents as a rule-action notice (only
    // a root client may post one). The reply's arg1 counts the handlers told.
    static std::shared_ptr<SystTrans> systNotice(const std::string& text, std::shared_ptr<void> obj,
                                                 TransSelector sel, Tarvelle* client = nullptr);
    // The list questions: each needs a callback.
    static std::shared_ptr<SystTrans> systSelectUserList(std::shared_ptr<void> obj, TransSelector sel,
                                                         TransContext ctx, Tarvelle* client = nullptr);
    static std::shared_ptr<SystTrans> systSelectGroupList(std::shared_ptr<void> obj, TransSelector sel,
                                                          TransContext ctx, Tarvelle* client = nullptr);
    // Queue listReply under the request's transaction id; nothing registered.
    static std::shared_ptr<SystTrans> systReplyWithUserList(const TransRef& request, const AccountMap* list,
                                                            Tarvelle* client = nullptr);
    static std::shared_ptr<SystTrans> systReplyWithGroupList(const TransRef& request, const AccountMap* list,
                                                             Tarvelle* client = nullptr);
private:
    AccountList list(AccountKind kind) const;
    bool setList(const AccountMap* list, AccountKind kind);
};

}  // namespace tarvelle
