/*
 * Registers TarvelleIntf and IntfTrans for Act1::kInterface at static initialization.
 */
#include "records/TarvelleIntf.h"

namespace tarvelle {

namespace {

[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleIntf, IntfTrans>(Act1::kInterface, "TarvelleIntfDeserializeException");

}  // namespace

}  // namespace tarvelle
