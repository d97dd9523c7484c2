#include "records/TarvelleStat.h"

namespace tarvelle {

namespace {

constexpr Field kStatFields[] = {
    {"id", FieldKind::U32},         {"updt_sec", FieldKind::U64},   {"bytes_send", FieldKind::U64},
    {"pckts_send", FieldKind::U64}, {"bytes_recv", FieldKind::U64}, {"pckts_recv", FieldKind::U64},
};

[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleStat, StatTrans>(Act1::kStatistics, "TarvelleStatDeserializeException");

}  // namespace

void TarvelleStat::encode(Data& out) {
    hton32(out, kTag);
    encodeFields(out, kStatFields);
}

void TarvelleStat::decode(Cursor& in) { decodeFields(in, kStatFields); }

}  // namespace tarvelle
