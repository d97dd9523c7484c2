#include "records/TarvelleMesg.h"

namespace tarvelle {

std::atomic<std::uint32_t> gTransId{0};

std::uint32_t nextTransId() {
    std::uint32_t id;
    do {
        id = gTransId.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

namespace {

constexpr Field kMesgFields[] = {
    {"tran", FieldKind::U32}, {"act1", FieldKind::U32}, {"act2", FieldKind::U32},
    {"act3", FieldKind::U32}, {"arg1", FieldKind::U32}, {"arg2", FieldKind::U32},
    {"arg3", FieldKind::U32}, {"arg4", FieldKind::U32}, {"arg5", FieldKind::U32},
    {"data", FieldKind::Blob},
};

}  // namespace

TarvelleMesg::TarvelleMesg() { setTran(nextTransId()); }

TarvelleMesg::TarvelleMesg(const ValueMap& values) : TarvelleObject(values) {}

void TarvelleMesg::setData(std::optional<Data> d) {
    setObject(d ? std::optional<Value>(std::move(*d)) : std::nullopt, "data");
}

void TarvelleMesg::encode(Data& out) {
    out.reserve(out.size() + 44 + (data() ? data()->size() : 0));
    hton32(out, kTag);
    encodeFields(out, kMesgFields);
}

void TarvelleMesg::decode(Cursor& in) { decodeFields(in, kMesgFields); }

CodableRef TarvelleMesg::clone() const { return std::make_shared<TarvelleMesg>(values()); }

}  // namespace tarvelle
