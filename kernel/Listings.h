// Process, interface and socket listings; process changes, statistics and
// captured packets handed to their handlers. Owns the table of connections
// let through (the socket listing).
#pragma once

#include <optional>
#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>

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
    bool collectsStatistics(std::uint32_t ruleId) const;
    nlohmann::json packetAnswer(const nlohmann::json& request);
    // Whether the rule captures its connections' packets.
    bool capturesPackets(std::uint32_t ruleId) const;
    // A captured packet to the packet handlers, its payload cut to what one
    // record holds; the bytes sent. direction: ConnDirection::kOutgoing for
    // a packet this machine sent, kIncoming for one it received.
    std::size_t capturedPacket(std::uint32_t ruleId, std::uint32_t localAddr, std::uint16_t localPort,
                               std::uint32_t remoteAddr, std::uint16_t remotePort, std::uint32_t direction,
                               std::string_view payload);

private:
    std::size_t payloadRoom() const;
    std::size_t sendPacket(std::uint32_t uniqueId, std::uint32_t localAddr, std::uint16_t localPort,
                           std::uint32_t remoteAddr, std::uint16_t remotePort, std::uint32_t direction,
                           std::string_view payload);

    Sessions& mSessions;
    Subscriptions& mSubs;
    const RuleService& mRules;
    const PeerSettings& mSettings;
    // A disconnect names its socket by protocol, ends and owner.
    using SocketKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
    static SocketKey socketKey(const SocketEvent& e);

    std::map<std::uint32_t, SocketEvent> mOpen;  // connections let through, by event id
    std::multimap<SocketKey, std::uint32_t> mOpenByKey;  // their event ids; of equal keys the oldest first
};

}  // namespace tarvelle::kpeer
