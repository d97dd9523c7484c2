// The stream monitor against the real kernel peer: captured payloads reach
// the capture window of a rule with packet capture on; switching capture off
// and deleting the rule close it. With the peer deciding real traffic, each
// way of a connection shows as it went.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "BytescopeTestSupport.h"
#include "support/Loopback.h"
#include "PeerControl.h"
#include "StreamMonitorController.h"
#include "StreamMonitorDataView.h"
#include "StreamMonitorPluginController.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "records/TarvelleMesg.h"
#include "records/TarvelleRule.h"
#include "support/KernelPeerProcess.h"
#include "support/NetNamespace.h"
#include "ui/Preferences.h"

using namespace tarvelle;
using namespace tarvelle::bytescope;
using test::eventuallyOnMain;

namespace {

// Replies to this test's own rule changes.
struct Replies {
    // Written by heard and polled by insertRule, hence atomic. Zero means no successful reply has
    // come yet.
    std::atomic<std::uint32_t> ruleId{0};
    void heard(const TransRef& t, const Transaction::Context&) {
        // Only a successful reply with a nonzero arg1 sets the id. Null transactions, null
        // messages and other replies leave it at 0.
        if (t && t->mesg() && t->mesg()->act3() == Act3::kSuccess && t->mesg()->arg1()) ruleId = t->mesg()->arg1();
    }
};

// Builds an enabled allow rule at the end of the user connection list. dopckts goes straight to
// setPckts: callers pass 1, 0 or RuleFlag::kOn.
std::shared_ptr<TarvelleRule> captureRule(std::uint32_t dopckts) {
    auto r = std::make_shared<TarvelleRule>();
    // The tests dereference uniqueId() and use it as the key of the rule's capture window, so the
    // rule needs its identity before it is inserted.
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

// Inserts the rule and answers its rule id.
std::uint32_t insertRule(Tarvelle& client, const std::shared_ptr<TarvelleRule>& rule) {
    auto replies = std::make_shared<Replies>();
    TarvelleRule::insertRule(rule, false, replies, Transaction::selector(&Replies::heard), nullptr, &client);
    // This is EXPECT rather than ASSERT, so on a timeout the function still returns, with 0, and
    // callers check that themselves.
    EXPECT_TRUE(tarvelle::test::eventually([&] { return replies->ruleId.load() != 0; }));
    // The id from the reply is stored on the rule so that later updateRule and deleteRule calls
    // name the same rule.
    rule->setRuleId(replies->ruleId.load());
    return replies->ruleId;
}

// Sends one JSON request over the peer's test control socket. On failure it logs the error and
// answers an empty object, so callers' .value("ok", default) falls back to their default.
nlohmann::json ctl(const nlohmann::json& request) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), request);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : nlohmann::json{};
}

// Members are built in declaration order and destroyed in reverse. The private settings and the
// peer process therefore exist before the client and outlive it.
class PeerCaptureTest : public ::testing::Test {
protected:
    test::PrivateSettings settings;
    tarvelle::test::KernelPeerProcess peer{KPEER_PATH};
    Tarvelle client{tarvelle::test::fastSettings()};
    Preferences prefs{QStringLiteral("BytescopeTest")};
    std::unique_ptr<StreamMonitorPluginController> plugin;

    // The client must start before the plugin controller is built on it. startup comes after
    // construction.
    void SetUp() override {
        ASSERT_TRUE(client.start());
        plugin = std::make_unique<StreamMonitorPluginController>(&client, &prefs);
        plugin->startup();
    }
    // The client is stopped before the plugin controller is destroyed.
    void TearDown() override {
        client.stop();
        plugin.reset();
    }

    std::uint32_t insert(const std::shared_ptr<TarvelleRule>& rule) { return insertRule(client, rule); }
};

}  // namespace

TEST_F(PeerCaptureTest, PayloadsReachTheWindowOfACapturingRuleUntilItIsSwitchedOff) {
    auto rule = captureRule(1);
    const std::uint32_t ruleId = insert(rule);
    ASSERT_NE(ruleId, 0u);
    const std::uint32_t id = *rule->uniqueId();
    // The window is keyed by the rule's unique id, not by the id the peer assigned. The insert
    // echo alone opens it.
    ASSERT_TRUE(eventuallyOnMain([&] { return plugin->monitor(id) != nullptr; })) << "the insert echo opens the window";

    // The "packet" command has the peer capture a payload for the rule as if it had seen it, here
    // outbound to port 80.
    EXPECT_TRUE(ctl({{"cmd", "packet"}, {"rule", ruleId}, {"data", "GET / HTTP/1.1"}, {"remote_addr", 0x5DB8D822u},
                     {"remote_port", 80}, {"direction", "out"}})
                    .value("ok", false));
    EXPECT_TRUE(ctl({{"cmd", "packet"}, {"rule", ruleId}, {"data", "HTTP/1.1 200 OK"}, {"remote_addr", 0x5DB8D822u},
                     {"remote_port", 80}, {"direction", "in"}})
                    .value("ok", false));
    // 29 is the 14 bytes of the request plus the 15 of the answer. Both directions land in one
    // stream.
    ASSERT_TRUE(eventuallyOnMain([&] {
        auto* m = plugin->monitor(id);
        return m && m->streamCount() == 1 && m->stream(0)->xfer() == 29u;
    }));
    StreamMonitorController* m = plugin->monitor(id);
    // The stream is named after the remote endpoint.
    EXPECT_EQ(m->stream(0)->name(), "93.184.216.34:80");
    ASSERT_EQ(m->stream(0)->blocks().size(), 2u);
    EXPECT_EQ(std::string(m->stream(0)->blocks()[0].payload.begin(), m->stream(0)->blocks()[0].payload.end()),
              "GET / HTTP/1.1");
    // Blocks keep arrival order, and each records its own direction.
    EXPECT_FALSE(m->stream(0)->blocks()[0].inbound);
    EXPECT_TRUE(m->stream(0)->blocks()[1].inbound);

    // Capture off: the window closes, and the peer captures no more for it.
    rule->setPckts(0);
    // Turning capture off and sending the update closes the window.
    TarvelleRule::updateRule(rule, false, nullptr, nullptr, nullptr, &client);
    ASSERT_TRUE(eventuallyOnMain([&] { return plugin->monitor(id) == nullptr; }));
    // The default is true, so this passes only if the peer explicitly answers ok false; a failed
    // request also fails it.
    EXPECT_FALSE(ctl({{"cmd", "packet"}, {"rule", ruleId}, {"data", "late"}}).value("ok", true));

    // On again, then deleted: the delete echo closes the window.
    rule->setPckts(RuleFlag::kOn);
    TarvelleRule::updateRule(rule, false, nullptr, nullptr, nullptr, &client);
    ASSERT_TRUE(eventuallyOnMain([&] { return plugin->monitor(id) != nullptr; }));
    // The delete echo closes the window without capture being switched off first.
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
    // A controller that starts after the rules exist opens windows from the rule listing rather
    // than from insert echoes.
    StreamMonitorPluginController second(&client, &otherPrefs);
    second.startup();
    ASSERT_TRUE(eventuallyOnMain([&] { return second.monitor(*on->uniqueId()) != nullptr; }));
    EXPECT_EQ(second.monitor(*off->uniqueId()), nullptr);
    // Only the capturing rule gets a window; the rule with capture off gets none.
    EXPECT_EQ(second.monitorCount(), 1u);
}

namespace {

// The peer deciding real traffic in a network namespace of the test's own.
class RealCaptureTest : public ::testing::Test {
protected:
    test::PrivateSettings settings;
    // The namespace is declared before the peer, so it exists when SetUp starts the peer and is
    // torn down after it.
    test::NetNamespace netns;
    std::unique_ptr<test::KernelPeerProcess> peer;
    std::unique_ptr<Tarvelle> client;
    Preferences prefs{QStringLiteral("BytescopeRealTest")};
    std::unique_ptr<StreamMonitorPluginController> plugin;

    void SetUp() override {
        // A namespace error fails the test, while a skip reason skips it.
        ASSERT_TRUE(netns.error().empty()) << netns.error();
        if (!netns.skipReason().empty()) GTEST_SKIP() << netns.skipReason();
        // With netfilter on, the peer decides real traffic. startedDeciding waits until it does,
        // and its log is printed otherwise.
        peer = std::make_unique<test::KernelPeerProcess>(KPEER_PATH, std::vector<std::string>{"--netfilter", "on"});
        ASSERT_TRUE(test::startedDeciding(*peer)) << peer->log();
        client = std::make_unique<Tarvelle>(test::fastSettings());
        ASSERT_TRUE(client->start());
        plugin = std::make_unique<StreamMonitorPluginController>(client.get(), &prefs);
        plugin->startup();
    }
    void TearDown() override {
        // SetUp may return before the client exists, so TearDown checks for it. The peer is
        // released last.
        if (client) client->stop();
        plugin.reset();
        peer.reset();
    }
};

// The text the view writes for a loopback endpoint, as in stream names and address lines.
std::string loopbackText(std::uint16_t port) { return "127.00.00.01:" + std::to_string(port); }

}  // namespace

// A request out and its answer back on one real connection: the dump names
// this machine first and tints red for the request, the other way round and
// green for the answer.
TEST_F(RealCaptureTest, ARealExchangeShowsTheRequestSentAndTheAnswerReceived) {
    auto rule = captureRule(RuleFlag::kOn);  // no entries: every connection
    ASSERT_NE(insertRule(*client, rule), 0u);
    const std::uint32_t id = *rule->uniqueId();
    ASSERT_TRUE(eventuallyOnMain([&] { return plugin->monitor(id) != nullptr; }));

    // Binding to port 0 lets the kernel pick the port; getsockname reads back the one it chose.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = test::loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    const std::uint16_t serverPort = ntohs(at.sin_port);
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(out, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno) << peer->log();
    // The client's own port is read back so the address lines can be checked.
    sockaddr_in own{};
    len = sizeof own;
    ::getsockname(out, reinterpret_cast<sockaddr*>(&own), &len);
    const std::uint16_t clientPort = ntohs(own.sin_port);
    const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(in, 0);
    // A three-second receive timeout makes a lost segment fail the recv instead of hanging the
    // test.
    const timeval wait{3, 0};
    for (int fd : {out, in}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string request = "GET / HTTP/1.0\r\n\r\n", answer = "HTTP/1.0 200 OK\r\n\r\n";
    char buf[64];
    // MSG_WAITALL waits for the whole message, so the request is fully received before the answer
    // is sent. buf's 64 bytes hold both the 18-byte request and the 19-byte answer.
    ASSERT_EQ(::send(out, request.data(), request.size(), 0), ssize_t(request.size()));
    ASSERT_EQ(::recv(in, buf, request.size(), MSG_WAITALL), ssize_t(request.size()));
    ASSERT_EQ(::send(in, answer.data(), answer.size(), 0), ssize_t(answer.size()));
    ASSERT_EQ(::recv(out, buf, answer.size(), MSG_WAITALL), ssize_t(answer.size()));
    for (int fd : {out, in, listener}) ::close(fd);

    // The peer's log is printed if the two payloads never show up.
    ASSERT_TRUE(eventuallyOnMain([&] {
        auto* m = plugin->monitor(id);
        return m && m->streamCount() == 1 && m->stream(0)->blocks().size() == 2;
    })) << peer->log();
    StreamMonitorDataView& stream = *plugin->monitor(id)->stream(0);
    // The stream is named after the endpoint the connection went to, the listener.
    EXPECT_EQ(stream.name().toStdString(), loopbackText(serverPort));
    const auto& blocks = stream.blocks();
    EXPECT_EQ(std::string(blocks[0].payload.begin(), blocks[0].payload.end()), request);
    EXPECT_EQ(std::string(blocks[1].payload.begin(), blocks[1].payload.end()), answer);
    // The address line is the last line of the block header.
    auto addressLine = [](const std::string& head) { return head.substr(head.rfind('\n') + 1); };
    EXPECT_EQ(addressLine(blocks[0].head), "addr: " + loopbackText(clientPort) + " -> " + loopbackText(serverPort));
    EXPECT_EQ(addressLine(blocks[1].head), "addr: " + loopbackText(serverPort) + " -> " + loopbackText(clientPort));
    // The request is tinted red as outbound, and the answer green as inbound.
    EXPECT_TRUE(test::sameColour(test::hexTint(stream, 0), test::kOutboundTint)) << "the request";
    EXPECT_TRUE(test::sameColour(test::hexTint(stream, 1), test::kInboundTint)) << "the answer";
}
