// The user and group lists the system record carries between processes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace tarvelle
