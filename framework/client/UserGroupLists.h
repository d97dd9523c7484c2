#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelle {

// One user or group. A value the account record lacks is absent.
struct AccountEntry {
    std::optional<std::string> name;      // "name": login or group name
    std::optional<std::string> realname;  // "realname": full name (users only on Linux)
    std::optional<std::int64_t> id;       // "uid" or "gid"

    bool operator==(const AccountEntry&) const = default;
};

// Keyed by the id as decimal text ("501").
using AccountMap = std::map<std::string, AccountEntry>;
// Never changed once made: a new list replaces the held one in one step and
// readers keep the one they obtained.
using AccountList = std::shared_ptr<const AccountMap>;

enum class AccountKind { Users, Groups };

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
