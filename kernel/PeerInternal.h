// What the peer's services share: building a message from its words, and a
// socket event's record.
#pragma once

#include <memory>

#include "SocketEvent.h"
#include "client/Transaction.h"

namespace tarvelle::kpeer {

inline MesgRef makeMesg(std::uint32_t tran, std::uint32_t act1, std::uint32_t act2, std::uint32_t act3) {
    auto m = std::make_shared<TarvelleMesg>(ValueMap{});
    m->setTran(tran);
    m->setAct1(act1);
    m->setAct2(act2);
    m->setAct3(act3);
    return m;
}

// The event's socket record (its wire form) under uniqueId.
Data sockRecord(const SocketEvent& e, std::uint32_t uniqueId);

}  // namespace tarvelle::kpeer
