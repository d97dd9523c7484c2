// A socket event source's side of a held connection: the peer in process,
// the authorisation handler on the other end of a socket pair, and a fake
// source that records the verdicts it is told.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "KernelPeer.h"
#include "client/WireFraming.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"

using namespace std::chrono_literals;
using namespace tarvelle;
using namespace tarvelle::kpeer;

namespace {

using Verdict = Decision::Verdict;

class FakeSource : public SocketEventSource {
public:
    void verdict(std::uint32_t eventId, Verdict verdict) override { heard.emplace_back(eventId, verdict); }
    std::vector<std::pair<std::uint32_t, Verdict>> heard;
};

RuleRef rule(std::uint32_t type, std::uint32_t action, std::uint32_t call = 0) {
    auto r = std::make_shared<TarvelleRule>();
    r->ensureIdentity();
    r->setListType(RuleList::kConnection);
    r->setTerm(type == RuleType::kHandler ? RuleTerm::kSystem : RuleTerm::kUser);
    r->setPosition(kPositionEnd);
    r->setOnOff(RuleFlag::kOn);
    r->setAction(action);
    r->setCategory(RuleCategory::kMain);
    r->setType(type);
    if (call) r->setCall(call);
    return r;
}

// The peer with one client, which holds the authorisation handler and an
// "ask" rule that covers every event.
class HeldForASource : public ::testing::Test {
protected:
    void SetUp() override {
        PeerSettings settings;
        settings.verdictTimeout = 50ms;
        peer.emplace(settings);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_TRUE(peer->adoptClient(sv[0]));
        mine = sv[1];
        send(insert(kHandlerTran), rule(RuleType::kHandler, RuleAction::kNone, RuleCall::kAuth));
        send(insert(kRuleTran), rule(RuleType::kFilter, RuleAction::kAsk));
        ASSERT_EQ(takeAll().size(), 2u);  // the two insert replies
    }
    void TearDown() override {
        if (mine >= 0) ::close(mine);
    }

    static MesgRef insert(std::uint32_t tran) {
        auto m = std::make_shared<TarvelleMesg>();
        m->setTran(tran);
        m->setAct1(Act1::kRule);
        m->setAct2(Act2::kInsert);
        m->setArg4(kPositionEnd);
        return m;
    }
    void send(const MesgRef& m, const RuleRef& body) { send(RuleTrans(m, body)); }
    void send(const Transaction& t) {
        Data out;
        ASSERT_TRUE(frameTransaction(t, out));
        ASSERT_TRUE(writeAll(mine, out.data(), out.size()));
        pump();
    }
    void pump() {
        for (int i = 0; i < 5; ++i) peer->runOnce(0);
    }
    std::vector<TransRef> takeAll() {
        pump();
        std::uint8_t buf[65536];
        ssize_t n;
        while ((n = ::recv(mine, buf, sizeof buf, MSG_DONTWAIT)) > 0) reader.feed(ByteView(buf, static_cast<std::size_t>(n)));
        std::vector<TransRef> got;
        while (reader.next([&got](TransRef t) { got.push_back(std::move(t)); })) {
        }
        return got;
    }
    // Runs the loop until the source heard count verdicts or a second passed.
    void waitForVerdicts(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (source.heard.size() < count && std::chrono::steady_clock::now() < until) peer->runOnce(20);
    }

    static constexpr std::uint32_t kHandlerTran = 7;
    static constexpr std::uint32_t kRuleTran = 8;
    std::optional<KernelPeer> peer;
    int mine = -1;
    FrameReader reader;
    FakeSource source;
};

TEST_F(HeldForASource, TheSourceHearsHowEachHeldEventEnded) {
    enum class Then { Allow, Deny, DeferAndWait, Wait, HandlerGone };
    struct Case {
        const char* what;
        Then then;
        Verdict expected;
        bool toldEnded;  // the handler hears that it ended without its answer
    } cases[] = {
        {"the handler allows", Then::Allow, Verdict::Allow, false},
        {"the handler denies", Then::Deny, Verdict::Deny, false},
        {"a deferral waits for the time-out", Then::DeferAndWait, Verdict::Deny, true},
        {"nobody answers", Then::Wait, Verdict::Deny, true},
        // Last: the client goes. Nobody is left to ask, and no rule below the
        // Ask rule decides.
        {"the handler's connection closes", Then::HandlerGone, Verdict::Allow, false},
    };
    // Event ids and held ids run apart from here on, so a mix-up shows.
    SocketEvent notice;
    notice.kind = EventKind::kDetach;
    notice.source = &source;
    EXPECT_EQ(peer->socketEvent(notice).verdict, Verdict::Allow);
    for (const Case& c : cases) {
        source.heard.clear();
        SocketEvent e;
        e.pid = 4242;
        e.path = "/usr/bin/curl";
        e.source = &source;
        const Decision d = peer->socketEvent(e);
        ASSERT_EQ(d.verdict, Verdict::Held) << c.what;
        ASSERT_NE(d.eventId, d.heldId) << c.what;
        auto asked = takeAll();
        ASSERT_EQ(asked.size(), 1u) << c.what;
        EXPECT_EQ(asked[0]->mesg()->arg1(), d.heldId) << c.what;
        EXPECT_TRUE(source.heard.empty()) << c.what << ": told before the end";

        switch (c.then) {
            case Then::Allow: send(*TarvelleSock::connAuthReply(asked[0]->mesg(), Act3::kAllow)); break;
            case Then::Deny: send(*TarvelleSock::connAuthReply(asked[0]->mesg(), Act3::kDeny)); break;
            case Then::DeferAndWait:
                send(*TarvelleSock::connAuthReply(asked[0]->mesg(), Act3::kDefer));
                EXPECT_TRUE(source.heard.empty()) << c.what << ": a deferral is no verdict";
                break;
            case Then::Wait: break;
            case Then::HandlerGone:
                ::close(std::exchange(mine, -1));
                pump();
                break;
        }
        waitForVerdicts(1);
        ASSERT_EQ(source.heard.size(), 1u) << c.what;
        EXPECT_EQ(source.heard[0].first, d.eventId) << c.what;
        EXPECT_EQ(source.heard[0].second, c.expected) << c.what;
        if (mine >= 0) {
            auto told = takeAll();
            ASSERT_EQ(told.size(), c.toldEnded ? 1u : 0u) << c.what;
            if (c.toldEnded) {
                EXPECT_EQ(told[0]->mesg()->act3(), Act3::kHeldEnded) << c.what;
                EXPECT_EQ(told[0]->mesg()->arg1(), d.heldId) << c.what;
            }
        }

        // An answer after the end tells the source nothing more.
        if (mine >= 0) send(*TarvelleSock::connAuthReply(asked[0]->mesg(), Act3::kAllow));
        EXPECT_EQ(source.heard.size(), 1u) << c.what;
    }
}

// An event without a source is held and ended the same way; nobody is told.
TEST_F(HeldForASource, AnEventWithoutASourceEndsQuietly) {
    SocketEvent e;
    e.pid = 4242;
    e.path = "/usr/bin/curl";
    const Decision d = peer->socketEvent(e);
    ASSERT_EQ(d.verdict, Verdict::Held);
    auto asked = takeAll();
    ASSERT_EQ(asked.size(), 1u);
    send(*TarvelleSock::connAuthReply(asked[0]->mesg(), Act3::kAllow));
    const nlohmann::json state = nlohmann::json::parse(peer->controlAnswer(
        nlohmann::json{{"cmd", "verdict"}, {"id", d.heldId}}.dump()));
    EXPECT_EQ(state.value("state", ""), "allow") << state.dump();
    EXPECT_TRUE(source.heard.empty());
}

}  // namespace
