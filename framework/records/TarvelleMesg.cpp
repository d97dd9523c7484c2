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

TarvelleMesg::TarvelleMesg() { setTran(nextTransId()); }

TarvelleMesg::TarvelleMesg(const ValueMap& values) : TableRecord(values) {}

void TarvelleMesg::setData(std::optional<Data> d) {
    setObject(d ? std::optional<Value>(std::move(*d)) : std::nullopt, "data");
}

void TarvelleMesg::encode(Data& out) {
    out.reserve(out.size() + 44 + (data() ? data()->size() : 0));
    TableRecord::encode(out);
}

}  // namespace tarvelle
