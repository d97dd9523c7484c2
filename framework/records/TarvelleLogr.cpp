/*
 * Registers TarvelleLogr and LogrTrans for Act1::kLog at static initialization.
 */
#include "records/TarvelleLogr.h"

namespace tarvelle {

namespace {

[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleLogr, LogrTrans>(Act1::kLog, "TarvelleLogrDeserializeException");

}  // namespace

}  // namespace tarvelle
