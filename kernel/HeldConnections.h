// Connections held for the authorisation handler's verdict: the request to
// the handler, the verdict (or deferral) it answers, the time-out, the watch
// on the connecting process, and the verdict back to the event's source,
// which must outlive its held events. A connection that ends without the
// handler's answer is announced to the handler (HeldEnd), so its question
// leaves the agent's queue.
// Owns the held connections, their timers, the process watches and the
// recent outcomes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

    // The held connections asked of a client, or of one of its handlers.
    std::vector<std::uint32_t> askedOf(std::uint64_t client, std::optional<std::uint32_t> tran = {}) const;
    // The event a connection is held for; none once it has ended.
    const SocketEvent* event(std::uint32_t id) const;
    // Asks another handler, with a time-out of its own; the one asked before
    // hears that the question is no longer its own.
    void askAgain(std::uint32_t id, const RuleEntry& handler);
    // Ends a held connection without its handler's answer (why: HeldEnd).
    void end(std::uint32_t id, std::uint32_t verdict, std::uint32_t why);

    std::size_t count() const { return mHeld.size(); }
    // Test control: "held" (all, or one by id) and "verdict".
    nlohmann::json heldAnswer(const nlohmann::json& request) const;

private:
    struct Held {
        std::uint64_t client = 0;  // owner of the authorisation handler
        std::uint32_t tran = 0;
        std::uint32_t ruleId = 0;
        std::uint32_t eventId = 0;
        SocketEvent event;  // kept to decide it again when its agent goes
        EventLoop::TimerId timer = 0;
        bool deferred = false;
        bool watched = false;  // counted on its process's watch
    };
    struct Outcome {
        std::uint32_t verdict = 0;
        std::string how;
    };
    struct Watch {
        int fd = -1;
        std::size_t held = 0;
    };
    void ask(std::uint32_t id, Held& h, const RuleEntry& handler);
    void tellEnded(const Held& h, std::uint32_t id, std::uint32_t verdict, std::uint32_t why);
    void resolve(std::uint32_t id, std::uint32_t verdict, const char* how);
    bool watchProcess(std::uint32_t pid);
    void unwatchProcess(std::uint32_t pid);
    void processEnded(std::uint32_t pid);

    EventLoop& mLoop;
    Sessions& mSessions;
    const PeerSettings& mSettings;
    std::uint32_t mNextHeldId = 1;
    std::map<std::uint32_t, Held> mHeld;
    std::map<std::uint32_t, Watch> mWatches;    // pid -> its pidfd, shared by its held connections
    std::map<std::uint32_t, Outcome> mDecided;  // recent outcomes of held connections
    std::deque<std::uint32_t> mDecidedOrder;
};

}  // namespace tarvelle::kpeer
