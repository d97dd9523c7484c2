// The body records the reader turns into transactions, registered while the
// library loads.
#include "client/SockTrans.h"
#include "client/Transaction.h"
#include "records/TarvelleIntf.h"
#include "records/TarvelleLogr.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleStat.h"
#include "records/TarvelleSyst.h"

namespace tarvelle {

namespace {

// Each registerBody call links an Act1 kind to a record type, a transaction type and an exception
// name. The && chain runs left to right and stops at the first false, so a failing registration
// leaves the kinds after it unregistered. Initialising a namespace-scope constant runs the chain
// during static initialisation, and maybe_unused silences the unread variable.
[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleRule, RuleTrans>(Act1::kRule, "TarvelleRuleDeserializeException") &&
    registerBody<TarvelleSock, SockTrans>(Act1::kSocket, "TarvelleSockDeserializeException") &&
    registerBody<TarvelleProc, ProcTrans>(Act1::kProcess, "TarvelleProcDeserializeException") &&
    registerBody<TarvelleLogr, LogrTrans>(Act1::kLog, "TarvelleLogrDeserializeException") &&
    registerBody<TarvelleIntf, IntfTrans>(Act1::kInterface, "TarvelleIntfDeserializeException") &&
    registerBody<TarvelleSyst, SystTrans>(Act1::kSystem, "TarvelleSystDeserializeException") &&
    registerBody<TarvelleStat, StatTrans>(Act1::kStatistics, "TarvelleStatDeserializeException") &&
    registerBody<TarvellePckt, PcktTrans>(Act1::kPacket, "TarvellePcktDeserializeException");

}  // namespace

}  // namespace tarvelle
