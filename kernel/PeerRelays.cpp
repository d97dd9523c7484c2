// Relays between the applications and the daemon, and the peer's own
// questions to the daemon.
#include "PeerInternal.h"

namespace tarvelle::kpeer {

void KernelPeer::expireRelays(Clock::time_point) {}

std::optional<KernelPeer::Clock::time_point> KernelPeer::nextRelayDeadline() const { return std::nullopt; }

}  // namespace tarvelle::kpeer
