#pragma once

#include <optional>

#include "client/Transaction.h"
#include "records/TarvelleSock.h"

namespace tarvelle {

// Socket events never send their body: a record without binary form goes
// out as the message alone.
class SockTrans : public BodyTrans<TarvelleSock> {
public:
    using BodyTrans::BodyTrans;
    std::optional<Data> serializeBody() const override { return std::nullopt; }
};

}  // namespace tarvelle
