#include "daemon/KernelRequests.h"

#include "records/TarvelleSyst.h"

namespace tarvelle {

namespace {

MesgRef mesg(std::uint32_t act1, std::uint32_t act2) {
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(act1);
    m->setAct2(act2);
    m->setAct3(0);
    for (auto set : {&TarvelleMesg::setArg1, &TarvelleMesg::setArg2, &TarvelleMesg::setArg3, &TarvelleMesg::setArg4,
                     &TarvelleMesg::setArg5})
        ((*m).*set)(0);
    return m;
}

bool complete(const KernelRequests::Obj& obj, const KernelRequests::Sel& sel) { return obj && sel; }

}  // namespace

TransRef KernelRequests::insertRule(const RuleRef& rule, Obj obj, Sel sel, Ctx ctx) {
    if (!rule) return nullptr;
    MesgRef m = mesg(Act1::kRule, Act2::kInsert);
    m->setArg2(rule->listType().value_or(0));
    m->setArg3(rule->term().value_or(0));
    m->setArg4(rule->position().value_or(0));
    auto t = std::make_shared<RuleTrans>(m, rule);
    if (complete(obj, sel))
        t->setCallback(std::move(obj), std::move(sel), std::move(ctx));
    else
        m->setTran(0);
    mClient.queueRequest(t);
    return t;
}

TransRef KernelRequests::insertRuleChangeHandler(std::uint32_t list, std::uint32_t term, Obj obj, Sel sel) {
    if (!complete(obj, sel)) return nullptr;
    MesgRef m = mesg(Act1::kRule, Act2::kInsert);
    m->setArg1(list);
    m->setArg2(term);
    m->setArg3(16);
    auto t = std::make_shared<Transaction>(m, std::move(obj), std::move(sel));
    mClient.queueRequest(t);
    return t;
}

TransRef KernelRequests::selectRule(std::uint32_t list, std::uint32_t term, Obj obj, Sel sel) {
    if (!complete(obj, sel)) return nullptr;
    MesgRef m = mesg(Act1::kRule, Act2::kSelect);
    m->setArg2(list);
    m->setArg3(term);
    auto t = std::make_shared<Transaction>(m, std::move(obj), std::move(sel));
    mClient.queueRequest(t);
    return t;
}

TransRef KernelRequests::systInsertName(const std::string& name) {
    MesgRef m = mesg(Act1::kSystem, Act2::kInsert);
    m->setArg1(16);
    m->setData(Data(name.begin(), name.end()));
    auto body = std::make_shared<TarvelleSyst>();
    body->setCtrl(0);
    body->setTran(0);
    body->setData(Data{});
    auto t = std::make_shared<SystTrans>(m, body);
    mClient.queueRequest(t);
    return t;
}

TransRef KernelRequests::systHandler(std::uint32_t which, Obj obj, Sel sel) {
    if (!complete(obj, sel)) return nullptr;
    MesgRef m = mesg(Act1::kSystem, Act2::kInsert);
    m->setArg1(which);
    auto t = std::make_shared<Transaction>(m, std::move(obj), std::move(sel));
    mClient.queueRequest(t);
    return t;
}

TransRef KernelRequests::systInsertHangupHandler(Obj obj, Sel sel) { return systHandler(32, std::move(obj), std::move(sel)); }
TransRef KernelRequests::systInsertUserHandler(Obj obj, Sel sel) { return systHandler(2, std::move(obj), std::move(sel)); }
TransRef KernelRequests::systInsertGroupHandler(Obj obj, Sel sel) { return systHandler(4, std::move(obj), std::move(sel)); }

}  // namespace tarvelle
