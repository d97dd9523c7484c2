// Starts the real tarvelle-kpeer under a temporary TARVELLE_ROOT and talks to
// it with the framework's kernel client, several clients per test.
#include "KpeerTestSupport.h"
#include "client/SockTrans.h"

// Five clients each register one rule-change handler. The actor then inserts, updates and deletes
// one connection/user rule. Each handler whose list and term match must hear all three changes in
// that order, including the actor's own handler.
TEST_F(KpeerTest, ChangesEchoToMatchingHandlersOfEveryClient) {
    PeerClient actor, any, connTerm1, dataTerm1, system;
    // A handler's transaction id is the key under which its echoes arrive in that client's inbox.
    const std::uint32_t own = actor.ruleChangeHandler(0, 0);
    const std::uint32_t hAny = any.ruleChangeHandler(0, 0);
    const std::uint32_t hConn = connTerm1.ruleChangeHandler(2, 1);
    const std::uint32_t hData = dataTerm1.ruleChangeHandler(4, 1);
    const std::uint32_t hSystem = system.ruleChangeHandler(0, 2);

    RuleRef rule = makeRule(RuleList::kConnection, RuleTerm::kUser);
    const std::uint32_t ruleId = actor.insertRuleId(rule);
    ASSERT_NE(ruleId, 0u);
    // The replacement keeps the first rule's created time and unique id. Its action and MWL rule
    // id change, so the update echo can be told apart from the insert echo.
    RuleRef changed = makeRule(2, 1, 1);
    changed->setCreated(*rule->created());
    changed->setUniqueId(*rule->uniqueId());
    changed->setAction(RuleAction::kDeny);
    changed->setMWLRuleId(77);
    EXPECT_EQ(actor.act3Of(actor.updateRule(ruleId, changed)), Act3::kSuccess);
    EXPECT_EQ(actor.act3Of(actor.deleteRule(ruleId)), Act3::kSuccess);

    // The actor's handler (list 0, term 0), the other list-0/term-0 handler and the list-2/term-1
    // handler expect the same three echoes. The rule went to the end of an empty list, so its
    // position is 1.
    for (auto [client, tran] : {std::pair{&actor, own}, {&any, hAny}, {&connTerm1, hConn}}) {
        SCOPED_TRACE(tran);
        auto ins = nextEcho(*client, tran);
        ASSERT_TRUE(ins);
        EXPECT_EQ(ins->act2, Act2::kInsert);
        EXPECT_EQ(ins->ruleId, ruleId);
        ASSERT_TRUE(ins->rule);
        EXPECT_EQ(ins->rule->ruleId(), ruleId);
        EXPECT_EQ(ins->rule->position(), 1u);
        EXPECT_EQ(ins->rule->created(), rule->created());
        EXPECT_EQ(ins->rule->uniqueId(), rule->uniqueId());
        auto upd = nextEcho(*client, tran);
        ASSERT_TRUE(upd);
        EXPECT_EQ(upd->act2, Act2::kUpdate);
        ASSERT_TRUE(upd->rule);
        EXPECT_EQ(upd->rule->action(), RuleAction::kDeny);
        EXPECT_EQ(upd->rule->mwlruleid(), 77u);
        EXPECT_EQ(upd->rule->ruleId(), ruleId);
        // A delete echo carries the rule id in arg1 but no rule record, so nextEcho leaves its
        // rule null.
        auto del = nextEcho(*client, tran);
        ASSERT_TRUE(del);
        EXPECT_EQ(del->act2, Act2::kDelete);
        EXPECT_EQ(del->ruleId, ruleId);
        EXPECT_EQ(del->rule, nullptr);
    }
    // The handlers of another list or term heard none of it: their first echo is the next rule of theirs.
    const std::uint32_t dataRule = actor.insertRuleId(makeRule(4, 1));
    const std::uint32_t systemRule = actor.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kSystem));
    // take returns the first message under a transaction, so a stray echo of the earlier
    // connection/user rule would show up here with a different rule id.
    auto first = nextEcho(dataTerm1, hData);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ruleId, dataRule);
    first = nextEcho(system, hSystem);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ruleId, systemRule);
}

// Trace of the inserts: A at the end gives [A]; B at the front gives [B, A]; mid at position 2
// gives [B, mid, A]; kept and clash then append. Positions are reported 1-based across both lists.
TEST_F(KpeerTest, ListingKeepsOrderPositionsAndEnds) {
    PeerClient c;
    EXPECT_TRUE(c.select(0, 0).empty());
    RuleRef a = makeRule(RuleList::kConnection, RuleTerm::kUser), b = makeRule(RuleList::kConnection, RuleTerm::kUser);
    RuleRef mid = makeRule(RuleList::kData, RuleTerm::kUser);
    RuleRef kept = makeRule(RuleList::kConnection, RuleTerm::kUser), clash = makeRule(RuleList::kConnection, RuleTerm::kUser);
    const std::uint32_t idA = c.insertRuleId(a, RulePosition::kEnd);
    const std::uint32_t idB = c.insertRuleId(b, RulePosition::kFront);
    const std::uint32_t idMid = c.insertRuleId(mid, 2);
    // A requested rule id is kept when it is free. A second request for 5000 gets a fresh nonzero
    // id instead of a refusal.
    kept->setRuleId(5000);
    EXPECT_EQ(c.insertRuleId(kept, RulePosition::kEnd), 5000u);
    clash->setRuleId(5000);
    const std::uint32_t idClash = c.insertRuleId(clash, RulePosition::kEnd);
    EXPECT_NE(idClash, 5000u);
    EXPECT_NE(idClash, 0u);

    std::vector<RuleRef> all = c.select(0, 0);
    ASSERT_EQ(all.size(), 5u);
    const std::uint32_t expected[] = {idB, idMid, idA, 5000, idClash};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]->ruleId(), expected[i]);
        EXPECT_EQ(all[i]->position(), i + 1);
    }
    // Selecting list 2, term 1 leaves out the one data rule, so four of the five remain.
    std::vector<RuleRef> connections = c.select(2, 1);
    ASSERT_EQ(connections.size(), 4u);
    EXPECT_EQ(connections[0]->ruleId(), idB);
    EXPECT_EQ(connections[0]->uniqueId(), b->uniqueId());

    // The test control sees the same list.
    nlohmann::json rules = control("rules")["rules"];
    // The control socket reports the same order: index 1 is the mid rule, at position 2.
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_EQ(rules[1]["ruleid"], idMid);
    EXPECT_EQ(rules[1]["position"], 2);
}

// Updating or deleting an id the peer never issued answers kUnknownRule, not success.
TEST_F(KpeerTest, UnknownRuleIdsAreErrors) {
    PeerClient c;
    const std::uint32_t upd = c.act3Of(c.updateRule(999, makeRule(RuleList::kConnection, RuleTerm::kUser)));
    const std::uint32_t del = c.act3Of(c.deleteRule(999));
    EXPECT_EQ(upd, kUnknownRule);
    EXPECT_EQ(del, kUnknownRule);
    // A request with transaction id 0 is carried out but never answered.
    auto quiet = std::make_shared<RuleTrans>(
        mesg(Act1::kRule, Act2::kInsert, 0, RuleList::kConnection, RuleTerm::kUser, RulePosition::kEnd), makeRule(RuleList::kConnection, RuleTerm::kUser));
    // Setting tran to 0 after construction makes this a request the peer carries out but never
    // answers.
    quiet->mesg()->setTran(0);
    c.client.queueRequest(quiet);
    // The select's count of one shows the quiet insert took effect, and pendingFor(0) shows no
    // reply came under transaction 0.
    EXPECT_EQ(c.select(0, 0).size(), 1u);
    EXPECT_EQ(c.inbox->pendingFor(0), 0u);
}

// The owner stops inside the block. The watcher then hears both inserts and a delete for the
// system rule only, while the user rule outlives its owner.
TEST_F(KpeerTest, SystemRulesNameAndSubscriptionsGoWithTheirClient) {
    PeerClient watcher;
    const std::uint32_t h = watcher.ruleChangeHandler(0, 0);
    std::uint32_t userRule = 0, systemRule = 0;
    {
        PeerClient owner;
        EXPECT_EQ(owner.setName("menubar"), Act3::kSuccess);
        owner.hangupHandler();
        userRule = owner.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser));
        systemRule = owner.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kSystem));
        // Both connected clients are listed, the owner second, with its name, its hang-up
        // subscription and its effective uid.
        nlohmann::json clients = control("clients")["clients"];
        ASSERT_EQ(clients.size(), 2u);
        EXPECT_EQ(clients[1]["name"], "menubar");
        EXPECT_EQ(clients[1]["subscriptions"][0]["kind"], "hangup");
        EXPECT_EQ(clients[1]["uid"], ::geteuid());
        // Ending the owner's connection is what makes the peer drop its system rule, its
        // subscription and its name.
        owner.client.stop();
    }
    for (std::uint32_t id : {userRule, systemRule}) {
        auto e = nextEcho(watcher, h);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->act2, Act2::kInsert);
        EXPECT_EQ(e->ruleId, id);
    }
    auto gone = nextEcho(watcher, h);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->act2, Act2::kDelete);
    EXPECT_EQ(gone->ruleId, systemRule);
    std::vector<RuleRef> left = watcher.select(0, 0);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->ruleId(), userRule);
    // Only the watcher is still listed.
    EXPECT_EQ(control("clients")["clients"].size(), 1u);
    // The name is free again.
    PeerClient next;
    EXPECT_EQ(next.setName("menubar"), Act3::kSuccess);
}

// A holder may ask again for its own name. Renaming releases the old name so another client can
// take it.
TEST_F(KpeerTest, NameIsHeldByOneClientAtATime) {
    PeerClient a, b;
    EXPECT_EQ(a.setName("tarvelle"), Act3::kSuccess);
    EXPECT_EQ(b.setName("tarvelle"), kNameInUse);
    EXPECT_EQ(a.setName("tarvelle"), Act3::kSuccess);  // asking again for its own name
    EXPECT_EQ(b.setName("tarvelled"), Act3::kSuccess);
    EXPECT_EQ(a.setName("tarvelled"), kNameInUse);
    // A client that renames itself frees its old name.
    EXPECT_EQ(a.setName("menubar"), Act3::kSuccess);
    EXPECT_EQ(b.setName("tarvelle"), Act3::kSuccess);
}

// Every hang-up handler gets exactly one message with act3 success, the sender's own handler
// included. The sender also gets a success reply under its request's transaction.
TEST_F(KpeerTest, HangupReachesEveryHandlerTheSendersToo) {
    PeerClient a, b, sender;
    const std::uint32_t ha = a.hangupHandler();
    const std::uint32_t hb = b.hangupHandler();
    const std::uint32_t hs = sender.hangupHandler();
    const std::uint32_t tran =
        sender.send(std::make_shared<SystTrans>(mesg(Act1::kSystem, Act2::kSelect, SystWord::kHangup), nullptr));
    EXPECT_EQ(sender.act3Of(tran), Act3::kSuccess);
    for (auto [client, h] : {std::pair{&a, ha}, {&b, hb}, {&sender, hs}}) {
        auto got = client->inbox->take(h);
        ASSERT_EQ(got.size(), 1u);
        const TarvelleMesg& m = *got[0]->mesg();
        EXPECT_EQ(m.act1(), Act1::kSystem);
        EXPECT_EQ(m.act2(), Act2::kSelect);
        EXPECT_EQ(m.act3(), Act3::kSuccess);
        EXPECT_EQ(m.arg1(), 32u);
    }
}

// The daemon's word to the user reaches every rule-action handler as a notice
// with an alert text, the form the agents show (only root may post one,
// DaemonRolesNeedRoot).
TEST_F(KpeerTest, ANoticeReachesEveryRuleActionHandler) {
    PeerClient agent, other, daemon;
    // Registers a rule-action handler with a rule insert whose arg3 is HandlerType::kRuleAction;
    // its transaction id is the key its notices arrive under.
    auto actionHandler = [](PeerClient& c) {
        const std::uint32_t tran = c.send(mesg(Act1::kRule, Act2::kInsert, 0, 0, HandlerType::kRuleAction));
        EXPECT_EQ(c.act3Of(tran), Act3::kSuccess);
        return tran;
    };
    const std::uint32_t ha = actionHandler(agent);
    const std::uint32_t ho = actionHandler(other);
    auto notice = mesg(Act1::kSystem, Act2::kSelect, SystWord::kNotice);
    const std::string text = "The rules could not be saved.";
    notice->setData(Data(text.begin(), text.end()));
    // The notice goes as a system select with the text as data. The reply's arg1 counts the
    // handlers told, two here.
    const TransRef reply = daemon.replyTo(daemon.send(std::make_shared<SystTrans>(notice, nullptr)));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->mesg()->act3(), Act3::kSuccess);
    EXPECT_EQ(reply->mesg()->arg1(), 2u);  // handlers told
    for (auto [client, h] : {std::pair{&agent, ha}, {&other, ho}}) {
        auto got = client->inbox->take(h);
        ASSERT_EQ(got.size(), 1u);
        const TarvelleMesg& m = *got[0]->mesg();
        EXPECT_EQ(m.act1(), Act1::kRule);
        EXPECT_EQ(m.act2(), Act2::kInsert);
        EXPECT_EQ(m.act3(), Act3::kSuccess);
        EXPECT_EQ(m.arg3(), HandlerType::kRuleAction);
        // The alert bit is tested by masking, so other bits of arg4 may be set as well.
        EXPECT_EQ(m.arg4() & kRuleActionAlert, kRuleActionAlert);
        ASSERT_TRUE(m.data());
        EXPECT_EQ(std::string(m.data()->begin(), m.data()->end()), text);
        // The agents expand the text against a socket record.
        EXPECT_NE(std::dynamic_pointer_cast<SockTrans>(got[0]), nullptr);
    }

}

// The bad connection sends a framed rule insert with a payload too short for a rule. The peer must
// close only that connection, keep serving the good client and log the malformed stream.
TEST_F(KpeerTest, MalformedRecordClosesThatClientOnly) {
    PeerClient good;
    good.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser));
    RawConnection bad;
    // A rule record whose payload is far too short for a rule.
    Data stream;
    {
        Data header;
        // frameTransaction's output serves as a template: all but its last eight bytes are kept,
        // the short payload follows, and eight zero bytes end the stream.
        ASSERT_TRUE(frameTransaction(Transaction(mesg(Act1::kRule, Act2::kInsert)), header));
        stream.insert(stream.end(), header.begin(), header.end() - 8);  // without the terminator
        const std::uint8_t rule[] = {0, 0, 0, 8, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
        stream.insert(stream.end(), std::begin(rule), std::end(rule));
        stream.insert(stream.end(), 8, 0);
    }
    bad.sendBytes(stream);
    // closedByPeer waits up to 3 s for end of file or a reset.
    EXPECT_TRUE(bad.closedByPeer());
    EXPECT_EQ(good.select(0, 0).size(), 1u);
    // A second insert shows the good connection still works after the bad one was closed.
    good.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser));
    EXPECT_NE(peer->log().find("malformed stream"), std::string::npos) << peer->log();
}

// Three rules are inserted: a quit rule for a running sleep, one for a process id that has already
// ended, and an ordinary rule. Killing the sleep must remove its rule.
TEST_F(KpeerTest, QuitRulesGoWhenTheirProcessEnds) {
    PeerClient c;
    const std::uint32_t h = c.ruleChangeHandler(0, 0);
    test::SpawnedChild sleeper("/bin/sleep", {"sleep", "30"});
    auto quit = [](pid_t pid) {
        RuleRef r = makeRule(RuleList::kConnection, RuleTerm::kUser);
        r->setCategory(RuleCategory::kQuit);
        r->setProcess(static_cast<std::uint32_t>(pid));
        return r;
    };
    const std::uint32_t live = c.insertRuleId(quit(sleeper.pid()));
    // The ended process's rule is removed right after its insert, before the next insert, as the
    // expected sequence below records.
    const std::uint32_t ended = c.insertRuleId(quit(test::endedProcessId()));
    const std::uint32_t other = c.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser));
    ::kill(sleeper.pid(), SIGKILL);
    sleeper.reap();
    // The echoes are read only after the kill and reap. Since the insert of other was answered
    // before the kill, the delete for live comes last.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> heard;
    // Five echoes are read: three inserts and two deletes.
    for (int i = 0; i < 5; ++i) {
        auto e = nextEcho(c, h);
        ASSERT_TRUE(e) << i;
        heard.emplace_back(e->act2, e->ruleId);
    }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {Act2::kInsert, live}, {Act2::kInsert, ended}, {Act2::kDelete, ended}, {Act2::kInsert, other},
        {Act2::kDelete, live}};
    EXPECT_EQ(heard, expected);
    std::vector<RuleRef> left = c.select(0, 0);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->ruleId(), other);
}

// The raw client registers a rule-change handler and then never reads. Each of the 400 inserted
// rules carries a 4000-byte interface name, so its echoes exceed 400 × 4000 = 1,600,000 bytes, far
// past the 20000-byte queue limit.
TEST_F(KpeerTest, ClientThatDoesNotReadIsDisconnected) {
    // Resetting first ends the default peer before the new one is built. Assigning directly would
    // construct the new process while the old one still runs.
    peer.reset();
    start({"--queue-limit", "20000"});
    PeerClient actor;
    RawConnection sleepy;
    sleepy.send(Transaction(mesg(Act1::kRule, Act2::kInsert, 0, 0, HandlerType::kRuleChange)));
    ASSERT_NE(sleepy.receive(), nullptr);  // the registration's reply; from now on it reads nothing
    RuleRef big = makeRule(RuleList::kConnection, RuleTerm::kUser);
    big->setInterface(std::string(4000, 'e'));
    for (int i = 0; i < 400; ++i) {
        // Copying big's values keeps the long interface. Each copy gets its own unique id, from
        // 1000 to 1399.
        RuleRef r = std::make_shared<TarvelleRule>(big->values());
        r->setUniqueId(1000 + i);
        // insertRule does not wait, so the actor's 400 replies pile up in its inbox meanwhile.
        actor.insertRule(r);
    }
    // The peer keeps answering the reader while dropping the sleeper.
    EXPECT_EQ(actor.select(4, 1).size(), 0u);
    const std::string log = peer->log();
    EXPECT_NE(log.find("outgoing queue over 20000 bytes"), std::string::npos) << log;
    // Only the actor is left connected.
    EXPECT_EQ(control("clients")["clients"].size(), 1u);
}

// Each signal gets a fresh peer with one client and one rule. The peer must exit with status 0 and
// leave neither its control socket nor its test control socket behind.
TEST_F(KpeerTest, StopsOnSignalAndRemovesItsSockets) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        peer.reset();
        start();
        PeerClient c;
        c.insertRuleId(makeRule(RuleList::kConnection, RuleTerm::kUser));
        const int status = peer->stop(sig);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        struct stat st{};
        // A failing lstat means nothing of any kind is left at the path.
        EXPECT_NE(::lstat(Paths::controlSocket().c_str(), &st), 0);
        EXPECT_NE(::lstat(Paths::kpeerTestControlSocket().c_str(), &st), 0);
    }
}

// Credentials are what the peer checks: a connection made as nobody, in the
// socket's group, may change rules and hang up but holds no daemon role.
TEST_F(KpeerTest, DaemonRolesNeedRoot) {
    // The test is skipped unless run as root, since switching uid needs it, and when the nogroup
    // group does not exist.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const group* nogroup = ::getgrnam("nogroup");
    if (!nogroup) GTEST_SKIP() << "no group \"nogroup\"";
    peer.reset();
    // The peer is given nogroup as its group, and its root directory is opened to others so the
    // nobody connection can reach the socket beneath it.
    start({"--group", "nogroup"});
    ::chmod(peer->root().path().c_str(), 0755);
    const int fd = connectAs(65534, nogroup->gr_gid);
    ASSERT_GE(fd, 0);
    RawConnection nobody(fd);
    // ask frames m with the transaction type that matches the body's record, or with none, and
    // waits for one reply. It checks that the reply carries m's transaction id and answers its
    // act3, or 0xFFFFFFFF when nothing came.
    auto ask = [&](MesgRef m, CodableRef body = nullptr) {
        if (auto rule = std::dynamic_pointer_cast<TarvelleRule>(body))
            nobody.send(RuleTrans(m, rule));
        else if (auto syst = std::dynamic_pointer_cast<TarvelleSyst>(body))
            nobody.send(SystTrans(m, syst));
        else
            nobody.send(Transaction(m));
        TransRef r = nobody.receive();
        EXPECT_NE(r, nullptr);
        EXPECT_EQ(r ? r->mesg()->tran() : 0, m->tran());
        return r ? r->mesg()->act3() : 0xFFFFFFFF;
    };
    auto name = mesg(Act1::kSystem, Act2::kInsert, SystWord::kName);
    name->setData(Data{'t', 'a', 'r', 'v', 'e', 'l', 'l', 'e', 'd'});
    RuleRef logHandler = makeRule(RuleList::kConnection, RuleTerm::kSystem);
    logHandler->setType(RuleType::kHandler);
    logHandler->setCall(RuleCall::kLog);
    // Nine requests must be refused: six daemon roles, the tarvelled name, a notice and a log
    // handler rule. Three must succeed: an ordinary rule, a hang-up handler and a hang-up.
    struct Case {
        const char* what;
        MesgRef m;
        CodableRef body;
        std::uint32_t act3;
    } cases[] = {
        {"user list handler", mesg(Act1::kSystem, Act2::kInsert, SystWord::kUserList), nullptr, kRefused},
        {"group list handler", mesg(Act1::kSystem, Act2::kInsert, SystWord::kGroupList), nullptr, kRefused},
        {"process lookup handler", mesg(Act1::kProcess, Act2::kInsert, ProcWord::kLookup), nullptr, kRefused},
        {"process change handler", mesg(Act1::kProcess, Act2::kInsert, ProcWord::kChange), nullptr, kRefused},
        {"log read handler", mesg(Act1::kLog, Act2::kInsert), nullptr, kRefused},
        {"DNS lookup handler", mesg(Act1::kDns, Act2::kInsert), nullptr, kRefused},
        {"the name tarvelled", name, std::make_shared<TarvelleSyst>(), kRefused},
        {"a notice for the user", mesg(Act1::kSystem, Act2::kSelect, SystWord::kNotice), nullptr, kRefused},
        {"log handler rule", mesg(Act1::kRule, Act2::kInsert, 0, RuleList::kConnection, RuleTerm::kSystem, RulePosition::kEnd),
         logHandler, kRefused},
        {"ordinary rule", mesg(Act1::kRule, Act2::kInsert, 0, RuleList::kConnection, RuleTerm::kUser, RulePosition::kEnd),
         makeRule(RuleList::kConnection, RuleTerm::kUser), Act3::kSuccess},
        {"hang-up handler", mesg(Act1::kSystem, Act2::kInsert, SystWord::kHangup), nullptr, Act3::kSuccess},
        {"hang-up", mesg(Act1::kSystem, Act2::kSelect, SystWord::kHangup), nullptr, Act3::kSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.m, c.body), c.act3);
    }
    // The name refusal is also logged, together with the uid it needs.
    EXPECT_NE(peer->log().find("refused: the name \"tarvelled\" needs uid 0"), std::string::npos) << peer->log();
    // Root holds the roles.
    PeerClient root;
    // A root client gets the user-list role, and the tarvelled name that nobody was refused.
    EXPECT_EQ(root.act3Of(root.send(std::make_shared<SystTrans>(mesg(Act1::kSystem, Act2::kInsert, SystWord::kUserList), nullptr))),
              Act3::kSuccess);
    EXPECT_EQ(root.setName("tarvelled"), Act3::kSuccess);
}
