/*
 * Registers TarvelleStat as the body type of statistics messages, carried in StatTrans
 * transactions.
 */
#include "records/TarvelleStat.h"

namespace tarvelle {

namespace {

// The flag is never read; only the registration call's effect matters.
[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleStat, StatTrans>(Act1::kStatistics, "TarvelleStatDeserializeException");

}  // namespace

}  // namespace tarvelle
