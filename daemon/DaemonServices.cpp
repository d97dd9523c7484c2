// The daemon's registrations for the user and group lists and the hang-up,
// and the entry points of the DNS feed, the connection logs and the process
// watch. Only the registrations and the loader's start are in place here;
// the answering services live in their own files as they are added.
#include "daemon/TarvelleDaemon.h"

namespace tarvelle {

bool TarvelleDaemon::registerSystUserGroupHandler() {
    mRequests.systInsertHangupHandler(self(), Transaction::selector(&TarvelleDaemon::systHangupCallback));
    const auto lists = Transaction::selector(&TarvelleDaemon::systUserGroupHandlerCallback);
    mRequests.systInsertUserHandler(self(), lists);
    mRequests.systInsertGroupHandler(self(), lists);
    return true;
}

// Not answered yet: the requester's own wait ends it.
void TarvelleDaemon::systUserGroupHandlerCallback(const TransRef&, const Ctx&) {}

void TarvelleDaemon::systHangupCallback(const TransRef& received, const Ctx&) {
    if (!received->mesg() || received->mesg()->act2() == Act2::kInsert) return;
    keventStop();
    requestRuleListing();
}

bool TarvelleDaemon::loadDnsCache() { return true; }
bool TarvelleDaemon::registerDnsLookup() { return true; }
bool TarvelleDaemon::registerProcLookup() { return true; }
bool TarvelleDaemon::keventStart() { return true; }
void TarvelleDaemon::keventStop() {}

}  // namespace tarvelle
