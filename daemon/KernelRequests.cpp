/*
 * Forwards each daemon request to the static senders of TarvelleRule, TarvelleSyst and
 * TarvelleLogr, always passing the client given at construction, so tests can route every request
 * through their own client. Callback objects and selectors are moved straight through, and the
 * return value is whatever the sender answers.
 */
#include "daemon/KernelRequests.h"

#include "records/TarvelleLogr.h"
#include "records/TarvelleSyst.h"

namespace tarvelle {

TransRef KernelRequests::insertRule(const RuleRef& rule, Obj obj, Sel sel, Ctx ctx) {
    return TarvelleRule::insertRule(rule, false, std::move(obj), std::move(sel), std::move(ctx), &mClient);
}

TransRef KernelRequests::insertRuleChangeHandler(std::uint32_t list, std::uint32_t term, Obj obj, Sel sel) {
    return TarvelleRule::insertRuleChangeHandlerForList(list, term, std::move(obj), std::move(sel), &mClient);
}

TransRef KernelRequests::selectRule(std::uint32_t list, std::uint32_t term, Obj obj, Sel sel) {
    // The leading 0 fills the rule slot, so the selection is made by list and term only.
    return TarvelleRule::selectRule(0, list, term, std::move(obj), std::move(sel), &mClient);
}

TransRef KernelRequests::systInsertName(const std::string& name) {
    // Both nulls fill the callback object and selector slots, so no answer is routed back to the
    // daemon.
    return TarvelleSyst::systInsertName(name, nullptr, nullptr, &mClient);
}

TransRef KernelRequests::systInsertRulesIn() { return TarvelleSyst::systInsertRulesIn(nullptr, nullptr, &mClient); }

TransRef KernelRequests::systInsertHangupHandler(Obj obj, Sel sel) {
    return TarvelleSyst::systInsertHangupHandler(std::move(obj), std::move(sel), &mClient);
}

TransRef KernelRequests::systInsertUserHandler(Obj obj, Sel sel) {
    return TarvelleSyst::systInsertUserHandler(std::move(obj), std::move(sel), &mClient);
}

TransRef KernelRequests::systInsertGroupHandler(Obj obj, Sel sel) {
    return TarvelleSyst::systInsertGroupHandler(std::move(obj), std::move(sel), &mClient);
}

TransRef KernelRequests::insertLogrHandler(Obj obj, Sel sel) {
    return TarvelleLogr::insertLogrHandler(std::move(obj), std::move(sel), &mClient);
}

}  // namespace tarvelle
