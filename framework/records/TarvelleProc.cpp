#include "records/TarvelleProc.h"

namespace tarvelle {

namespace {

constexpr Field kProcFields[] = {{"pid", FieldKind::U32}, {"uid", FieldKind::U32}, {"path", FieldKind::String}};

[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleProc, ProcTrans>(Act1::kProcess, "TarvelleProcDeserializeException");

}  // namespace

void TarvelleProc::encode(Data& out) {
    hton32(out, kTag);
    encodeFields(out, kProcFields);
}

void TarvelleProc::decode(Cursor& in) { decodeFields(in, kProcFields); }

}  // namespace tarvelle
