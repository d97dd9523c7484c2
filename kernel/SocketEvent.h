// A socket operation as it enters the peer, whatever reported it (the test
// control today, real traffic later). Matching and delivery see only this.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/ProtocolNumbers.h"

namespace tarvelle::kpeer {

// Event bits (log events carry them in arg5) and socket record directions.
namespace EventKind = ::tarvelle::EventKind;
namespace SockDirection = ::tarvelle::SockDirection;
class SocketEventSource;

struct SocketEvent {
    std::uint32_t kind = EventKind::kConnect;
    std::uint32_t proto = 6;  // IPPROTO_TCP or IPPROTO_UDP
    std::uint32_t localAddr = 0;
    std::uint32_t localPort = 0;
    std::uint32_t remoteAddr = 0;
    std::uint32_t remotePort = 0;
    std::string localName;
    std::string remoteName;
    std::string interface;
    std::uint32_t direction = SockDirection::kOutgoing;
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::optional<std::string> path;  // none: the peer reads /proc/PID/exe
    std::vector<std::uint32_t> gids;  // empty: the user's groups from the account database
    SocketEventSource* source = nullptr;  // none: nobody waits for the verdict
};

// The path of the event's process, read from /proc/PID/exe when it has none.
void fillProcessPath(SocketEvent& e);

// What the peer decided for one event.
struct Decision {
    enum class Verdict { Allow, Deny, Held } verdict = Verdict::Allow;
    std::uint32_t heldId = 0;    // Held: the held-connection id
    std::uint32_t ruleId = 0;    // the deciding rule; 0 for the default verdict
    std::uint32_t eventId = 0;   // the socket record's uniqueid
};

// Where a socket event came from. The peer calls verdict() on the loop
// thread once a held event is decided (an answer, a time-out, the
// answering client gone).
class SocketEventSource {
public:
    virtual ~SocketEventSource() = default;
    virtual void verdict(std::uint32_t eventId, Decision::Verdict verdict) = 0;
};

// Where socket events come from. A source hands each event to the sink on
// the peer's own thread.
class SocketEventSink {
public:
    virtual ~SocketEventSink() = default;
    virtual Decision socketEvent(SocketEvent event) = 0;
};

}  // namespace tarvelle::kpeer
