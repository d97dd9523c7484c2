#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/Tarvelle.h"
#include "records/TarvelleRule.h"

namespace tarvelle {

// The few requests the daemon sends, on the daemon's own client (tests hand it
// one of their own). Each answers the queued transaction, or none when it was
// refused, and lets "AddTransException" of a full send queue through.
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
    // The saved rules are back in the peer's list; without callback.
    TransRef systInsertRulesIn();
    // systInsertHangupHandler:callbackSel:, systInsertUserHandler:callbackSel:,
    // systInsertGroupHandler:callbackSel:
    TransRef systInsertHangupHandler(Obj obj, Sel sel);
    TransRef systInsertUserHandler(Obj obj, Sel sel);
    TransRef systInsertGroupHandler(Obj obj, Sel sel);
    // insertLogrHandler:callbackSel:
    TransRef insertLogrHandler(Obj obj, Sel sel);

    Tarvelle& client() { return mClient; }

private:
    Tarvelle& mClient;
};

}  // namespace tarvelle
