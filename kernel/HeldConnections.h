// Connections held for the authorisation handler's verdict: the request to
// the handler, the verdict (or deferral) it answers, the time-out, and the
// verdict back to the event's source, which must outlive its held events.
// Owns the held connections, their timers and the recent outcomes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "EventLoop.h"
#include "RuleTable.h"
#include "Sessions.h"
#include "SocketEvent.h"
#include <nlohmann/json.hpp>

namespace tarvelle::kpeer {

class HeldConnections {
public:
    HeldConnections(EventLoop& loop, Sessions& sessions, const PeerSettings& settings)
        : mLoop(loop), mSessions(sessions), mSettings(settings) {}
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // Asks the handler rule's owner about the event (its socket record in
    // body, whose uniqueid is the held id); answers the held id.
    std::uint32_t hold(const RuleEntry& handler, const SocketEvent& event, std::uint32_t eventId,
                       std::uint32_t ruleId);

    // Route: socket authorize with a verdict from the handler's connection.
    bool verdict(Client& c, const TransRef& t);
    // The client's held connections get the default verdict.
    void clientGone(std::uint64_t client);

    std::size_t count() const { return mHeld.size(); }
    // Test control: "held" (all, or one by id) and "verdict".
    nlohmann::json heldAnswer(const nlohmann::json& request) const;

private:
    struct Held {
        std::uint64_t client = 0;  // owner of the authorisation handler
        std::uint32_t tran = 0;
        std::uint32_t ruleId = 0;
        std::uint32_t eventId = 0;
        SocketEventSource* source = nullptr;
        EventLoop::TimerId timer = 0;
        bool deferred = false;
    };
    struct Outcome {
        std::uint32_t verdict = 0;
        std::string how;
    };
    void resolve(std::uint32_t id, std::uint32_t verdict, const char* how);

    EventLoop& mLoop;
    Sessions& mSessions;
    const PeerSettings& mSettings;
    std::uint32_t mNextHeldId = 1;
    std::map<std::uint32_t, Held> mHeld;
    std::map<std::uint32_t, Outcome> mDecided;  // recent outcomes of held connections
    std::deque<std::uint32_t> mDecidedOrder;
};

}  // namespace tarvelle::kpeer
