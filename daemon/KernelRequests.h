#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/Tarvelle.h"
#include "records/TarvelleRule.h"

namespace tarvelle {

// The few requests the daemon sends, each built with the request words of the
// kernel conversation and queued on the client (handler first, then the send
// queue). Every operation answers the queued transaction, or none when it
// refused to build one, and lets "AddTransException" of a full send queue
// through to the caller.
class KernelRequests {
public:
    using Obj = std::shared_ptr<void>;
    using Sel = Transaction::Selector;
    using Ctx = Transaction::Context;

    explicit KernelRequests(Tarvelle& client) : mClient(client) {}

    // insertRule:withBlocking:callbackObj:callbackSel:callbackCtx: -- sends the
    // rule as given; without callback the transaction id is 0.
    TransRef insertRule(const RuleRef& rule, Obj obj, Sel sel, Ctx ctx);
    // insertRuleChangeHandlerForList:andTerm:callbackObj:callbackSel:
    TransRef insertRuleChangeHandler(std::uint32_t list, std::uint32_t term, Obj obj, Sel sel);
    // selectRule:list:term:callbackObj:callbackSel: (no rule)
    TransRef selectRule(std::uint32_t list, std::uint32_t term, Obj obj, Sel sel);
    // systInsertName:callbackObj:callbackSel: without callback.
    TransRef systInsertName(const std::string& name);
    // systInsertHangupHandler:callbackSel:, systInsertUserHandler:callbackSel:,
    // systInsertGroupHandler:callbackSel:
    TransRef systInsertHangupHandler(Obj obj, Sel sel);
    TransRef systInsertUserHandler(Obj obj, Sel sel);
    TransRef systInsertGroupHandler(Obj obj, Sel sel);

    Tarvelle& client() { return mClient; }

private:
    TransRef systHandler(std::uint32_t which, Obj obj, Sel sel);

    Tarvelle& mClient;
};

}  // namespace tarvelle
