// The firewall as a new user meets it: the real package installed into a
// temporary root and started, then the agent offscreen. A program no rule
// decides is asked about once someone is logged in to answer, and passes
// while nobody is; the machine's own plumbing is never asked about.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <unistd.h>

#include <memory>

#include "RealInstall.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "kernel/PeerControl.h"
#include "menubar/AgentPreferences.h"
#include "menubar/AlertWindow.h"
#include "menubar/MenubarController.h"
#include "records/ProtocolNumbers.h"
#include "support/FakePrivileged.h"
#include "support/QtWaits.h"
#include "support/Waits.h"
#include "ui/Preferences.h"

using namespace tarvelle;
using namespace tarvelle::test;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

json control(const json& request) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), request);
    return answer ? *answer : json{{"error", answer.error()}};
}

// A connection as the peer would report it; the test names what differs.
json inject(const json& differs = json::object()) {
    json e = {{"cmd", "inject"},    {"direction", "out"}, {"proto", "tcp"}, {"remote_addr", "93.184.216.34"},
              {"remote_port", 443}, {"pid", 4242},        {"uid", 1000},    {"path", "/usr/bin/curl"}};
    e.update(differs);
    return control(e);
}

json rules() { return control({{"cmd", "rules"}})["rules"]; }

std::size_t userRules() {
    std::size_t n = 0;
    for (const json& rule : rules())
        if (rule.value("term", 0u) == RuleTerm::kUser) ++n;
    return n;
}

// The real package installed into a temporary root and started, its initial
// rules in the peer.
class OutOfBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installs as root (into a temporary root)";
        mInstall = std::make_unique<RealInstall>();
        ASSERT_TRUE(mInstall->unpacked.exitedWith(0)) << mInstall->unpacked.err;
        RealInstall::makeMachineFolders();
        auto r = mInstall->install();
        ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
        ASSERT_TRUE((r = mInstall->boot()).exitedWith(0)) << r.out << r.err;
        // The daemon brings the initial rules into the peer.
        ASSERT_TRUE(RealInstall::waitFor([] { return userRules() >= 4; })) << rules().dump();
    }

    std::unique_ptr<RealInstall> mInstall;
};

// After login the agent runs: a program no rule decides is asked about, the
// machine's own plumbing is not.
TEST_F(OutOfBoxTest, AProgramNoRuleDecidesIsAskedAboutInTheAgent) {
    Preferences prefs(QStringLiteral("TarvelleMB"));
    prefs.setValue(menubar::PrefKey::kReverseDns, false);
    prefs.setValue(menubar::PrefKey::kAuthSound, false);
    prefs.setValue(menubar::PrefKey::kConnSound, false);
    prefs.sync();
    TempDir privDir("tvt-priv");
    FakePrivileged priv(privDir.path());
    Tarvelle client(fastSettings());
    auto agent = std::make_unique<menubar::MenubarController>(client);
    bool started = false;
    QObject::connect(agent.get(), &menubar::MenubarController::startupFinished, [&](bool ok) { started = ok; });
    const std::size_t before = rules().size();
    agent->awakeFromNib();
    ASSERT_TRUE(serveUntil([&] { return started; }, 20s));
    // Its handler rules are in place once the peer lists them.
    ASSERT_TRUE(serveUntil([&] { return rules().size() >= before + 2; }, 20s)) << rules().dump();

    const json held = inject();
    ASSERT_EQ(held.value("decision", ""), "held") << held.dump();
    menubar::AlertWindow* alert = agent->alertWindow();
    ASSERT_TRUE(serveUntil([&] { return alert->isVisible(); }, 20s));
    EXPECT_EQ(alert->mAlertApplicationTxt->text(), "/usr/bin/curl");
    EXPECT_EQ(alert->mAlertAddressTxt->text(), "93.184.216.34");

    // Root's and the other system accounts' connections, loopback and name
    // lookups pass without a question, as does UDP, which a remembered answer
    // (a TCP rule) could not cover.
    const struct {
        const char* what;
        json event;
    } plumbing[] = {
        {"root", {{"uid", 0}, {"path", "/usr/sbin/NetworkManager"}}},
        {"a system account", {{"uid", 42}, {"path", "/usr/lib/apt/methods/http"}}},
        {"loopback", {{"remote_addr", "127.0.0.1"}, {"remote_port", 631}}},
        {"name lookup over TCP", {{"remote_addr", "192.0.2.53"}, {"remote_port", 53}}},
        {"UDP", {{"proto", "udp"}, {"remote_port", 3478}}},
    };
    for (const auto& c : plumbing) EXPECT_EQ(inject(c.event).value("decision", ""), "allow") << c.what;

    alert->mAlertDenyBtn->click();
    std::string verdict;
    EXPECT_TRUE(serveUntil([&] {
        verdict = control({{"cmd", "verdict"}, {"id", held.value("held", 0u)}}).value("state", "");
        return verdict != "held";
    }, 20s));
    EXPECT_EQ(verdict, "deny");
    agent.reset();
    client.stop();
}

// Before anyone logs in, or with no agent running, nobody can be asked: the
// machine's connections keep working.
TEST_F(OutOfBoxTest, WithoutAnAgentTheSameConnectionPasses) {
    EXPECT_EQ(inject().value("decision", ""), "allow");
    EXPECT_TRUE(control({{"cmd", "held"}})["held"].empty());
}

}  // namespace
