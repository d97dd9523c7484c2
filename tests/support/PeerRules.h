// The kernel peer's rule list as its test control answers it, for tests that
// check what the peer holds and where.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/Paths.h"
#include "PeerControl.h"

namespace tarvelle::test {

// Every rule with its words, in the peer's order.
inline nlohmann::json peerRules() {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), std::string("rules"));
    return answer ? (*answer)["rules"] : nlohmann::json::array();
}

// One word ("position", "ruleid" ...) of the rule with this unique id; 0 when
// the peer holds none.
inline std::uint32_t peerRuleWord(std::uint32_t uniqueId, const char* word) {
    for (const auto& r : peerRules())
        if (r.value("uniqueid", 0u) == uniqueId) return r.value(word, 0u);
    return 0;
}

// The unique ids of one term, of one list when given, in the peer's order.
inline std::vector<std::uint32_t> peerOrderOf(std::uint32_t term, std::optional<std::uint32_t> list = std::nullopt) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : peerRules())
        if (r.value("term", 0u) == term && (!list || r.value("list", 0u) == *list)) ids.push_back(r.value("uniqueid", 0u));
    return ids;
}

}  // namespace tarvelle::test
