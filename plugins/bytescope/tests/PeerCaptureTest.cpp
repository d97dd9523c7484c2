// The stream monitor against the real kernel peer: captured payloads reach
// the capture window of a rule with packet capture on; switching capture off
// and deleting the rule close it.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "BytescopeTestSupport.h"
#include "PeerControl.h"
#include "StreamMonitorController.h"
#include "StreamMonitorDataView.h"
#include "StreamMonitorPluginController.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "records/TarvelleMesg.h"
#include "records/TarvelleRule.h"
#include "support/KernelPeerProcess.h"
#include "ui/Preferences.h"

using namespace tarvelle;
using namespace tarvelle::bytescope;
using test::eventuallyOnMain;

namespace {

// Replies to this test's own rule changes.
struct Replies {
    std::atomic<std::uint32_t> ruleId{0};
    void heard(const TransRef& t, const Transaction::Context&) {
        if (t && t->mesg() && t->mesg()->act3() == Act3::kSuccess && t->mesg()->arg1()) ruleId = t->mesg()->arg1();
    }
};

std::shared_ptr<TarvelleRule> captureRule(std::uint32_t dopckts) {
    auto r = std::make_shared<TarvelleRule>();
    r->ensureIdentity();
    r->setListType(RuleList::kConnection);
    r->setTerm(RuleTerm::kUser);
    r->setPosition(RulePosition::kEnd);
    r->setOnOff(RuleFlag::kOn);
    r->setAction(RuleAction::kAllow);
    r->setCategory(RuleCategory::kMain);
    r->setType(RuleType::kFilter);
    r->setPckts(dopckts);
    return r;
}

nlohmann::json ctl(const nlohmann::json& request) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), request);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : nlohmann::json{};
}

class PeerCaptureTest : public ::testing::Test {
protected:
    test::PrivateSettings settings;
    tarvelle::test::KernelPeerProcess peer{KPEER_PATH};
    Tarvelle client{tarvelle::test::fastSettings()};
    Preferences prefs{QStringLiteral("BytescopeTest")};
    std::unique_ptr<StreamMonitorPluginController> plugin;

    void SetUp() override {
        ASSERT_TRUE(client.start());
        plugin = std::make_unique<StreamMonitorPluginController>(&client, &prefs);
        plugin->startup();
    }
    void TearDown() override {
        client.stop();
        plugin.reset();
    }

    // Inserts the rule and answers its rule id.
    std::uint32_t insert(const std::shared_ptr<TarvelleRule>& rule) {
        auto replies = std::make_shared<Replies>();
        TarvelleRule::insertRule(rule, false, replies, Transaction::selector(&Replies::heard), nullptr, &client);
        EXPECT_TRUE(tarvelle::test::eventually([&] { return replies->ruleId.load() != 0; }));
        rule->setRuleId(replies->ruleId.load());
        return replies->ruleId;
    }
};

}  // namespace

TEST_F(PeerCaptureTest, PayloadsReachTheWindowOfACapturingRuleUntilItIsSwitchedOff) {
    auto rule = captureRule(1);
    const std::uint32_t ruleId = insert(rule);
    ASSERT_NE(ruleId, 0u);
    const std::uint32_t id = *rule->uniqueId();
    ASSERT_TRUE(eventuallyOnMain([&] { return plugin->monitor(id) != nullptr; })) << "the insert echo opens the window";

    EXPECT_TRUE(ctl({{"cmd", "packet"}, {"rule", ruleId}, {"data", "GET / HTTP/1.1"}, {"remote_addr", 0x5DB8D822u},
                     {"remote_port", 80}, {"direction", SockDirection::kOutgoing}})
                    .value("ok", false));
    EXPECT_TRUE(ctl({{"cmd", "packet"}, {"rule", ruleId}, {"data", "HTTP/1.1 200 OK"}, {"remote_addr", 0x5DB8D822u},
                     {"remote_port", 80}, {"direction", kPcktInbound}})
                    .value("ok", false));
    ASSERT_TRUE(eventuallyOnMain([&] {
        auto* m = plugin->monitor(id);
        return m && m->streamCount() == 1 && m->stream(0)->xfer() == 29u;
    }));
    StreamMonitorController* m = plugin->monitor(id);
    EXPECT_EQ(m->stream(0)->name(), "93.184.216.34:80");
    ASSERT_EQ(m->stream(0)->blocks().size(), 2u);
    EXPECT_EQ(std::string(m->stream(0)->blocks()[0].payload.begin(), m->stream(0)->blocks()[0].payload.end()),
              "GET / HTTP/1.1");
    EXPECT_TRUE(m->stream(0)->blocks()[1].inbound);

    // Capture off: the window closes, and the peer captures no more for it.
    rule->setPckts(0);
    TarvelleRule::updateRule(rule, false, nullptr, nullptr, nullptr, &client);
    ASSERT_TRUE(eventuallyOnMain([&] { return plugin->monitor(id) == nullptr; }));
    EXPECT_FALSE(ctl({{"cmd", "packet"}, {"rule", ruleId}, {"data", "late"}}).value("ok", true));

    // On again, then deleted: the delete echo closes the window.
    rule->setPckts(RuleFlag::kOn);
    TarvelleRule::updateRule(rule, false, nullptr, nullptr, nullptr, &client);
    ASSERT_TRUE(eventuallyOnMain([&] { return plugin->monitor(id) != nullptr; }));
    TarvelleRule::deleteRule(rule, false, nullptr, nullptr, nullptr, &client);
    ASSERT_TRUE(eventuallyOnMain([&] { return plugin->monitor(id) == nullptr; }));
}

TEST_F(PeerCaptureTest, TheListingOpensWindowsForRulesThatCaptureAlready) {
    // Rules inserted before a second plug-in controller starts.
    auto on = captureRule(1);
    auto off = captureRule(0);
    insert(on);
    insert(off);
    Preferences otherPrefs{QStringLiteral("BytescopeTest2")};
    StreamMonitorPluginController second(&client, &otherPrefs);
    second.startup();
    ASSERT_TRUE(eventuallyOnMain([&] { return second.monitor(*on->uniqueId()) != nullptr; }));
    EXPECT_EQ(second.monitor(*off->uniqueId()), nullptr);
    EXPECT_EQ(second.monitorCount(), 1u);
}
