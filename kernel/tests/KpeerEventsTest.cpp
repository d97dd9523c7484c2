// Socket events injected through the test control: matching, handler-rule
// events and held connections, seen by clients built on the framework.
#include "KpeerTestSupport.h"
#include "client/SockTrans.h"
#include "records/TarvelleSock.h"

namespace {

// Builds a full outgoing-event request from fixed defaults, and `update` then replaces only the
// keys the caller passes, so `inject({{"path", "/usr/bin/wget"}})` changes just the program. A
// refused injection is only reported through EXPECT, and its answer is still returned to the
// caller.
nlohmann::json inject(nlohmann::json fields = nlohmann::json::object()) {
    nlohmann::json request = {{"cmd", "inject"}, {"remote_addr", "93.184.216.34"}, {"remote_port", 443},
                              {"local_addr", "10.0.0.2"}, {"local_port", 50000}, {"direction", "out"},
                              {"pid", 4242}, {"uid", 1000}, {"path", "/usr/bin/curl"}, {"interface", "eth0"}};
    request.update(fields);
    auto answer = ask(request);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer;
}

// The held connection's state, once it is no longer "held" or "deferred" (or after the wait).
nlohmann::json outcome(std::uint32_t held, std::chrono::milliseconds wait = 3000ms) {
    // Polls every 5 ms. Once the deadline passes it returns the last answer even if it is still
    // "held" or "deferred", so a stuck connection fails the caller's state check instead of
    // hanging. The 3000 ms default leaves room above the fixture's 300 ms verdict time-out.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto a = ask({{"cmd", "verdict"}, {"id", held}});
        const std::string state = a.value("state", "");
        if ((state != "held" && state != "deferred") || std::chrono::steady_clock::now() > until) return a;
        std::this_thread::sleep_for(5ms);
    }
}

// A filter rule (list 2, type 2) with one application path.
RuleRef filterRule(std::uint32_t action, const std::string& path, std::uint32_t log = 2) {
    // A user-term connection rule with one enabled application entry, so it matches only events
    // whose path is exactly `path`; `log` defaults to 2, and the log test passes 1 to get a rule
    // whose matches are reported.
    auto r = makeRule(RuleList::kConnection, RuleTerm::kUser);
    r->setAction(action);
    r->setLogging(log);
    auto a = std::make_shared<TarvelleAppl>();
    a->setEnabled(RuleFlag::kOn);
    a->setAppl(path);
    r->setApplication(List{CodableRef(a)});
    return r;
}

// A handler rule (type 1) of the given call; term 2 like the system's own.
RuleRef handlerRule(std::uint32_t call, std::optional<std::uint32_t> restrict = std::nullopt) {
    // Action none, so the rule itself decides nothing; the restrict mask is set only when the
    // caller gives one.
    auto r = makeRule(RuleList::kConnection, RuleTerm::kSystem);
    r->setType(RuleType::kHandler);
    r->setCall(call);
    r->setAction(RuleAction::kNone);
    if (restrict) r->setRestrict(*restrict);
    return r;
}

// Inserts a handler rule and takes its insert reply; answers the tran its events come under.
std::uint32_t registerHandler(PeerClient& c, const RuleRef& rule) {
    // The insert's own transaction id is returned because the handler's later events arrive under
    // it; a failed insert is only reported, and the tran is still returned.
    const std::uint32_t tran = c.insertRule(rule);
    auto reply = c.replyTo(tran);
    EXPECT_TRUE(reply && reply->mesg()->act3() == Act3::kSuccess && reply->mesg()->act2() == Act2::kInsert);
    return tran;
}

// Yields null for any transaction that is not a SockTrans, which lets the tests check that end
// notices carry no socket record.
std::shared_ptr<TarvelleSock> sockOf(const TransRef& t) {
    auto st = std::dynamic_pointer_cast<SockTrans>(t);
    return st ? st->record() : nullptr;
}

class KpeerEventsTest : public KpeerTest {
protected:
    // Every test of this fixture runs with a 300 ms verdict time-out, so the "timeout" cases
    // settle well inside `outcome`'s wait.
    void SetUp() override { start({"--verdict-timeout-ms", "300"}); }
};

}  // namespace

// How a held connection ended without its handler's answer, as the handler heard it.
struct Ended {
    // Filled from arg1, arg2 and arg3 of the notice; the defaulted `==` and the `<<` below let
    // EXPECT_EQ compare and print a whole notice.
    std::uint32_t held = 0, why = 0, verdict = 0;
    bool operator==(const Ended&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Ended& e) {
    return out << "held " << e.held << ", why " << e.why << ", verdict " << e.verdict;
}
// Takes every pending message for `tran` but checks only the first; nullopt when nothing came.
std::optional<Ended> endedNotice(PeerClient& c, std::uint32_t tran) {
    auto got = c.inbox->take(tran);
    if (got.empty()) return std::nullopt;
    const TarvelleMesg& m = *got[0]->mesg();
    EXPECT_EQ(m.act1(), Act1::kSocket);
    EXPECT_EQ(m.act2(), Act2::kDelete);
    EXPECT_EQ(m.act3(), Act3::kHeldEnded);
    EXPECT_EQ(sockOf(got[0]), nullptr);
    return Ended{m.arg1(), m.arg2(), m.arg3()};
}

TEST_F(KpeerEventsTest, HeldConnectionGetsTheAnswerOrTheDefault) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> answer;
        bool programEnds;
        const char* state;
        const char* how;
        std::uint32_t told;  // HeldEnd the handler hears; 0: nothing
    } cases[] = {
        {"allow", Act3::kAllow, false, "allow", "handler", 0},
        {"deny", Act3::kDeny, false, "deny", "handler", 0},
        {"defer waits for the time-out", Act3::kDefer, false, "deny", "timeout", HeldEnd::kTimeout},
        {"no answer", std::nullopt, false, "deny", "timeout", HeldEnd::kTimeout},
        {"the connecting program ends", std::nullopt, true, "deny", "program gone", HeldEnd::kProgramGone},
    };
    // One case per way a held connection can end; the cases share this fixture's peer except the
    // last, which gets a fresh one.
    for (const Case& c : cases) {
        // Only the time-out is awaited: an end that comes first must not race it.
        if (c.programEnds) {
            // Restarted without the 300 ms verdict option, so the peer's own time-out applies and
            // the program's end can come first.
            peer.reset();
            start();
        }
        std::optional<test::SpawnedChild> program;
        // A real, long-lived process whose pid goes into the event, so the peer can see that
        // process end once it is killed below.
        if (c.programEnds) program.emplace("/bin/sleep", std::vector<std::string>{"sleep", "60"});
        PeerClient admin, agent;
        ASSERT_NE(admin.insertRuleId(filterRule(RuleAction::kAsk, "/usr/bin/curl")), 0u);
        const std::uint32_t handler = registerHandler(agent, handlerRule(2));
        // The pid is overridden only in the program case; every other case keeps the default pid
        // 4242.
        auto decided = inject(program ? nlohmann::json{{"pid", program->pid()}} : nlohmann::json::object());
        ASSERT_EQ(decided.value("decision", ""), "held") << c.what;
        const std::uint32_t held = decided.at("held");
        EXPECT_NE(held, 0u);
        // Exactly one authorize question must reach the handler, under its registration tran, with
        // act3 still 0 and arg1 naming the held id.
        auto got = agent.inbox->take(handler);
        ASSERT_EQ(got.size(), 1u) << c.what;
        const TarvelleMesg& m = *got[0]->mesg();
        EXPECT_EQ(m.act1(), Act1::kSocket);
        EXPECT_EQ(m.act2(), Act2::kAuthorize);
        EXPECT_EQ(m.act3(), 0u);
        EXPECT_EQ(m.arg1(), held);
        auto sock = sockOf(got[0]);
        ASSERT_NE(sock, nullptr);
        EXPECT_EQ(sock->getUniqueId(), held);
        EXPECT_EQ(sock->getApplication(), "/usr/bin/curl");
        EXPECT_EQ(sock->getRemoteAddrReadable(), "93.184.216.34");
        EXPECT_EQ(sock->getRemotePort(), 443u);
        EXPECT_EQ(sock->getDirection(), 2u);
        EXPECT_EQ(sock->getInterface(), "eth0");
        // The verdict is sent as a reply built from the question's own header; the no-answer cases
        // send nothing and rely on the time-out or the kill.
        if (c.answer) agent.client.queueRequest(TarvelleSock::connAuthReply(got[0]->mesg(), *c.answer));
        if (program) ::kill(program->pid(), SIGKILL);
        // "deferred" is still polled past, so a Defer answer ends only at the time-out.
        auto o = outcome(held);
        EXPECT_EQ(o.value("state", ""), c.state) << c.what;
        EXPECT_EQ(o.value("how", ""), c.how) << c.what;
        // A repeated verdict after the end changes nothing.
        if (c.answer) agent.client.queueRequest(TarvelleSock::connAuthReply(got[0]->mesg(), Act3::kAllow));
        EXPECT_EQ(outcome(held).value("state", ""), c.state) << c.what;
        // An end the handler did not answer is told to it, so its question goes.
        if (c.told) {
            EXPECT_EQ(endedNotice(agent, handler), (Ended{held, c.told, Act3::kDeny})) << c.what;
        }
        // Whatever the ending, no question for this handler may be left waiting.
        EXPECT_EQ(agent.inbox->pendingFor(handler), 0u) << c.what;
    }
}

TEST_F(KpeerEventsTest, VerdictsOnlyFromTheHandlerAndTheNewestHandlerGetsTheEvent) {
    // Both `older` and `newer` register the same call; only the newer one may hear the event.
    PeerClient admin, older, newer, stranger;
    ASSERT_NE(admin.insertRuleId(filterRule(RuleAction::kAsk, "/usr/bin/curl")), 0u);
    const std::uint32_t oldTran = registerHandler(older, handlerRule(2));
    const std::uint32_t newTran = registerHandler(newer, handlerRule(2));
    const std::uint32_t held = inject().at("held");
    auto got = newer.inbox->take(newTran);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(older.inbox->pendingFor(oldTran), 0u);
    // The same header from another connection, or with another held id, is ignored.
    stranger.client.queueRequest(TarvelleSock::connAuthReply(got[0]->mesg(), Act3::kAllow));
    // A copy of the header's values, so changing arg1 leaves the question that `stranger` reused
    // untouched.
    auto wrongId = std::make_shared<TarvelleMesg>(got[0]->mesg()->values());
    wrongId->setArg1(held + 1000);
    newer.client.queueRequest(TarvelleSock::connAuthReply(wrongId, Act3::kAllow));
    // Neither reply counted, so the connection ends only at the time-out.
    EXPECT_EQ(outcome(held).value("how", ""), "timeout");
}

// With no agent to ask, an Ask rule only counts: the rules below it decide,
// or the no-match verdict when none does.
TEST_F(KpeerEventsTest, AskRulesWithNobodyToAskArePassedOver) {
    struct Case {
        std::vector<std::string> options;
        const char* unmatched;
    } cases[] = {{{}, "allow"}, {{"--no-match-verdict", "deny"}, "deny"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unmatched);
        peer.reset();
        start(c.options);
        PeerClient admin;
        // List order: Ask curl, Ask wget, Deny wget. Curl matches only an Ask rule, so the
        // no-match verdict decides and "rule" is 0 (its default 1 makes a missing key fail); wget
        // passes its Ask rule and the Deny below decides.
        const std::uint32_t askCurl = admin.insertRuleId(filterRule(RuleAction::kAsk, "/usr/bin/curl"));
        ASSERT_NE(admin.insertRuleId(filterRule(RuleAction::kAsk, "/usr/bin/wget")), 0u);
        const std::uint32_t denyWget = admin.insertRuleId(filterRule(RuleAction::kDeny, "/usr/bin/wget"));
        const nlohmann::json wget = {{"path", "/usr/bin/wget"}};
        auto passedOver = [&] {
            auto curl = inject();
            EXPECT_EQ(curl.value("decision", ""), c.unmatched) << curl.dump();
            EXPECT_EQ(curl.value("rule", 1u), 0u);
            auto denied = inject(wget);
            EXPECT_EQ(denied.value("decision", ""), "deny") << denied.dump();
            EXPECT_EQ(denied.value("rule", 0u), denyWget);
        };
        // Run twice so that the log check below can see that a spell of passing over is announced
        // once, not once per event.
        passedOver();
        passedOver();
        {
            // The agent lives only in this block; while it is connected, both Ask rules hold their
            // connections.
            PeerClient agent;
            registerHandler(agent, handlerRule(RuleCall::kAuth));
            EXPECT_EQ(inject().value("decision", ""), "held");
            EXPECT_EQ(inject(wget).value("decision", ""), "held");
        }
        // Waits until the peer counts only `admin`, so the agent's departure has been seen before
        // passing over is checked again.
        ASSERT_TRUE(test::eventually([] { return control("clients")["clients"].size() == 1; }));
        passedOver();

        // A passed-over Ask rule still counts what it covered.
        std::uint32_t counted = 0;
        // Curl's Ask rule matched in both first runs, once while held and once after: 1 + 1 + 1 +
        // 1 = 4.
        for (const RuleRef& r : admin.select(2, 1))
            if (r->ruleId() == askCurl) counted = r->matchCount().value_or(0);
        EXPECT_EQ(counted, 4u);
        // One line when a spell of passing over starts, one when an agent is back.
        auto lines = [log = peer->log()](const std::string& text) {
            std::size_t n = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            return n;
        };
        // Two spells, one before the agent came and one after it left, give two lines; its return
        // gives one.
        EXPECT_EQ(lines("no agent connected: Ask rules are passed over"), 2u) << peer->log();
        EXPECT_EQ(lines("an agent is connected again"), 1u) << peer->log();
    }
}

// A connection held for an agent that goes is decided again at once: by
// another agent when one is there, else by the rules below the Ask rule.
TEST_F(KpeerEventsTest, HeldConnectionIsDecidedAgainWhenItsAgentGoes) {
    enum class Goes { Disconnects, RemovesItsHandler };
    struct Case {
        const char* what;
        Goes goes;
        bool denyBelow;
        const char* state;
    } cases[] = {
        {"disconnects, nothing below", Goes::Disconnects, false, "allow"},
        {"disconnects, a deny rule below", Goes::Disconnects, true, "deny"},
        {"removes its handler, a deny rule below", Goes::RemovesItsHandler, true, "deny"},
        {"removes its handler, nothing below", Goes::RemovesItsHandler, false, "allow"},
    };
    // `admin` and its rules persist across the cases, so each case uses its own path /usr/bin/appN
    // and the earlier rules never match it.
    PeerClient admin;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/usr/bin/app" + std::to_string(++n);
        ASSERT_NE(admin.insertRuleId(filterRule(RuleAction::kAsk, path)), 0u);
        // Inserted after the Ask rule, so it sits below it and decides once the Ask rule is passed
        // over.
        if (c.denyBelow) {
            ASSERT_NE(admin.insertRuleId(filterRule(RuleAction::kDeny, path)), 0u);
        }
        // Held by pointer so the Disconnects case can destroy it mid-case; `if (agent)` below then
        // tells the two kinds of going apart.
        auto agent = std::make_unique<PeerClient>();
        const std::uint32_t tran = agent->insertRule(handlerRule(RuleCall::kAuth));
        auto reply = agent->replyTo(tran);
        ASSERT_TRUE(reply && reply->mesg()->act3() == Act3::kSuccess);
        // The handler rule's id, from the insert reply's arg1, is what deleteRule needs.
        const std::uint32_t handlerId = reply->mesg()->arg1();
        const std::uint32_t held = inject({{"path", path}}).at("held");
        ASSERT_EQ(agent->inbox->take(tran).size(), 1u);

        if (c.goes == Goes::Disconnects) {
            agent.reset();
        } else {
            // Removing only the handler keeps the connection open, so this agent can still hear
            // the end notice. Its verdict comes from the rules below: deny with the Deny rule,
            // otherwise the default allow.
            ASSERT_EQ(agent->act3Of(agent->deleteRule(handlerId)), Act3::kSuccess);
        }
        auto o = outcome(held);
        EXPECT_EQ(o.value("state", ""), c.state);
        EXPECT_EQ(o.value("how", ""), "no agent");
        // An agent still connected hears that its question went.
        if (agent) {
            EXPECT_EQ(endedNotice(*agent, tran),
                      (Ended{held, HeldEnd::kNoAgent, c.denyBelow ? Act3::kDeny : Act3::kAllow}));
        }
    }

    // Two agents: when the one asked goes, the other is asked the same question.
    PeerClient older;
    // `older` registers before `newer`, so `newer` is asked first; when the block ends `newer`
    // disconnects and the same question goes to `older`.
    const std::uint32_t olderTran = registerHandler(older, handlerRule(RuleCall::kAuth));
    std::uint32_t held = 0;
    {
        PeerClient newer;
        const std::uint32_t newerTran = registerHandler(newer, handlerRule(RuleCall::kAuth));
        // app1's Ask rule from the first case is still in the list, with nothing below it.
        held = inject({{"path", "/usr/bin/app1"}}).at("held");
        ASSERT_EQ(newer.inbox->take(newerTran).size(), 1u);
        EXPECT_EQ(older.inbox->pendingFor(olderTran), 0u);
    }
    auto got = older.inbox->take(olderTran);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->mesg()->act2(), Act2::kAuthorize);
    EXPECT_EQ(got[0]->mesg()->arg1(), held);
    // Still one held connection: the question moved to `older` and was not copied.
    EXPECT_EQ(control("held")["held"].size(), 1u);
    older.client.queueRequest(TarvelleSock::connAuthReply(got[0]->mesg(), Act3::kDeny));
    EXPECT_EQ(outcome(held).value("how", ""), "handler");
}

TEST_F(KpeerEventsTest, RulesDecideInListOrder) {
    PeerClient admin;
    // An action-none rule matches and counts but decides nothing, so the Allow below it decides,
    // and the Deny under that is never reached (count 0).
    auto none = filterRule(RuleAction::kNone, "/usr/bin/curl");
    const std::uint32_t noneId = admin.insertRuleId(none);
    const std::uint32_t allowId = admin.insertRuleId(filterRule(RuleAction::kAllow, "/usr/bin/curl"));
    const std::uint32_t denyId = admin.insertRuleId(filterRule(RuleAction::kDeny, "/usr/bin/curl"));
    ASSERT_NE(admin.insertRuleId(filterRule(RuleAction::kDeny, "/usr/bin/wget")), 0u);
    // Inserted at the front but switched off, so it never matches; ssh is therefore unmatched and
    // "rule" is 0.
    auto off = filterRule(RuleAction::kDeny, "/usr/bin/ssh");
    off->setOnOff(RuleFlag::kOff);
    ASSERT_NE(admin.insertRuleId(off, RulePosition::kFront), 0u);

    auto a = inject();
    EXPECT_EQ(a.value("decision", ""), "allow");
    EXPECT_EQ(a.value("rule", 0u), allowId);
    EXPECT_EQ(inject({{"path", "/usr/bin/wget"}}).value("decision", ""), "deny");
    auto unmatched = inject({{"path", "/usr/bin/ssh"}});  // only a switched-off rule names it
    EXPECT_EQ(unmatched.value("decision", ""), "allow");
    EXPECT_EQ(unmatched.value("rule", 1u), 0u);

    std::map<std::uint32_t, std::uint32_t> counts;
    // `*r->ruleId()` dereferences the optional id; a rule without a match count is taken as 0.
    for (const RuleRef& r : admin.select(2, 1)) counts[*r->ruleId()] = r->matchCount().value_or(0);
    EXPECT_EQ(counts[noneId], 1u);
    EXPECT_EQ(counts[allowId], 1u);
    EXPECT_EQ(counts[denyId], 0u);
}

// An event whose owner was not found names no program: only rules that name
// no application decide it, and without one of them the no-answer verdict
// does, not the one for programs the rules leave alone.
TEST_F(KpeerEventsTest, AnEventWithoutOwnerIsDecidedAsAnUnknownProgram) {
    struct Case {
        const char* what;
        nlohmann::json event;
        const char* decision;
    } cases[] = {
        {"no owner, only a rule naming a program", {{"remote_port", 443}}, "deny"},
        {"no owner, a rule naming no program", {{"remote_port", 8080}}, "allow"},
        {"a program the rules leave alone", {{"remote_port", 443}, {"pid", 4242}, {"path", "/usr/bin/wget"}}, "allow"},
    };
    PeerClient admin;
    ASSERT_NE(admin.insertRuleId(filterRule(RuleAction::kAllow, "/usr/bin/curl")), 0u);
    // A rule naming only port 8080 and no application, so it can match an event that has no owner.
    auto anyProgram = makeRule(RuleList::kConnection, RuleTerm::kUser);
    auto conn = std::make_shared<TarvelleConn>();
    conn->setEnabled(RuleFlag::kOn);
    conn->setPort(std::make_shared<TarvellePort>(8080, 8080));
    anyProgram->setConnection(List{CodableRef(conn)});
    ASSERT_NE(admin.insertRuleId(anyProgram), 0u);
    for (const Case& c : cases) {
        // Built by hand rather than with `inject`, which would fill in a pid and a path; the first
        // two cases carry neither.
        nlohmann::json request = {{"cmd", "inject"}, {"remote_addr", "93.184.216.34"}, {"direction", "out"},
                                  {"uid", 1000}};
        // Cases one and three share port 443 and differ only in having an owner, which alone
        // changes deny into allow.
        request.update(c.event);
        EXPECT_EQ(ask(request).value("decision", ""), c.decision) << c.what;
    }
}

TEST_F(KpeerEventsTest, RememberedRuleSentBeforeTheVerdictDecidesTheNextConnection) {
    PeerClient admin, agent;
    ASSERT_NE(admin.insertRuleId(filterRule(RuleAction::kAsk, "/usr/bin/curl")), 0u);
    const std::uint32_t handler = registerHandler(agent, handlerRule(2));
    const std::uint32_t held = inject().at("held");
    auto got = agent.inbox->take(handler);
    ASSERT_EQ(got.size(), 1u);
    // Remember "allow" at the front without waiting for the insert's reply, then answer.
    auto remembered = filterRule(RuleAction::kAllow, "/usr/bin/curl");
    remembered->setPosition(RulePosition::kFront);
    // Queued straight after the question arrived and before the verdict, on the same connection,
    // without waiting for its reply.
    agent.client.queueRequest(std::make_shared<RuleTrans>(
        mesg(Act1::kRule, Act2::kInsert, 0, RuleList::kConnection, RuleTerm::kUser, RulePosition::kFront), remembered));
    agent.client.queueRequest(TarvelleSock::connAuthReply(got[0]->mesg(), Act3::kAllow));
    EXPECT_EQ(outcome(held).value("state", ""), "allow");
    // Decided at once, not held, so the remembered rule is in force; the handler gets no second
    // question.
    EXPECT_EQ(inject().value("decision", ""), "allow");
    EXPECT_EQ(agent.inbox->pendingFor(handler), 0u);
}

TEST_F(KpeerEventsTest, ConnectionInformationFollowsTheRestrictMask) {
    PeerClient agent, monitor, admin;
    // Both register call 1 with different restrict masks, so each hears a different subset of the
    // same four events.
    const std::uint32_t connectsOnly = registerHandler(agent, handlerRule(1, 68));
    const std::uint32_t both = registerHandler(monitor, handlerRule(1, 70));
    // A filter rule inserted with a callback hears its insert reply only.
    const std::uint32_t filterTran = admin.insertRule(filterRule(RuleAction::kAllow, "/usr/bin/curl"));
    ASSERT_EQ(admin.act3Of(filterTran), Act3::kSuccess);

    // Messages of one connection keep their order: the last connect closes the count.
    inject({{"kind", "connect"}});
    inject({{"kind", "disconnect"}});
    inject({{"kind", "bind"}});
    inject({{"kind", "connect"}});
    // Checks every message taken is a socket message, not an insert, with success and a socket
    // record, and collects the arg2 values in arrival order.
    auto heard = [](PeerClient& c, std::uint32_t tran, std::size_t n) {
        std::vector<std::uint32_t> kinds;
        for (const TransRef& t : c.inbox->take(tran, n)) {
            const TarvelleMesg& m = *t->mesg();
            EXPECT_EQ(m.act1(), Act1::kSocket);
            EXPECT_NE(m.act2(), Act2::kInsert);
            EXPECT_EQ(m.act3(), Act3::kSuccess);
            EXPECT_NE(sockOf(t), nullptr);
            kinds.push_back(m.arg2());
        }
        return kinds;
    };
    EXPECT_EQ(heard(monitor, both, 3), (std::vector<std::uint32_t>{4, 2, 4}));
    EXPECT_EQ(heard(agent, connectsOnly, 2), (std::vector<std::uint32_t>{4, 4}));
    EXPECT_EQ(admin.inbox->pendingFor(filterTran), 0u);
}

TEST_F(KpeerEventsTest, LogEventsOnlyForRulesWithLogOn) {
    PeerClient daemon, admin;
    const std::uint32_t logTran = registerHandler(daemon, handlerRule(4));
    // Logging 1 here, while the wget rule keeps the default 2; only this rule's match may reach
    // the log handler.
    auto logged = filterRule(RuleAction::kAllow, "/usr/bin/curl", 1);
    ASSERT_NE(admin.insertRuleId(logged), 0u);
    ASSERT_NE(admin.insertRuleId(filterRule(RuleAction::kAllow, "/usr/bin/wget", 2)), 0u);
    inject({{"path", "/usr/bin/wget"}});
    inject({{"path", "/usr/bin/curl"}, {"kind", "listen"}, {"direction", "listen"}});
    // Exactly one message, so the earlier wget event produced none.
    auto got = daemon.inbox->take(logTran);  // the wget event, had it been logged, would come first
    ASSERT_EQ(got.size(), 1u);
    const TarvelleMesg& m = *got[0]->mesg();
    // The notice names the rule by its creation value and unique id, both read back from the rule
    // object after insertion.
    EXPECT_EQ(m.arg1(), *logged->created());
    EXPECT_EQ(m.arg2(), *logged->uniqueId());
    // arg3 must be within 5 seconds of the test's current clock, compared as doubles.
    EXPECT_NEAR(static_cast<double>(m.arg3()), static_cast<double>(::time(nullptr)), 5.0);
    EXPECT_LT(m.arg4(), 1000000u);
    EXPECT_EQ(m.arg5(), EventKind::kListen);
    auto sock = sockOf(got[0]);
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->getApplication(), "/usr/bin/curl");
    EXPECT_EQ(sock->getDirection(), 4u);
}

TEST_F(KpeerEventsTest, RuleActionHandlersHearMatchesWithEnabledActions) {
    PeerClient agent, admin;
    // Registered with a raw insert message of the rule-action handler type rather than a handler
    // rule; `send` returns its tran.
    const std::uint32_t tran = agent.send(mesg(Act1::kRule, Act2::kInsert, 0, 0, HandlerType::kRuleAction));
    ASSERT_EQ(agent.act3Of(tran), Act3::kSuccess);
    auto rule = filterRule(RuleAction::kAllow, "/usr/bin/curl");
    auto alert = std::make_shared<TarvelleRuleAction>();
    alert->setEnabled(RuleFlag::kOn);
    alert->setAction(TarvelleRuleAction::kTypeAlert);
    alert->setData("curl is talking");
    // An enabled alert carrying text; the wget rule below carries a switched-off alert, which must
    // produce nothing.
    rule->setRaction(List{CodableRef(alert)});
    const std::uint32_t ruleId = admin.insertRuleId(rule);
    auto quiet = filterRule(RuleAction::kAllow, "/usr/bin/wget");
    auto off = std::make_shared<TarvelleRuleAction>();
    off->setEnabled(RuleFlag::kOff);
    off->setAction(TarvelleRuleAction::kTypeAlert);
    quiet->setRaction(List{CodableRef(off)});
    ASSERT_NE(admin.insertRuleId(quiet), 0u);

    inject({{"path", "/usr/bin/wget"}});
    inject();
    auto got = agent.inbox->take(tran);  // the wget event, had it been sent, would come first
    ASSERT_EQ(got.size(), 1u);
    const TarvelleMesg& m = *got[0]->mesg();
    EXPECT_EQ(m.act1(), Act1::kRule);
    EXPECT_EQ(m.act3(), Act3::kSuccess);
    EXPECT_EQ(m.arg1(), ruleId);
    EXPECT_EQ(m.arg2(), EventKind::kConnect);
    // arg4 is tested as a bit set: only the alert bit is required.
    EXPECT_TRUE(m.arg4() & kRuleActionAlert);
    ASSERT_NE(m.data(), nullptr);
    EXPECT_EQ(std::string(m.data()->begin(), m.data()->end()), "curl is talking");
    EXPECT_NE(sockOf(got[0]), nullptr);
}

TEST_F(KpeerEventsTest, PathIsReadFromProcWhenTheInjectorGivesNone) {
    PeerClient agent;
    const std::uint32_t tran = registerHandler(agent, handlerRule(1, 68));
    // No path is given, and the pid is the test's own, so the path must come from that pid's
    // executable link.
    nlohmann::json request = {{"cmd", "inject"}, {"pid", static_cast<std::uint32_t>(::getpid())}, {"remote_port", 80}};
    ASSERT_TRUE(ask(request).value("ok", false));
    auto got = agent.inbox->take(tran);
    ASSERT_EQ(got.size(), 1u);
    auto sock = sockOf(got[0]);
    ASSERT_NE(sock, nullptr);
    char self[4096];
    // readlink does not NUL-terminate, so the expected string is built from exactly n bytes.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(n, 0);
    EXPECT_EQ(sock->getApplication(), std::string(self, static_cast<std::size_t>(n)));
}

TEST_F(KpeerEventsTest, BadInjectionsAreRefused) {
    // Each bad field alone, on an otherwise bare inject.
    for (const nlohmann::json& bad : {nlohmann::json{{"kind", "explode"}}, nlohmann::json{{"remote_addr", "1.2.3"}},
                                      nlohmann::json{{"remote_port", 70000}}, nlohmann::json{{"direction", "up"}}}) {
        nlohmann::json request = {{"cmd", "inject"}};
        request.update(bad);
        // "ok" defaults to true here, so an answer without that key also fails.
        EXPECT_FALSE(ask(request).value("ok", true)) << bad.dump();
    }
}

TEST_F(KpeerEventsTest, CtlInjectsFromTheCommandLine) {
    const std::string out = peer->root().path() + "/ctl.out";
    // Prepends the program name and the "ctl" subcommand; the child's output goes to a file that
    // is read back after reaping.
    auto run = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"tarvelle-kpeer", "ctl"});
        test::SpawnedChild ctl(KPEER_PATH, argv, out);
        const int status = ctl.reap();
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        // -1 when the child did not exit normally, so a crash never passes as an exit code.
        return std::pair<int, std::string>{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
    };
    auto [rc, text] = run({"inject", "remote_addr=192.0.2.1", "remote_port=80", "pid=5", "path=/bin/x", "gids=1,2"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(nlohmann::json::parse(text).value("decision", ""), "allow") << text;
    // Exit 2 when a key has no value, and exit 1 when the peer reports no such held connection.
    EXPECT_EQ(run({"inject", "remote_port"}).first, 2);  // no value
    EXPECT_EQ(run({"verdict", "id=77"}).first, 1);      // no such held connection
}

// Bad values are refused with the key named, never cut to another value,
// and neither the command nor the peer falls over.
TEST_F(KpeerEventsTest, CtlRefusesBadValuesNamingTheKey) {
    PeerClient admin;
    auto capture = makeRule(RuleList::kConnection, RuleTerm::kUser);
    // Packets on, so the "packet" cases below have a rule they can name by id.
    capture->setPckts(RuleFlag::kOn);
    const std::string rule = "rule=" + std::to_string(admin.insertRuleId(capture));
    const std::string out = peer->root().path() + "/ctl.out";
    auto run = [&](const std::vector<std::string>& args) {
        // Through the shell only to join standard error to standard output.
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", KPEER_PATH, "ctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        test::SpawnedChild ctl("/bin/sh", argv, out);
        const int status = ctl.reap();
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return std::pair<int, std::string>{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
    };
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* says;
    } cases[] = {
        {{"inject", "path=/bin/\xff\xfe"}, 2, "path: the value is not UTF-8"},
        {{"inject", "remote_port=4294968329"}, 1, "remote_port: 4294968329 is not a whole number from 0 to 65535"},
        {{"inject", "pid=4294967296"}, 1, "pid: 4294967296 is not a whole number from 0 to 2147483647"},
        {{"inject", "uid=-1"}, 1, "uid: \\\"-1\\\" is not a whole number"},
        {{"inject", "gids=1,-2"}, 2, "gids: \"-2\" is not a whole number"},
        {{"inject", "local_port=99999999999999999999999"}, 2, "local_port: 99999999999999999999999 is too large"},
        {{"inject", "remote_addr=1.2.3.256"}, 1, "remote_addr: \\\"1.2.3.256\\\" is no IPv4 address"},
        {{"inject", "colour=red"}, 1, "unknown key \\\"colour\\\" for inject"},
        {{"verdict", "id=4294967296"}, 1, "id: 4294967296 is not a whole number from 0 to 4294967295"},
        {{"process-start", "pid=-3"}, 1, "pid: \\\"-3\\\" is not a whole number"},
        {{"packet", rule, "size=5000000000"}, 1, "size: 5000000000 is not a whole number from 0 to 4294967295"},
        {{"packet", rule, "remote_port=70000"}, 1, "remote_port: 70000 is not a whole number from 0 to 65535"},
        {{"packet", rule, "size=3000000000"}, 0, "\"capped\": true"},
        {{"stats-tick", "rule=4294967297"}, 1, "rule: 4294967297 is not a whole number"},
    };
    for (const Case& c : cases) {
        // Labelled by subcommand and last argument, which is the bad value in every case.
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        auto [rc, text] = run(c.args);
        EXPECT_EQ(rc, c.rc) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // A huge packet size was capped before anything was made of it.
    std::ifstream status("/proc/" + std::to_string(peer->pid()) + "/status");
    std::string line;
    std::size_t peakKb = 0;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) peakKb = std::stoul(line.substr(6));
    // 256 × 1024 kB is 256 MiB, far below what a packet of the refused size would need.
    EXPECT_LT(peakKb, 256u * 1024) << "the peer's memory peaked at " << peakKb << " kB";
    // None of the refused commands added a rule; only the capture rule remains.
    EXPECT_EQ(control("rules")["rules"].size(), 1u);
}
