// What the request declarations of the record classes name. The transactions
// and the kernel client are defined with the client, which builds and sends
// the requests; records only declare them.
#pragma once

#include <functional>
#include <memory>

#include "records/TarvelleMesg.h"

namespace tarvelle {

class Tarvelle;
class Transaction;
template <class Body>
class BodyTrans;
class EasyTrans;

using TransRef = std::shared_ptr<Transaction>;
using MesgRef = std::shared_ptr<TarvelleMesg>;

// The optional second argument of a callback.
using TransContext = std::shared_ptr<void>;
// The operation called on the callback object: (received transaction, context).
// The context is null when none was given.
using TransSelector = std::function<void(void* object, const TransRef& received, const TransContext& ctx)>;

}  // namespace tarvelle
