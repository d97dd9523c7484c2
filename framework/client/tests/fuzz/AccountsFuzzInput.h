// One fuzz input through the account-list reader (the user and group lists
// passed between processes), then round trip through the writer: shared by
// the libFuzzer target and the regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/UserGroupLists.h"
#include "support/FuzzSupport.h"

namespace tarvelle::test {

// The first byte picks users or groups; the rest is the property list.
inline void accountsFuzzOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const AccountKind kind = (data[0] & 1) ? AccountKind::Groups : AccountKind::Users;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const AccountList list = accountListFromXml(text, kind);
    if (!list) return;
    const std::string xml = accountListToXml(*list, kind);
    const AccountList back = accountListFromXml(xml, kind);
    fuzzCheck(back != nullptr, "a written list is read back");
    fuzzCheck(*back == *list, "read, write, read gives the same list");
}

}  // namespace tarvelle::test
