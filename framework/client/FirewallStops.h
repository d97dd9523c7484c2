#pragma once

#include <functional>
#include <string>

#include "client/Privileged.h"

namespace tarvelle {

class Tarvelle;

// Switching the firewall off, after the hang-up and its wait, as both
// applications do it: tarvelled, whichprocd, then the client and the peer.
// Every stop is tried, so one failure leaves as little running as possible;
// after a refused password nothing more is asked.
struct FirewallStops {
    bool daemon = false;
    bool pid2Path = false;
    bool peer = false;
    std::string failures;  // the texts of the stops that failed, one a line

    using Step = std::function<PrivilegedExec::Outcome()>;
    // The client is stopped before stopPeer.
    static FirewallStops run(Tarvelle& client, const Step& stopDaemon, const Step& stopPid2Path, const Step& stopPeer);
};

}  // namespace tarvelle
