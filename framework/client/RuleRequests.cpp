// Rule requests to the kernel peer.
#include "client/RequestBuilder.h"
#include "records/TarvelleRule.h"

namespace tarvelle {

using requests::Answer;
using requests::callback;
using requests::Words;

namespace {

// A rule change: the rule's words, and the rule as body when it goes with it.
std::shared_ptr<RuleTrans> changeRule(std::uint32_t act2, std::uint32_t arg1, const RuleRef& rule, bool withBody,
                                      requests::Callback cb, Tarvelle* client) {
    // Fills arg1 with the given word and arg2..arg4 with list type, term and position (0 when
    // unset); arg5 stays 0.
    Words w{Act1::kRule, act2, arg1, rule->listType().value_or(0), rule->term().value_or(0),
            rule->position().value_or(0)};
    // With withBody false the body is null. Under Answer::Change, a missing callback leaves
    // nothing registered and sets the transaction id to 0.
    return requests::send<RuleTrans>(client, w, withBody ? rule : nullptr, std::move(cb), Answer::Change);
}

}  // namespace

std::shared_ptr<RuleTrans> TarvelleRule::insertRuleHandler(std::uint32_t list, std::uint32_t term, std::uint32_t type,
                                                           std::shared_ptr<void> obj, Transaction::Selector sel,
                                                           Transaction::Context ctx, Tarvelle* client) {
    // Answer::Required: without obj and sel, this returns null and sends nothing. list, term and
    // type go in arg1..arg3, with no body.
    return requests::send<RuleTrans>(client, Words{Act1::kRule, Act2::kInsert, list, term, type}, nullptr,
                                     callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Required);
}

std::shared_ptr<RuleTrans> TarvelleRule::insertRuleChangeHandlerForList(std::uint32_t list, std::uint32_t term,
                                                                        std::shared_ptr<void> obj,
                                                                        Transaction::Selector sel, Tarvelle* client) {
    // Same as insertRuleHandler, with the type fixed to kRuleChange.
    return requests::send<RuleTrans>(client, Words{Act1::kRule, Act2::kInsert, list, term, HandlerType::kRuleChange},
                                     nullptr, callback(std::move(obj), std::move(sel)), Answer::Required);
}

std::shared_ptr<RuleTrans> TarvelleRule::insertRule(const RuleRef& rule, bool, std::shared_ptr<void> obj,
                                                    Transaction::Selector sel, Transaction::Context ctx,
                                                    Tarvelle* client) {
    // A null rule sends nothing; the bool parameter is ignored here and in the other change
    // methods.
    if (!rule) return nullptr;
    // Here, not in the sender thread's encode: the caller owns the rule.
    rule->ensureIdentity();
    // An insert has no rule id yet, so arg1 is 0.
    return changeRule(Act2::kInsert, 0, rule, true, callback(std::move(obj), std::move(sel), std::move(ctx)), client);
}

std::shared_ptr<RuleTrans> TarvelleRule::updateRule(const RuleRef& rule, bool, std::shared_ptr<void> obj,
                                                    Transaction::Selector sel, Transaction::Context ctx,
                                                    Tarvelle* client) {
    if (!rule) return nullptr;
    rule->ensureIdentity();
    // arg1 carries the rule id, read after ensureIdentity, or 0 when it has none.
    return changeRule(Act2::kUpdate, rule->ruleId().value_or(0), rule, true,
                      callback(std::move(obj), std::move(sel), std::move(ctx)), client);
}

std::shared_ptr<RuleTrans> TarvelleRule::deleteRule(const RuleRef& rule, bool, std::shared_ptr<void> obj,
                                                    Transaction::Selector sel, Transaction::Context ctx,
                                                    Tarvelle* client) {
    if (!rule) return nullptr;
    rule->ensureIdentity();
    // A delete sends only the words and no rule body.
    return changeRule(Act2::kDelete, rule->ruleId().value_or(0), rule, false,
                      callback(std::move(obj), std::move(sel), std::move(ctx)), client);
}

std::shared_ptr<RuleTrans> TarvelleRule::selectRule(std::uint32_t first, std::uint32_t list, std::uint32_t term,
                                                    std::shared_ptr<void> obj, Transaction::Selector sel,
                                                    Tarvelle* client) {
    // Unlike the handler registrations, arg1 holds first, so list and term move to arg2 and arg3.
    return requests::send<RuleTrans>(client, Words{Act1::kRule, Act2::kSelect, first, list, term}, nullptr,
                                     callback(std::move(obj), std::move(sel)), Answer::Required);
}

}  // namespace tarvelle
