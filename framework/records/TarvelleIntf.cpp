#include "records/TarvelleIntf.h"

namespace tarvelle {

namespace {

constexpr Field kIntfFields[] = {
    {"name", FieldKind::String}, {"unit", FieldKind::U32}, {"type", FieldKind::U32}, {"fullname", FieldKind::String}};

[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleIntf, IntfTrans>(Act1::kInterface, "TarvelleIntfDeserializeException");

}  // namespace

void TarvelleIntf::encode(Data& out) {
    hton32(out, kTag);
    encodeFields(out, kIntfFields);
}

void TarvelleIntf::decode(Cursor& in) { decodeFields(in, kIntfFields); }

}  // namespace tarvelle
