/*
 * Registers TarvelleProc as the body of process requests at static initialization.
 */
#include "records/TarvelleProc.h"

namespace tarvelle {

namespace {

[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleProc, ProcTrans>(Act1::kProcess, "TarvelleProcDeserializeException");

}  // namespace

}  // namespace tarvelle
