/*
 * Checks each static request builder of the record classes against a Tarvelle client that is never
 * started, so whatever a builder queues stays in the send queue, where drain() takes it back out.
 * The cases table gives, for each builder, its callback rule, whether it passes the context on,
 * the expected act1, act2 and argument words, and the expected body. Every case is run with a
 * complete callback, then with each incomplete one. Further tests cover missing records, rule
 * identity, the client name, a full queue, and list replies. gTransId is read before each build,
 * so the id a builder takes can be predicted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/ByteFixture.h"
#include "client/SockTrans.h"
#include "client/Tarvelle.h"
#include "client/TarvelleException.h"
#include "records/TarvelleIntf.h"
#include "records/TarvelleLogr.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"
#include "records/TarvelleStat.h"
#include "records/TarvelleSyst.h"

namespace tarvelle {
namespace {

// The callback target. It counts calls and keeps the context the handler was given.
struct Heard {
    int calls = 0;
    Transaction::Context lastCtx;
    void heard(const TransRef&, const Transaction::Context& ctx) {
        ++calls;
        lastCtx = ctx;
    }
};

// Required builders refuse when the callback is incomplete. Optional ones still queue, under a
// fresh id, but register no handler. Change builders queue with id 0.
enum class Rule { Required, Optional, Change };

// What a builder is given: the callback (possibly incomplete) and the client.
struct Given {
    std::shared_ptr<void> obj;
    Transaction::Selector sel;
    Transaction::Context ctx;
    Tarvelle* client;
};

// args lists arg1 onward, and missing words are expected to be 0. A null body means the builder
// must send no body.
struct Case {
    const char* what;
    Rule rule;
    bool takesCtx;
    std::uint32_t act1, act2;
    std::vector<std::uint32_t> args;  // arg1.. ; the rest are 0
    std::function<TransRef(const Given&)> build;
    std::function<std::optional<Data>()> body = nullptr;  // null: no body
};

// The empty system record: tag 512, ctrl 0, tran 0, no data.
const Data kEmptySyst = test::Bytes().u32s({512, 0, 0, 0});

class RequestBuilders : public ::testing::Test {
protected:
    // Not started: what the builders queue stays in the send queue.
    Tarvelle client{[] {
        // A limit of three is what FullQueueLeavesNoRegistration fills. The other tests drain
        // after every build, so they never reach it.
        ClientSettings s;
        s.sendQueueLimit = 3;
        return s;
    }()};
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    Transaction::Selector sel = Transaction::selector(&Heard::heard);
    // The context is compared by pointer, so only the same shared object counts as passed on.
    Transaction::Context ctx = std::make_shared<int>(7);

    RuleRef rule;
    std::shared_ptr<TarvelleProc> proc;

    // A rule without identity, and a process, fresh for each case.
    void freshRecords() {
        rule = std::make_shared<TarvelleRule>();
        rule->setListType(RuleList::kConnection);
        rule->setTerm(RuleTerm::kUser);
        rule->setPosition(5);
        rule->setRuleId(77);
        rule->setCreated(std::nullopt);
        rule->setUniqueId(std::nullopt);
        proc = std::make_shared<TarvelleProc>();
        proc->setPid(1234);
        proc->setPPid(1);
        proc->setUid(501);
        proc->setPath(std::string("/usr/bin/curl"));
    }

    // Pops transactions until the queue returns null. This empties it for the next case.
    std::vector<TransRef> drain() {
        std::vector<TransRef> out;
        while (TransRef t = client.getNextTransFromSendQueue()) out.push_back(t);
        return out;
    }

    std::vector<Case> cases() {
        // The expected body is serialized after the build, so it includes any identity the builder
        // wrote into the rule.
        auto ruleBody = [this] { return rule->serialize(); };
        auto procBody = [this] { return proc->serialize(); };
        auto emptySyst = [] { return std::optional<Data>(kEmptySyst); };
        using R = Rule;
        return {
            {"insertRuleHandler", R::Required, true, 8, 1, {3, 1, 9},
             [](const Given& g) { return TarvelleRule::insertRuleHandler(3, 1, 9, g.obj, g.sel, g.ctx, g.client); }},
            {"insertRuleChangeHandlerForList", R::Required, false, 8, 1, {2, 1, 16},
             [](const Given& g) { return TarvelleRule::insertRuleChangeHandlerForList(2, 1, g.obj, g.sel, g.client); }},
            {"insertRule", R::Change, true, 8, 1, {0, 2, 1, 5},
             [this](const Given& g) { return TarvelleRule::insertRule(rule, false, g.obj, g.sel, g.ctx, g.client); },
             ruleBody},
            {"updateRule", R::Change, true, 8, 2, {77, 2, 1, 5},
             [this](const Given& g) { return TarvelleRule::updateRule(rule, true, g.obj, g.sel, g.ctx, g.client); },
             ruleBody},
            {"deleteRule", R::Change, true, 8, 4, {77, 2, 1, 5},
             [this](const Given& g) { return TarvelleRule::deleteRule(rule, false, g.obj, g.sel, g.ctx, g.client); }},
            {"selectRule", R::Required, false, 8, 8, {0, 2, 1},
             [](const Given& g) { return TarvelleRule::selectRule(0, 2, 1, g.obj, g.sel, g.client); }},
            {"sockSelect", R::Required, false, 1, 8, {6},
             [](const Given& g) { return TarvelleSock::sockSelect(6, g.obj, g.sel, g.client); }},
            {"insertProcLookupHandler", R::Required, false, 4, 1, {32},
             [](const Given& g) { return TarvelleProc::insertProcLookupHandler(g.obj, g.sel, g.client); }},
            {"insertProcChangeHandler", R::Required, true, 4, 1, {128},
             [](const Given& g) { return TarvelleProc::insertProcChangeHandler(g.obj, g.sel, g.ctx, g.client); }},
            {"insertProc", R::Optional, true, 4, 1, {1234, 1},
             [this](const Given& g) { return TarvelleProc::insertProc(proc, g.obj, g.sel, g.ctx, g.client); },
             procBody},
            {"selectProc", R::Required, true, 4, 8, {1234},
             [this](const Given& g) { return TarvelleProc::selectProc(proc, g.obj, g.sel, g.ctx, g.client); }},
            {"selectProc without record", R::Required, true, 4, 8, {0},
             [](const Given& g) { return TarvelleProc::selectProc(nullptr, g.obj, g.sel, g.ctx, g.client); }},
            {"insertLogrHandler", R::Required, false, 128, 1, {},
             [](const Given& g) { return TarvelleLogr::insertLogrHandler(g.obj, g.sel, g.client); }},
            {"deleteLogrHandler", R::Optional, false, 128, 4, {},
             [](const Given& g) { return TarvelleLogr::deleteLogrHandler(g.obj, g.sel, g.client); }},
            {"selectLogrForRule", R::Required, false, 128, 8, {1000, 4242, 1700000000, 0xF0000000, 100},
             [this](const Given& g) {
                 // The stamps are set just before the build, and they come out as arg1 and arg2.
                 // The other three values pass straight through as arg3 to arg5.
                 rule->setCreated(1000);
                 rule->setUniqueId(4242);
                 return TarvelleLogr::selectLogrForRule(rule, 1700000000, 0xF0000000, 100, g.obj, g.sel, g.client);
             }},
            {"selectIntf", R::Required, true, 256, 8, {},
             [](const Given& g) { return TarvelleIntf::selectIntf(5, g.obj, g.sel, g.ctx, g.client); }},
            {"systInsertName", R::Optional, false, 64, 1, {16},
             [](const Given& g) { return TarvelleSyst::systInsertName("menubar", g.obj, g.sel, g.client); },
             emptySyst},
            {"systInsertHangupHandler", R::Required, false, 64, 1, {32},
             [](const Given& g) { return TarvelleSyst::systInsertHangupHandler(g.obj, g.sel, g.client); }},
            {"systInsertUserHandler", R::Required, false, 64, 1, {2},
             [](const Given& g) { return TarvelleSyst::systInsertUserHandler(g.obj, g.sel, g.client); }},
            {"systInsertGroupHandler", R::Required, false, 64, 1, {4},
             [](const Given& g) { return TarvelleSyst::systInsertGroupHandler(g.obj, g.sel, g.client); }},
            {"systDeleteHandler", R::Optional, false, 64, 4, {},
             [](const Given& g) { return TarvelleSyst::systDeleteHandler(g.obj, g.sel, g.client); }},
            {"systAuthorize", R::Optional, true, 64, 16, {9, 1, 30},
             [](const Given& g) { return TarvelleSyst::systAuthorize(9, 30, g.obj, g.sel, g.ctx, g.client); }},
            {"systDeauthorize", R::Optional, true, 64, 16, {9, 0},
             [](const Given& g) { return TarvelleSyst::systDeauthorize(9, g.obj, g.sel, g.ctx, g.client); }},
            {"systHangup", R::Optional, true, 64, 8, {32},
             [](const Given& g) { return TarvelleSyst::systHangup(g.obj, g.sel, g.ctx, g.client); }},
            {"systSelectUserList", R::Required, true, 64, 8, {2},
             [](const Given& g) { return TarvelleSyst::systSelectUserList(g.obj, g.sel, g.ctx, g.client); }},
            {"systSelectGroupList", R::Required, true, 64, 8, {4},
             [](const Given& g) { return TarvelleSyst::systSelectGroupList(g.obj, g.sel, g.ctx, g.client); }},
            {"statInsertHandler", R::Required, true, 512, 1, {},
             [](const Given& g) { return TarvelleStat::statInsertHandler(g.obj, g.sel, g.ctx, g.client); }},
            {"statDeleteHandler", R::Optional, true, 512, 4, {},
             [](const Given& g) { return TarvelleStat::statDeleteHandler(g.obj, g.sel, g.ctx, g.client); }},
            {"pcktInsertHandler", R::Required, true, 1024, 1, {},
             [](const Given& g) { return TarvellePckt::pcktInsertHandler(g.obj, g.sel, g.ctx, g.client); }},
            {"pcktDeleteHandler", R::Optional, true, 1024, 4, {},
             [](const Given& g) { return TarvellePckt::pcktDeleteHandler(g.obj, g.sel, g.ctx, g.client); }},
        };
    }
};

// Each build must queue exactly one transaction: the one it returned, under the next id (before +
// 1). It must register that transaction as a handler under the same id.
TEST_F(RequestBuilders, WordsBodiesAndRegistrations) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        freshRecords();
        const std::uint32_t before = gTransId.load();
        TransRef made = c.build(Given{heard, sel, ctx, &client});
        std::vector<TransRef> sent = drain();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0], made);
        const MesgRef& m = made->mesg();

        // The header words; every request says act3 0.
        EXPECT_EQ(m->tran(), before + 1);
        EXPECT_EQ(m->act1(), c.act1);
        EXPECT_EQ(m->act2(), c.act2);
        EXPECT_EQ(m->act3(), 0u);
        const std::uint32_t args[5] = {m->arg1(), m->arg2(), m->arg3(), m->arg4(), m->arg5()};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(args[i], i < c.args.size() ? c.args[i] : 0u) << "arg" << i + 1;
        }

        // The body as the sender writes it.
        const std::optional<Data> expected = c.body ? c.body() : std::nullopt;
        EXPECT_EQ(made->serializeBody(), expected);
        EXPECT_FALSE(made->getNoBody());

        // Registered under its id, and the callback gets the context only where one is passed on.
        EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(m->tran())), made);
        EXPECT_EQ(made->callbackObj(), heard);
        // Calling the handler shows whether the context reaches the callback. Cases that do not
        // pass a context deliver null.
        made->callHandlerWithTrans(made);
        EXPECT_EQ(heard->calls, 1);
        EXPECT_EQ(heard->lastCtx, c.takesCtx ? ctx : nullptr);
        heard->calls = 0;
        heard->lastCtx = nullptr;
        // Clearing handlers between cases keeps earlier registrations out of later handlerById
        // checks.
        client.delAllLocalTransHandlers();
    }
}

// The three incomplete callbacks are: no object and no selector, an object alone, and a selector
// alone.
TEST_F(RequestBuilders, CallbackRulesWithoutACompleteCallback) {
    // No object, or an object without selector, counts as no callback.
    const Given incomplete[] = {{nullptr, nullptr, ctx, &client}, {heard, nullptr, ctx, &client},
                                {nullptr, sel, ctx, &client}};
    for (const Case& c : cases()) {
        for (const Given& g : incomplete) {
            SCOPED_TRACE(c.what);
            freshRecords();
            const std::uint32_t before = gTransId.load();
            TransRef made = c.build(g);
            std::vector<TransRef> sent = drain();
            switch (c.rule) {
                case Rule::Required:
                    // Refused: nothing made, nothing queued, no id taken.
                    EXPECT_EQ(made, nullptr);
                    EXPECT_TRUE(sent.empty());
                    // A refused Required build takes no id, so gTransId is unchanged.
                    EXPECT_EQ(gTransId.load(), before);
                    break;
                case Rule::Optional:
                    ASSERT_EQ(sent.size(), 1u);
                    EXPECT_EQ(sent[0], made);
                    EXPECT_EQ(made->mesg()->tran(), before + 1);
                    EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(before + 1)), nullptr);
                    break;
                case Rule::Change:
                    // Nobody waits: id 0, although the counter moved on.
                    ASSERT_EQ(sent.size(), 1u);
                    EXPECT_EQ(sent[0], made);
                    EXPECT_EQ(made->mesg()->tran(), 0u);
                    EXPECT_EQ(gTransId.load(), before + 1);
                    EXPECT_EQ(client.handlerById(0), nullptr);
                    EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(before + 1)), nullptr);
                    break;
            }
            if (made) {
                EXPECT_EQ(made->callbackObj(), nullptr);
                EXPECT_FALSE(made->callbackSel());
            }
        }
    }
}

// A null record makes each of these builders return null without queueing anything.
TEST_F(RequestBuilders, MissingRecordsAreRefused) {
    const std::function<TransRef()> refused[] = {
        [&] { return TarvelleRule::insertRule(nullptr, false, heard, sel, ctx, &client); },
        [&] { return TarvelleRule::updateRule(nullptr, false, heard, sel, ctx, &client); },
        [&] { return TarvelleRule::deleteRule(nullptr, false, heard, sel, ctx, &client); },
        [&] { return TarvelleProc::insertProc(nullptr, heard, sel, ctx, &client); },
        [&] { return TarvelleLogr::selectLogrForRule(nullptr, 1, 2, 3, heard, sel, &client); },
        [&] { return TarvelleSyst::systReplyWithUserList(nullptr, nullptr, &client); },
    };
    for (const auto& build : refused) {
        EXPECT_EQ(build(), nullptr);
    }
    EXPECT_TRUE(drain().empty());
}

// The created stamp and unique id are given to the rule on the calling thread before queueing. The
// queued body must therefore already carry them, and drain() must not change them.
TEST_F(RequestBuilders, RuleChangesGiveTheRuleItsIdentityBeforeQueueing) {
    const std::function<TransRef(const RuleRef&)> changes[] = {
        [&](const RuleRef& r) { return TarvelleRule::insertRule(r, false, nullptr, nullptr, nullptr, &client); },
        [&](const RuleRef& r) { return TarvelleRule::updateRule(r, false, nullptr, nullptr, nullptr, &client); },
        [&](const RuleRef& r) { return TarvelleRule::deleteRule(r, false, nullptr, nullptr, nullptr, &client); },
    };
    for (const auto& change : changes) {
        freshRecords();
        ASSERT_EQ(rule->created(), std::nullopt);
        change(rule);
        // Done on this thread: the queued rule already has it.
        ASSERT_NE(rule->created().value_or(0), 0u);
        EXPECT_GE(rule->uniqueId().value_or(0), 2u);
        const TarvelleRule::Word created = rule->created();
        const TarvelleRule::Word unique = rule->uniqueId();
        for (const TransRef& t : drain()) {
            if (auto body = t->serializeBody()) {
                EXPECT_EQ(*body, rule->serialize());
            }
        }
        EXPECT_EQ(rule->created(), created);
        EXPECT_EQ(rule->uniqueId(), unique);
    }

    // A rule that has its identity keeps it.
    freshRecords();
    rule->setCreated(5);
    rule->setUniqueId(6);
    TarvelleRule::insertRule(rule, false, nullptr, nullptr, nullptr, &client);
    EXPECT_EQ(rule->created(), 5u);
    EXPECT_EQ(rule->uniqueId(), 6u);
    drain();
}

// The header is 40 bytes, then a length word, then the name's bytes with no terminator. For
// example, "café" is five UTF-8 bytes, giving a 49-byte message. An empty name gives 44 bytes.
TEST_F(RequestBuilders, ClientNameTravelsInTheMessageWithoutTerminator) {
    // Every byte of the name, also where it has more bytes than characters.
    const std::string names[] = {"menubar", "tarvelled", "caf\xC3\xA9", ""};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TransRef made = TarvelleSyst::systInsertName(name, nullptr, nullptr, &client);
        ASSERT_NE(made, nullptr);
        const Data wire = made->mesg()->serialize();
        ASSERT_EQ(wire.size(), 44u + name.size());
        const Data length(wire.begin() + 40, wire.begin() + 44);
        EXPECT_EQ(length, test::Bytes().u32(static_cast<std::uint32_t>(name.size())).data());
        EXPECT_EQ(std::string(wire.begin() + 44, wire.end()), name);
        EXPECT_EQ(made->serializeBody(), kEmptySyst);
        drain();
    }
}

// Three Optional builds with no callback fill the queue limit of three without registering
// anything.
TEST_F(RequestBuilders, FullQueueLeavesNoRegistration) {
    for (int i = 0; i < 3; ++i) TarvelleSyst::systDeleteHandler(nullptr, nullptr, &client);
    freshRecords();
    const std::function<void()> registering[] = {
        [&] { TarvelleRule::insertRule(rule, false, heard, sel, ctx, &client); },
        [&] { TarvelleSyst::systInsertHangupHandler(heard, sel, &client); },
        [&] { TarvelleStat::statInsertHandler(heard, sel, ctx, &client); },
    };
    for (const auto& build : registering) {
        // The id the failed build would have taken is worked out beforehand. No handler may stay
        // registered under it after the AddTransException.
        const std::uint32_t next = gTransId.load() + 1;
        try {
            build();
            ADD_FAILURE() << "a full queue was not reported";
        } catch (const AddTransException& e) {
            EXPECT_EQ(e.name(), "AddTransException");
        }
        EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(next)), nullptr);
    }
    // Only the handler table kept the callback object alive.
    EXPECT_EQ(heard.use_count(), 1);
    // Only the three filler transactions remain, so no failed build was queued.
    EXPECT_EQ(drain().size(), 3u);
}

// Both list replies answer under the request's own words. They keep tran 33 and all five argument
// words, set act3 to success, and do not advance gTransId. They use new message and record
// objects, with ctrl and tran copied from the request body, and register no handler.
TEST_F(RequestBuilders, ListRepliesAnswerUnderTheRequestsWords) {
    using Reply = std::shared_ptr<SystTrans> (*)(const TransRef&, const AccountMap*, Tarvelle*);
    const Reply replies[] = {&TarvelleSyst::systReplyWithUserList, &TarvelleSyst::systReplyWithGroupList};
    const AccountMap list{{"20", AccountEntry{std::string("staff"), std::nullopt, 20}}};
    for (Reply reply : replies) {
        auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
        mesg->setTran(33);
        mesg->setAct1(Act1::kSystem);
        mesg->setAct2(Act2::kSelect);
        mesg->setAct3(7);
        mesg->setArg1(4);
        mesg->setArg2(5);
        mesg->setArg3(6);
        mesg->setArg4(7);
        mesg->setArg5(8);
        auto body = std::make_shared<TarvelleSyst>();
        body->setCtrl(0x11);
        body->setTran(0x22);
        auto request = std::make_shared<SystTrans>(mesg, body);

        const std::uint32_t counter = gTransId.load();
        std::shared_ptr<SystTrans> made = reply(request, &list, &client);
        std::vector<TransRef> sent = drain();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0], made);
        EXPECT_EQ(gTransId.load(), counter);
        const MesgRef& m = made->mesg();
        EXPECT_NE(m, mesg);
        EXPECT_EQ(m->tran(), 33u);
        EXPECT_EQ(m->act1(), Act1::kSystem);
        EXPECT_EQ(m->act2(), Act2::kSelect);
        EXPECT_EQ(m->act3(), Act3::kSuccess);
        EXPECT_EQ((std::vector<std::uint32_t>{m->arg1(), m->arg2(), m->arg3(), m->arg4(), m->arg5()}),
                  (std::vector<std::uint32_t>{4, 5, 6, 7, 8}));
        ASSERT_NE(made->record(), nullptr);
        EXPECT_NE(made->record(), body);
        EXPECT_EQ(made->record()->ctrl(), 0x11u);
        EXPECT_EQ(made->record()->tran(), 0x22u);
        EXPECT_NE(made->record()->data(), nullptr);
        EXPECT_EQ(client.handlerById(33), nullptr);
        EXPECT_EQ(mesg->act3(), 7u);  // the request stays as received
    }
}

}  // namespace
}  // namespace tarvelle
