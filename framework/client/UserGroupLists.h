#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "records/AccountLists.h"

namespace tarvelle {

// The XML property list that carries a list between processes.
std::string accountListToXml(const AccountMap& list, AccountKind kind);
// None when the text is not a property list or its root is not a dictionary.
AccountList accountListFromXml(std::string_view xml, AccountKind kind);

// The local user and group lists that a kernel client holds.
class UserGroupLists {
public:
    // Read from the account files that Paths names; none when unreadable.
    static AccountList getLocalUserList();
    static AccountList getLocalGroupList();
    static AccountList readUserFile(const std::string& path);
    static AccountList readGroupFile(const std::string& path);

    // True when a list is held afterwards; reads only when none is held yet.
    bool initLocalUserList();
    bool initLocalGroupList();

    AccountList localUsers() const;
    AccountList localGroups() const;
    void setLocalUserList(AccountList list);   // setLocalUserList:
    void setLocalGroupList(AccountList list);  // setLocalGroupList:

private:
    mutable std::mutex mLock;
    AccountList mUsers;
    AccountList mGroups;
};

}  // namespace tarvelle
