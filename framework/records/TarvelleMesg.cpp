/*
 * Hands each new message header a fresh transaction id, and reserves room before the table codec
 * appends the header and payload.
 */
#include "records/TarvelleMesg.h"

namespace tarvelle {

std::atomic<std::uint32_t> gTransId{0};

std::uint32_t nextTransId() {
    std::uint32_t id;
    do {
        // fetch_add answers the old value; at 0xFFFFFFFF the sum wraps to 0, so the loop takes 1.
        id = gTransId.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

TarvelleMesg::TarvelleMesg() { setTran(nextTransId()); }

TarvelleMesg::TarvelleMesg(const ValueMap& values) : TableRecord(values) {}

void TarvelleMesg::setData(std::optional<Data> d) { setSlotBlob(slotOf("data"), std::move(d)); }

void TarvelleMesg::encode(Data& out) const {
    out.reserve(out.size() + 44 + (data() ? data()->size() : 0));
    TableRecord::encode(out);
}

}  // namespace tarvelle
