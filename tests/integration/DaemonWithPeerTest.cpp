// tarvelled against the real tarvelle-kpeer: registration, the rule file kept
// in step with the peer's list, and the merge of that file into a fresh peer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "DaemonTestRules.h"
#include "client/Tarvelle.h"
#include "daemon/RuleFile.h"
#include "daemon/RuleMirror.h"
#include "kernel/PeerControl.h"
#include "support/ChildProcesses.h"
#include "support/KernelPeerProcess.h"
#include "support/Waits.h"

using namespace tarvelle;
using namespace tarvelle::test;
using tarvelle::testing::eventually;
using tarvelle::testing::fastSettings;
using tarvelle::testing::typicalRule;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Two programs start and meet: generous under sanitizers and a busy machine.
constexpr auto kStartWait = std::chrono::milliseconds(15000);

nlohmann::json control(const std::string& cmd) {
    std::string error;
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), cmd, error);
    return answer ? *answer : nlohmann::json{};
}

bool daemonRegistered() {
    const nlohmann::json answer = control("clients");
    for (const auto& c : answer["clients"])
        if (c.value("name", "") == "tarvelled") {
            for (const auto& s : c["subscriptions"])
                if (s.value("kind", "") == "rule-change") return true;
        }
    return false;
}

bool peerHoldsRule(std::uint32_t uniqueId) {
    const nlohmann::json answer = control("rules");
    for (const auto& r : answer["rules"])
        if (r.value("uniqueid", 0u) == uniqueId) return true;
    return false;
}

std::unique_ptr<SpawnedChild> startDaemon(const TempDir& root) {
    fs::create_directories(root.path() + "/var/lib/tarvelle");
    return std::make_unique<SpawnedChild>(
        TARVELLED_PATH,
        std::vector<std::string>{"tarvelled", "--main-loop-ms=20", "--save-period-ms=50", "--connect-retries=3",
                                 "--connect-retry-gap-ms=10", "--watch-pass-ms=100", "--list-check-gap-ms=10"},
        root.path() + "/tarvelled.out");
}

std::string daemonOutput(const TempDir& root) {
    std::ifstream in(root.path() + "/tarvelled.out");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int exitCode(SpawnedChild& child) {
    const int status = child.reap();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another client of the peer, as the rule editor would be.
std::unique_ptr<Tarvelle> startClient() {
    auto client = std::make_unique<Tarvelle>(fastSettings());
    if (!client->start()) return nullptr;
    return client;
}

}  // namespace

TEST(DaemonWithPeer, MirrorsThePeersRulesIntoTheRuleFileAndSavesOnSigterm) {
    KernelPeerProcess peer(KPEER_PATH);
    auto daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually(daemonRegistered, kStartWait)) << peer.log() << daemonOutput(peer.root());

    auto editor = startClient();
    ASSERT_NE(editor, nullptr);
    RuleRef rule = typicalRule(0, 0, 0x20000000);
    ASSERT_NE(TarvelleRule::insertRule(rule, false, nullptr, nullptr, nullptr, editor.get()), nullptr);
    const std::uint32_t id = rule->uniqueId().value_or(0);
    ASSERT_TRUE(eventually([&] { return peerHoldsRule(id); }, kStartWait));

    // The echo reaches the daemon, which writes the rule file; the rules of the
    // daemon's own connection (term 2) stay out of it.
    auto savedIds = [] {
        std::vector<std::uint32_t> ids;
        for (const RuleRef& r : RuleFile(Paths::rulesDir()).read().rules) ids.push_back(r->uniqueId().value_or(0));
        return ids;
    };
    ASSERT_TRUE(eventually([&] { return savedIds() == std::vector<std::uint32_t>{id}; }, kStartWait));
    editor->stop();

    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
    const RuleFileRead read = RuleFile(Paths::rulesDir()).read();
    EXPECT_TRUE(read.whole);
    for (const RuleRef& r : read.rules) EXPECT_NE(r->term(), kOwnedTerm);
}

TEST(DaemonWithPeer, MergesTheRuleFileIntoAFreshPeerOnceOnly) {
    KernelPeerProcess peer(KPEER_PATH);
    std::vector<RuleRef> rules;
    for (std::uint32_t i = 0; i < 3; ++i) rules.push_back(typicalRule(1000 + i, 100 + i, i + 1));
    fs::create_directories(Paths::rulesDir());
    std::vector<RuleRef> toSave = rules;
    ASSERT_EQ(RuleFile(Paths::rulesDir()).save(toSave), RuleFile::SaveResult::Saved);

    auto daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually([] { return peerHoldsRule(100) && peerHoldsRule(101) && peerHoldsRule(102); }, kStartWait))
        << peer.log();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);

    // A restart while the peer holds every rule inserts none of them again.
    daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually(daemonRegistered, kStartWait));
    std::this_thread::sleep_for(300ms);
    std::size_t held = 0;
    const nlohmann::json listed = control("rules");
    for (const auto& r : listed["rules"]) {
        const std::uint32_t u = r.value("uniqueid", 0u);
        held += u >= 100 && u <= 102;
    }
    EXPECT_EQ(held, 3u);
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}
