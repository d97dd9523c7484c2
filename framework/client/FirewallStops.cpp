/*
 * Runs the firewall's stop steps in order through one PrivilegedSequence: tarvelled, then
 * whichprocd, then the client without unloading the kernel peer, then the peer. It records each
 * step's success and the sequence's collected failure text.
 */
#include "client/FirewallStops.h"

#include "client/Tarvelle.h"

namespace tarvelle {

FirewallStops FirewallStops::run(Tarvelle& client, const Step& stopDaemon, const Step& stopPid2Path,
                                 const Step& stopPeer) {
    PrivilegedSequence steps;
    FirewallStops done;
    done.daemon = steps.step(stopDaemon, "Failed to stop tarvelled.");
    done.pid2Path = steps.step(stopPid2Path, "Failed to stop whichprocd.");
    client.setUnloadKextOnStop(false);
    client.stop();
    done.peer = steps.step(stopPeer, "Failed to stop Tarvelle.framework.");
    done.failures = steps.failureText();
    return done;
}

}  // namespace tarvelle
