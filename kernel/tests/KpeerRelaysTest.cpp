// Relays between applications and a daemon built on the framework, and the
// peer's own questions to the daemon.
#include "KpeerTestSupport.h"
#include "client/DNSCache.h"
#include "records/TarvelleLogr.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleSock.h"

namespace {

// Registers a daemon-side handler and takes its reply; answers its tran.
std::uint32_t handler(PeerClient& c, const TransRef& registration) {
    // Checks with EXPECT rather than ASSERT, so a failed registration is reported but the caller
    // still gets the tran and goes on; later questions forwarded to this handler arrive in the
    // inbox under that tran.
    const std::uint32_t tran = c.send(registration);
    EXPECT_EQ(c.act3Of(tran), Act3::kSuccess);
    return tran;
}
// Builds a bodiless system message: act2 insert registers as the handler and act2 select asks.
// arg1 picks the handler or list, and both sides use the same value.
TransRef systMessage(std::uint32_t act2, std::uint32_t arg1) {
    return std::make_shared<SystTrans>(mesg(Act1::kSystem, act2, arg1), nullptr);
}

// One account keyed by its id as text; the daemon sends this map and the asker's copy is compared
// with it, so both must stay equal under AccountMap's comparison.
AccountMap someUsers() { return {{"1000", AccountEntry{"ann", "Ann", 1000}}}; }

// The peer's own relay time-out: a loaded machine can take longer than a short
// one between a question and its answer. The time-out case restarts with its own.
using KpeerRelaysTest = KpeerTest;

}  // namespace

TEST_F(KpeerRelaysTest, UserListReachesTheDaemonBeforeAndAfterItRegisters) {
    PeerClient app, daemon;
    // Asked before any daemon has registered, so the peer keeps the question as a relay instead of
    // answering it.
    const std::uint32_t early = app.send(systMessage(Act2::kSelect, 2));
    auto relays = ask({{"cmd", "relays"}});
    // The relay shows up asynchronously, so the control is polled up to 100 more times; forwarded
    // false shows it is held, not yet sent to a daemon.
    for (int i = 0; i < 100 && relays["relays"].empty(); ++i) relays = ask({{"cmd", "relays"}});
    ASSERT_EQ(relays["relays"].size(), 1u);
    EXPECT_EQ(relays["relays"][0]["forwarded"], false);

    // Registering the handler releases the held question to this daemon.
    const std::uint32_t users = handler(daemon, systMessage(Act2::kInsert, 2));
    const AccountMap list = someUsers();
    auto forwarded = daemon.inbox->take(users);
    ASSERT_EQ(forwarded.size(), 1u);
    const TarvelleMesg& f = *forwarded[0]->mesg();
    // The forwarded question has act3 0 and a nonzero arg5, and the body's tran must equal that
    // arg5.
    EXPECT_EQ(f.act3(), 0u);
    EXPECT_EQ(f.arg1(), SystWord::kUserList);
    EXPECT_NE(f.arg5(), 0u);
    auto body = std::dynamic_pointer_cast<SystTrans>(forwarded[0]);
    ASSERT_TRUE(body && body->record());
    EXPECT_EQ(body->record()->tran(), f.arg5());
    // The reply is built from the forwarded transaction, yet the asker must receive it under its
    // own early tran, with the same map.
    daemon.client.queueRequest(TarvelleSyst::listReply(forwarded[0], &list, AccountKind::Users));

    auto answer = app.replyTo(early);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->mesg()->act3(), Act3::kSuccess);
    auto got = std::dynamic_pointer_cast<SystTrans>(answer);
    ASSERT_TRUE(got && got->record());
    ASSERT_NE(got->record()->userList(), nullptr);
    EXPECT_EQ(*got->record()->userList(), list);

    // Registered now: forwarded at once; the daemon's failure reply reaches the asker as sent.
    const std::uint32_t late = app.send(systMessage(Act2::kSelect, 2));
    forwarded = daemon.inbox->take(users);
    ASSERT_EQ(forwarded.size(), 1u);
    // The failure copies every header word of the forwarded message and changes only act3; the
    // asker must get that act3 as sent and no body.
    auto failure = std::make_shared<TarvelleMesg>(forwarded[0]->mesg()->values());
    failure->setAct3(Act3::kListFailed);
    daemon.client.queueRequest(std::make_shared<EasyTrans>(failure, std::nullopt));
    answer = app.replyTo(late);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->mesg()->act3(), Act3::kListFailed);
    EXPECT_EQ(answer->body(), nullptr);
    // Both answered questions leave no relay behind.
    EXPECT_TRUE(ask({{"cmd", "relays"}})["relays"].empty());
}

TEST_F(KpeerRelaysTest, ListAskersGet4096OnTimeOutOrWhenTheDaemonLeaves) {
    peer.reset();
    // A short relay time-out keeps the unanswered cases quick; the restarted peer runs with this
    // option only in this test.
    start({"--relay-timeout-ms", "300"});
    PeerClient app;
    const std::uint32_t waiting = app.send(systMessage(Act2::kSelect, 4));
    EXPECT_EQ(app.act3Of(waiting), Act3::kNoList);  // nobody registered within the time-out
    std::uint32_t pending = 0;
    {
        PeerClient daemon;
        const std::uint32_t groups = handler(daemon, systMessage(Act2::kInsert, 4));
        // Asked while the daemon is registered; the daemon receives it but never answers, and
        // leaving the scope closes it, after which the asker must still get kNoList.
        pending = app.send(systMessage(Act2::kSelect, 4));
        ASSERT_EQ(daemon.inbox->take(groups).size(), 1u);
    }
    EXPECT_EQ(app.act3Of(pending), Act3::kNoList);
}

TEST_F(KpeerRelaysTest, LogReadRelayEndsUnderTheAskersTran) {
    PeerClient viewer, daemon, other;
    // Without a log read handler the stream ends at once.
    auto logSelect = [] {
        return std::make_shared<LogrTrans>(mesg(Act1::kLog, Act2::kSelect, 5, 6, 7, kLogFromEnd), nullptr);
    };
    const std::uint32_t alone = viewer.send(logSelect());
    EXPECT_EQ(viewer.act3Of(alone), Act3::kEndOfLog);

    const std::uint32_t logs = handler(daemon, std::make_shared<LogrTrans>(mesg(Act1::kLog, Act2::kInsert), nullptr));
    auto request = logSelect();
    // arg5 is set on the request only; the check below expects the daemon to see it as 100 with
    // the other four words.
    request->mesg()->setArg5(100);
    const std::uint32_t asker = viewer.send(request);
    auto forwarded = daemon.inbox->take(logs);
    ASSERT_EQ(forwarded.size(), 1u);
    const TarvelleMesg& f = *forwarded[0]->mesg();
    EXPECT_EQ(f.act3(), 0u);
    EXPECT_EQ(std::vector<std::uint32_t>({f.arg1(), f.arg2(), f.arg3(), f.arg4(), f.arg5()}),
              std::vector<std::uint32_t>({5, 6, 7, 0xF0000000, 100}));
    // The forwarded body's values are copied into every reply below, the end message included.
    auto token = std::dynamic_pointer_cast<LogrTrans>(forwarded[0]);
    ASSERT_TRUE(token && token->record());

    // Two data replies (the request's header unchanged), then the end under a fresh tran.
    for (const char* lines : {"newest\r\n", "older\r\n"}) {
        auto data = std::make_shared<TarvelleLogr>(token->record()->values());
        data->setData(lines);
        daemon.client.queueRequest(std::make_shared<LogrTrans>(
            std::make_shared<TarvelleMesg>(forwarded[0]->mesg()->values()), data));
    }
    // The end message starts from an empty header, so only its copied body links it to the
    // request; the viewer must still get it under the asker's tran, as the third message.
    auto end = std::make_shared<TarvelleMesg>();
    end->setAct1(Act1::kLog);
    end->setAct2(Act2::kSelect);
    end->setAct3(Act3::kEndOfLog);
    daemon.client.queueRequest(
        std::make_shared<LogrTrans>(end, std::make_shared<TarvelleLogr>(token->record()->values())));

    auto got = viewer.inbox->take(asker, 3);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::string> texts;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i]->mesg()->act3(), 0u);
        auto lt = std::dynamic_pointer_cast<LogrTrans>(got[i]);
        ASSERT_TRUE(lt && lt->record());
        texts.push_back(lt->record()->data().value_or(""));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"newest\r\n", "older\r\n"}));
    EXPECT_EQ(got[2]->mesg()->act3(), Act3::kEndOfLog);
    EXPECT_EQ(daemon.inbox->pendingFor(logs), 0u);  // its own replies never come back to it
    // Once the end has passed, the relay is gone.
    EXPECT_TRUE(ask({{"cmd", "relays"}})["relays"].empty());
}

TEST_F(KpeerRelaysTest, ProcessPathQuestionsFoundAndNotFound) {
    PeerClient daemon, stranger;
    EXPECT_FALSE(ask({{"cmd", "ask-path"}, {"pid", 1}}).value("ok", true));  // nobody to ask
    const std::uint32_t lookups =
        handler(daemon, std::make_shared<ProcTrans>(mesg(Act1::kProcess, Act2::kInsert, ProcWord::kLookup), nullptr));
    // Asks the control for a path, takes the lookup the daemon receives and returns the control's
    // id (also arg1) with that transaction; if nothing arrives it returns id 0, which the
    // ASSERT_NE after each call stops on.
    auto question = [&](std::uint32_t pid) {
        auto a = ask({{"cmd", "ask-path"}, {"pid", pid}, {"uid", 0}});
        EXPECT_TRUE(a.value("ok", false));
        auto got = daemon.inbox->take(lookups);
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return std::pair<std::uint32_t, TransRef>{0, nullptr};
        const TarvelleMesg& m = *got[0]->mesg();
        EXPECT_EQ(m.act1(), Act1::kProcess);
        EXPECT_EQ(m.act3(), 0u);
        EXPECT_EQ(m.arg1(), a.value("id", 0u));
        auto proc = std::dynamic_pointer_cast<ProcTrans>(got[0]);
        EXPECT_TRUE(proc && proc->record() && proc->record()->pid() == pid);
        return std::pair<std::uint32_t, TransRef>{m.arg1(), got[0]};
    };
    // Polls up to 200 times, 5 ms apart, while the state reads asked; it returns the last reply,
    // which may still read asked if no answer came in time.
    auto state = [](std::uint32_t id) {
        nlohmann::json a;
        for (int i = 0; i < 200; ++i) {
            a = ask({{"cmd", "ask-path"}, {"id", id}});
            if (a.value("state", "") != "asked") break;
            std::this_thread::sleep_for(5ms);
        }
        return a;
    };

    auto [found, foundMsg] = question(1234);
    ASSERT_NE(found, 0u);
    auto answer = std::make_shared<TarvelleMesg>(foundMsg->mesg()->values());
    answer->setAct3(Act3::kSuccess);
    answer->setTran(found);
    auto proc = std::make_shared<TarvelleProc>();
    proc->setPid(1234);
    proc->setPath("/usr/bin/found");
    // The same answer is first sent by a client that never registered for lookups; the daemon's
    // copy follows, and the state must read found with the path.
    stranger.client.queueRequest(std::make_shared<ProcTrans>(std::make_shared<TarvelleMesg>(answer->values()),
                                                             std::make_shared<TarvelleProc>(proc->values())));
    daemon.client.queueRequest(std::make_shared<ProcTrans>(answer, proc));
    auto a = state(found);
    EXPECT_EQ(a.value("state", ""), "found");
    EXPECT_EQ(a.value("path", ""), "/usr/bin/found");

    auto [missing, missingMsg] = question(99999);
    ASSERT_NE(missing, 0u);
    // Not found is a bodiless copy of the lookup header with act3 kNoProcessPath; unlike the found
    // case, no tran is set on it here.
    auto notFound = std::make_shared<TarvelleMesg>(missingMsg->mesg()->values());
    notFound->setAct3(Act3::kNoProcessPath);
    daemon.client.queueRequest(std::make_shared<EasyTrans>(notFound, std::nullopt));
    EXPECT_EQ(state(missing).value("state", ""), "not-found");
}

TEST_F(KpeerRelaysTest, HostNameRulesMatchTheAddressesTheDaemonResolved) {
    PeerClient admin, daemon;
    auto rule = makeRule(RuleList::kConnection, RuleTerm::kUser);
    rule->setAction(RuleAction::kDeny);
    // The condition matches a remote host name in any direction and protocol, not a numeric
    // address.
    auto c = std::make_shared<TarvelleConn>();
    c->setEnabled(RuleFlag::kOn);
    c->setEndpoint(ConnEndpoint::kRemote);
    c->setDirection(ConnDirection::kAny);
    c->setProtocol(ConnProtocol::kAny);
    auto addr = std::make_shared<TarvelleAddr>();
    ASSERT_TRUE(addr->setStringValue("blocked.example"));
    c->setAddr(addr);
    rule->setConnection(List{CodableRef(c)});
    ASSERT_NE(admin.insertRuleId(rule), 0u);

    // The name is asked for when the lookup handler registers after the rule
    // (the framework's reader drops the bodiless registration reply).
    const std::uint32_t dns = daemon.send(std::make_shared<EasyTrans>(mesg(Act1::kDns, Act2::kInsert), std::nullopt));
    // The registration is answered with the name the rule needs, carried as a DNSCacheEntry body.
    auto got = daemon.inbox->take(dns);
    ASSERT_EQ(got.size(), 1u);
    auto entry = std::dynamic_pointer_cast<DNSCacheEntry>(got[0]->body());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name(), "blocked.example");

    auto inject = [](const char* remote) {
        return ask({{"cmd", "inject"}, {"remote_addr", remote}, {"remote_port", 80}, {"path", "/bin/x"}})
            .value("decision", "");
    };
    EXPECT_EQ(inject("192.0.2.7"), "allow");  // not resolved yet
    // The resolved entry holds one address and is sent as a DNS insert with the serialized entry
    // as its body.
    auto resolved = std::make_shared<DNSCacheEntry>(std::string("blocked.example"),
                                                    std::vector<std::uint32_t>{0xC0000207});
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(Act1::kDns);
    m->setAct2(Act2::kInsert);
    daemon.client.queueRequest(std::make_shared<EasyTrans>(m, resolved->serialize()));
    nlohmann::json known;
    // Polls the control up to 200 times, 5 ms apart, until the name has addresses.
    for (int i = 0; i < 200; ++i) {
        known = ask({{"cmd", "dns"}});
        if (!known["dns"]["blocked.example"].empty()) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(known["dns"]["blocked.example"], nlohmann::json::array({"192.0.2.7"}));
    EXPECT_EQ(inject("192.0.2.7"), "deny");
    // Only the resolved address is denied; any other address stays allowed.
    EXPECT_EQ(inject("192.0.2.8"), "allow");
    EXPECT_EQ(daemon.inbox->pendingFor(m->tran()), 0u);  // resolved entries are never answered
}

// Only the connection the peer asks to resolve names may tell it addresses.
TEST_F(KpeerRelaysTest, ResolvedEntriesFromOtherConnectionsAreRefused) {
    // Raw connections: the framework's reader drops bodiless DNS replies.
    RawConnection first, intruder;
    // first registers for DNS over a raw connection; the daemon then registers as well, and its
    // newer registration takes the handler, so first becomes a replaced handler.
    PeerClient daemon;
    first.send(Transaction(mesg(Act1::kDns, Act2::kInsert)));
    ASSERT_NE(first.receive(), nullptr);
    daemon.send(std::make_shared<EasyTrans>(mesg(Act1::kDns, Act2::kInsert), std::nullopt));
    ASSERT_TRUE(tarvelle::test::eventually([] {
        const nlohmann::json clients = control("clients")["clients"];
        std::size_t handlers = 0;
        for (const auto& c : clients) handlers += c["subscriptions"].size();
        return handlers == 2;  // the daemon's newer registration holds the handler
    }));
    auto entry = [](std::uint32_t addr) {
        auto m = mesg(Act1::kDns, Act2::kInsert);
        // Each entry gets a fresh tran so that a refusal can be matched to the entry it answers.
        m->setTran(nextTransId());
        return std::make_shared<EasyTrans>(
            m, DNSCacheEntry(std::string("bank.example"), std::vector<std::uint32_t>{addr}).serialize());
    };
    struct Case {
        const char* what;
        RawConnection* sender;
    } cases[] = {{"a connection without the handler", &intruder}, {"a replaced handler", &first}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sent = entry(0xC6336401);
        c.sender->send(*sent);
        TransRef r = c.sender->receive();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->mesg()->tran(), sent->mesg()->tran());
        EXPECT_EQ(r->mesg()->act3(), kRefused);
        // A refused entry must add no addresses for the name.
        EXPECT_TRUE(ask({{"cmd", "dns"}})["dns"].value("bank.example", nlohmann::json::array()).empty());
    }
    // The current handler's entry is accepted, with a different address from the refused ones.
    daemon.client.queueRequest(entry(0xC0000207));
    nlohmann::json known;
    ASSERT_TRUE(tarvelle::test::eventually([&] {
        known = ask({{"cmd", "dns"}});
        return !known["dns"].value("bank.example", nlohmann::json::array()).empty();
    }));
    EXPECT_EQ(known["dns"]["bank.example"], nlohmann::json::array({"192.0.2.7"}));
    // The refusals must also show in the peer's log.
    EXPECT_NE(peer->log().find("refused: resolved DNS entry"), std::string::npos) << peer->log();
}

TEST_F(KpeerRelaysTest, LogAskerGetsTheEndWhenTheDaemonLeaves) {
    PeerClient viewer;
    std::uint32_t asker = 0;
    {
        PeerClient daemon;
        const std::uint32_t logs =
            handler(daemon, std::make_shared<LogrTrans>(mesg(Act1::kLog, Act2::kInsert), nullptr));
        asker = viewer.send(std::make_shared<LogrTrans>(mesg(Act1::kLog, Act2::kSelect, 5, 6, 7, kLogFromEnd), nullptr));
        // The daemon receives the log question and leaves the scope without answering; the asker
        // must then get the end of log.
        ASSERT_EQ(daemon.inbox->take(logs).size(), 1u);
    }
    EXPECT_EQ(viewer.act3Of(asker), Act3::kEndOfLog);
}
