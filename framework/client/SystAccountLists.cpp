// The system record's account lists, kept in its "data" as the client's XML
// property lists, and the list replies the daemon sends.
#include <string>

#include "client/Transaction.h"
#include "client/UserGroupLists.h"
#include "records/TarvelleSyst.h"

namespace tarvelle {

AccountList TarvelleSyst::list(AccountKind kind) const {
    const Data* d = data();
    if (!d || d->empty()) return nullptr;
    // A terminated copy, so the parser never has a reason to look past the bytes received.
    const std::string xml(d->begin(), d->end());
    return accountListFromXml(xml, kind);
}

AccountList TarvelleSyst::userList() const { return list(AccountKind::Users); }
AccountList TarvelleSyst::groupList() const { return list(AccountKind::Groups); }

bool TarvelleSyst::setList(const AccountMap* list, AccountKind kind) {
    setData(std::nullopt);
    if (!list) return true;
    const std::string xml = accountListToXml(*list, kind);
    if (xml.empty()) return false;
    setData(Data(xml.begin(), xml.end()));
    return true;
}

std::shared_ptr<SystTrans> TarvelleSyst::listReply(const TransRef& request, const AccountMap* list, AccountKind kind) {
    if (!request || !request->mesg()) return nullptr;
    auto mesg = std::make_shared<TarvelleMesg>(request->mesg()->values());
    auto received = std::dynamic_pointer_cast<TarvelleSyst>(request->body());
    auto body = received ? std::make_shared<TarvelleSyst>(received->values()) : std::make_shared<TarvelleSyst>();
    if (!body->setList(list, kind)) {
        mesg->setAct3(Act3::kListFailed);
        return std::make_shared<SystTrans>(std::move(mesg), nullptr);
    }
    mesg->setAct3(Act3::kSuccess);
    return std::make_shared<SystTrans>(std::move(mesg), std::move(body));
}

}  // namespace tarvelle
