// Process, interface and socket listings; process changes, statistics and
// captured packets handed to their handlers. Owns the table of connections
// let through (the socket listing).
#pragma once

#include <optional>
#include <cstdint>
#include <map>

#include "RuleService.h"
#include "SocketEvent.h"
#include "Subscriptions.h"
#include <nlohmann/json.hpp>

namespace tarvelle::kpeer {

class Listings {
public:
    Listings(Sessions& sessions, Subscriptions& subs, const RuleService& rules, const PeerSettings& settings)
        : mSessions(sessions), mSubs(subs), mRules(rules), mSettings(settings) {}

    // Routes: select requests (act3 request) of each table.
    bool procSelect(Client& c, const TransRef& t);
    bool intfSelect(Client& c, const TransRef& t);
    bool sockSelect(Client& c, const TransRef& t);

    // A decided event: allowed connects and listens are listed until their disconnect.
    void trackSocket(const SocketEvent& e, std::uint32_t eventId, bool allowed);

    // Test control: "process-start", "process-exit", "stats-tick" and "packet".
    nlohmann::json processAnswer(const nlohmann::json& request, bool started);
    nlohmann::json statsAnswer(const nlohmann::json& request);
    // A rule's counters since start, sent to the statistics handlers when the
    // rule collects statistics; its statfreq in seconds then, else none.
    std::optional<std::uint32_t> ruleStatistics(std::uint32_t ruleId, std::uint64_t bytesSend, std::uint64_t pcktsSend,
                                                std::uint64_t bytesRecv, std::uint64_t pcktsRecv);
    nlohmann::json packetAnswer(const nlohmann::json& request);

private:
    Sessions& mSessions;
    Subscriptions& mSubs;
    const RuleService& mRules;
    const PeerSettings& mSettings;
    std::map<std::uint32_t, SocketEvent> mOpen;  // connections let through, by event id
};

}  // namespace tarvelle::kpeer
