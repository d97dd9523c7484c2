#include "records/TarvelleLogr.h"

namespace tarvelle {

namespace {

constexpr Field kLogrFields[] = {{"ctrl", FieldKind::U32}, {"tran", FieldKind::U32}, {"data", FieldKind::String}};

[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleLogr, LogrTrans>(Act1::kLog, "TarvelleLogrDeserializeException");

}  // namespace

void TarvelleLogr::encode(Data& out) {
    hton32(out, kTag);
    encodeFields(out, kLogrFields);
}

void TarvelleLogr::decode(Cursor& in) { decodeFields(in, kLogrFields); }

}  // namespace tarvelle
