// The daemon's entry point of the connection logs.
#include "daemon/TarvelleDaemon.h"

namespace tarvelle {

bool TarvelleDaemon::registerLogrHandler() { return true; }

}  // namespace tarvelle
