// tarvelled against the real tarvelle-kpeer: registration, the rule file kept
// in step with the peer's list, and the merge of that file into a fresh peer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "support/TestRules.h"
#include "client/Tarvelle.h"
#include "client/UserGroupLists.h"
#include "records/TarvelleLogr.h"
#include "records/TarvelleSyst.h"
#include "daemon/RuleFile.h"
#include "daemon/RuleMirror.h"
#include "kernel/PeerControl.h"
#include "support/AgentRules.h"
#include "support/ChildProcesses.h"
#include "support/DaemonProcess.h"
#include "support/KernelPeerProcess.h"
#include "support/PeerRules.h"
#include "support/Waits.h"

using namespace tarvelle;
using namespace tarvelle::test;
using tarvelle::test::eventually;
using tarvelle::test::fastSettings;
using tarvelle::test::typicalRule;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Two programs start and meet: generous under sanitizers and a busy machine.
constexpr auto kStartWait = std::chrono::milliseconds(15000);

// A failed request gives an empty JSON value instead of an empty optional, so callers always get
// something to look into.
nlohmann::json control(const std::string& cmd) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), cmd);
    return answer ? *answer : nlohmann::json{};
}

// Counts the daemon as registered once the peer lists a client named tarvelled with a rule-change
// subscription. Most tests in this file wait for this before they act.
bool daemonRegistered() {
    const nlohmann::json answer = control("clients");
    for (const auto& c : answer["clients"])
        if (c.value("name", "") == "tarvelled") {
            for (const auto& s : c["subscriptions"])
                if (s.value("kind", "") == "rule-change") return true;
        }
    return false;
}

// The same search as daemonRegistered, but for any subscription kind. It shows which of the
// daemon's watches have opened.
bool subscribed(const std::string& kind) {
    const nlohmann::json answer = control("clients");
    for (const auto& c : answer["clients"])
        if (c.value("name", "") == "tarvelled")
            for (const auto& s : c["subscriptions"])
                if (s.value("kind", "") == kind) return true;
    return false;
}

// Like control, but sends a whole JSON request, so the command can carry fields beyond its name.
nlohmann::json ask(const nlohmann::json& request) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), request);
    return answer ? *answer : nlohmann::json{};
}

// What one client heard back.
struct Heard {
    // heard and all may run on different threads, so both take the lock. all returns a copy, so
    // the caller can iterate without holding it.
    std::mutex lock;
    std::vector<TransRef> got;
    void heard(const TransRef& t, const Transaction::Context&) {
        std::lock_guard guard(lock);
        got.push_back(t);
    }
    std::vector<TransRef> all() {
        std::lock_guard guard(lock);
        return got;
    }
};

// The peer's rule id is nonzero only for a rule the peer holds.
bool peerHoldsRule(std::uint32_t uniqueId) { return peerRuleWord(uniqueId, "ruleid") != 0; }

// The peer's rule id of the rule with this uniqueid, 0 when it holds none.
std::uint32_t peerRuleId(std::uint32_t uniqueId) { return peerRuleWord(uniqueId, "ruleid"); }

// The user's rules (term 1) in the peer's order.
std::vector<std::uint32_t> peerUserOrder() { return peerOrderOf(RuleTerm::kUser); }

// Lists the rule file's uniqueids in file order. A rule without one shows as 0, so it still makes
// a comparison fail.
std::vector<std::uint32_t> savedOrder() {
    std::vector<std::uint32_t> ids;
    for (const RuleRef& r : RuleFile(Paths::rulesDir()).read().rules) ids.push_back(r->uniqueId().value_or(0));
    return ids;
}

// A set, for checks where order and duplicates do not matter. Tests that compare against a set use
// this version.
std::set<std::uint32_t> savedIds() {
    std::set<std::uint32_t> ids;
    for (const RuleRef& r : RuleFile(Paths::rulesDir()).read().rules) ids.insert(r->uniqueId().value_or(0));
    return ids;
}


// Starts the daemon built for this test run, under the peer's root.
std::unique_ptr<SpawnedChild> startDaemon(const TempDir& root) {
    return tarvelle::test::startDaemon(TARVELLED_PATH, root);
}

// Rules 100, 101 and 102 in the rule file, merged into the peer by a daemon
// that has then recorded the peer it is in step with.
std::unique_ptr<SpawnedChild> daemonWithThreeRules(KernelPeerProcess& peer) {
    // For i = 0, 1, 2 this gives uniqueids 100, 101, 102 at positions 1, 2 and 3.
    std::vector<RuleRef> rules;
    for (std::uint32_t i = 0; i < 3; ++i) rules.push_back(typicalRule(1000 + i, 100 + i, i + 1));
    fs::create_directories(Paths::rulesDir());
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_EQ(RuleFile(Paths::rulesDir()).save(rules), RuleFile::SaveResult::Saved);
    auto daemon = startDaemon(peer.root());
    EXPECT_TRUE(eventually([] { return peerHoldsRule(100) && peerHoldsRule(101) && peerHoldsRule(102); }, kStartWait))
        << peer.log();
    // The callers stop or kill the daemon next, so the daemon must first have written its stamp of
    // the peer.
    EXPECT_TRUE(eventually([] { return fs::exists(Paths::peerStampFile()); }, kStartWait)) << daemonOutput(peer.root());
    return daemon;
}

// Reaps the child and gives -1 when it did not exit normally, for example when a signal killed it.
// A crash therefore also fails a check against 0.
int exitCode(SpawnedChild& child) {
    const int status = child.reap();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another client of the peer, as the rule editor would be.
std::unique_ptr<Tarvelle> startClient() {
    // Returns nullptr when the client cannot start, and every test asserts on that.
    auto client = std::make_unique<Tarvelle>(fastSettings());
    if (!client->start()) return nullptr;
    return client;
}

}  // namespace

TEST(DaemonWithPeer, MirrorsThePeersRulesIntoTheRuleFileAndSavesOnSigterm) {
    KernelPeerProcess peer(KPEER_PATH);
    auto daemon = startDaemon(peer.root());
    // On failure the peer's log and the daemon's output are added to the message.
    ASSERT_TRUE(eventually(daemonRegistered, kStartWait)) << peer.log() << daemonOutput(peer.root());

    auto editor = startClient();
    ASSERT_NE(editor, nullptr);
    // Zero ids and the end position. The uniqueId is read back after insertRule; if it were unset,
    // value_or would give 0 and the wait below would fail.
    RuleRef rule = typicalRule(0, 0, RulePosition::kEnd);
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
    // SIGTERM must end the daemon with exit code 0. The rule file read afterwards must be whole,
    // which shows the save on SIGTERM completed.
    EXPECT_EQ(exitCode(*daemon), 0);
    const RuleFileRead read = RuleFile(Paths::rulesDir()).read();
    EXPECT_TRUE(read.whole);
    // No rule of the daemon's own term may reach the file.
    for (const RuleRef& r : read.rules) EXPECT_NE(r->term(), kOwnedTerm);
}

TEST(DaemonWithPeer, MergesTheRuleFileIntoAFreshPeerOnceOnly) {
    KernelPeerProcess peer(KPEER_PATH);
    std::vector<RuleRef> rules;
    for (std::uint32_t i = 0; i < 3; ++i) rules.push_back(typicalRule(1000 + i, 100 + i, i + 1));
    fs::create_directories(Paths::rulesDir());
    std::vector<RuleRef> toSave = rules;
    // The file exists before the daemon starts, so the daemon's first connection to the fresh peer
    // merges it.
    ASSERT_EQ(RuleFile(Paths::rulesDir()).save(toSave), RuleFile::SaveResult::Saved);

    auto daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually([] { return peerHoldsRule(100) && peerHoldsRule(101) && peerHoldsRule(102); }, kStartWait))
        << peer.log();
    ::kill(daemon->pid(), SIGTERM);
    // The second daemon meets a peer that already holds all three rules.
    EXPECT_EQ(exitCode(*daemon), 0);

    // A restart while the peer holds every rule inserts none of them again.
    daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually(daemonRegistered, kStartWait));
    // Gives the restarted daemon time to act before the count. Any second insert of 100–102 would
    // make held larger than 3.
    std::this_thread::sleep_for(300ms);
    std::size_t held = 0;
    const nlohmann::json listed = control("rules");
    for (const auto& r : listed["rules"]) {
        const std::uint32_t u = r.value("uniqueid", 0u);
        // The bool adds as 0 or 1, so held counts the listed rules with uniqueids from 100 to 102.
        held += u >= 100 && u <= 102;
    }
    EXPECT_EQ(held, 3u);
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}

TEST(DaemonWithPeer, AnswersTheKernelsProcessPathQuestions) {
    KernelPeerProcess peer(KPEER_PATH);
    auto daemon = startDaemon(peer.root());
    // The daemon answers path questions only once its process-lookup subscription is in place.
    ASSERT_TRUE(eventually([] { return subscribed("process-lookup"); }, kStartWait)) << peer.log();

    // Asks the daemon through the peer and waits for the outcome.
    auto outcome = [](std::int64_t pid) {
        // Has the peer put a path question to the daemon for this pid with uid 0. The answer
        // carries the question's id.
        const nlohmann::json asked = ask({{"cmd", "ask-path"}, {"pid", pid}, {"uid", 0}});
        EXPECT_TRUE(asked.value("ok", false)) << asked.dump();
        nlohmann::json state;
        // The result of eventually is not checked. A timeout leaves state at "asked", and the
        // checks after the call then fail.
        eventually(
            [&] {
                // Polls the same question by its id until its state is no longer "asked".
                state = ask({{"cmd", "ask-path"}, {"id", asked.value("id", 0u)}});
                return state.value("state", "") != "asked";
            },
            kStartWait);
        return state;
    };
    const nlohmann::json mine = outcome(::getpid());
    EXPECT_EQ(mine.value("state", ""), "found") << mine.dump();
    // The test process's own pid must resolve to the file /proc/self/exe links to.
    EXPECT_EQ(mine.value("path", ""), fs::read_symlink("/proc/self/exe").string());
    // The pid of a process that has already ended must give not-found.
    const nlohmann::json gone = outcome(endedProcessId());
    EXPECT_EQ(gone.value("state", ""), "not-found") << gone.dump();

    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}

TEST(DaemonWithPeer, WritesTheConnectionLogOfALoggingRule) {
    KernelPeerProcess peer(KPEER_PATH);
    auto daemon = startDaemon(peer.root());
    // The log is written only once the daemon is subscribed to log reads.
    ASSERT_TRUE(eventually([] { return subscribed("log-read"); }, kStartWait)) << peer.log();

    auto editor = startClient();
    ASSERT_NE(editor, nullptr);
    RuleRef rule = typicalRule(0, 0, RulePosition::kFront);
    rule->setLogging(RuleFlag::kOn);
    rule->setType(RuleType::kFilter);  // an ordinary rule: only those decide connections
    ASSERT_NE(TarvelleRule::insertRule(rule, false, nullptr, nullptr, nullptr, editor.get()), nullptr);
    ASSERT_TRUE(eventually([&] { return peerHoldsRule(rule->uniqueId().value_or(0)); }, kStartWait));

    // Injects an outbound TCP connection from this process, with a made-up path, for the logging
    // rule to decide.
    const nlohmann::json decided = ask({{"cmd", "inject"}, {"kind", "connect"}, {"direction", "out"}, {"proto", "tcp"},
                                        {"remote_addr", "192.168.1.10"}, {"remote_port", 443},
                                        {"pid", ::getpid()}, {"uid", 0}, {"path", "/usr/bin/example"}});
    EXPECT_EQ(decided.value("decision", ""), "allow") << decided.dump();
    EXPECT_NE(decided.value("rule", 0u), 0u) << decided.dump();  // decided by the rule, not by default

    // The rule's log folder is named from its created time and uniqueid, so both must be set by
    // the insert.
    const std::string dir = Paths::ruleLogDir(rule->created().value_or(0), rule->uniqueId().value_or(0));
    // Returns the text of the first log file that names the path, or an empty string. The checks
    // use error_code forms, so a folder that does not exist yet gives empty instead of throwing.
    auto logged = [&] {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return std::string();
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            std::ifstream in(e.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find("/usr/bin/example") != std::string::npos) return text;
        }
        return std::string();
    };
    ASSERT_TRUE(eventually([&] { return !logged().empty(); }, kStartWait)) << peer.log() << daemonOutput(peer.root());
    EXPECT_NE(logged().find("192.168.1.10"), std::string::npos) << logged();

    // The editor reads the day back through the peer, newest first: the line, then the end.
    auto heard = std::make_shared<Heard>();
    // Every reply to the log request is collected in Heard, so the checks below can look at all of
    // them.
    ASSERT_NE(TarvelleLogr::selectLogrForRule(rule, static_cast<std::uint32_t>(::time(nullptr)), 0xF0000000, 100, heard,
                                              Transaction::selector(&Heard::heard), editor.get()),
              nullptr);
    // The read is over once any reply carries kEndOfLog.
    auto ended = [&] {
        for (const TransRef& t : heard->all())
            if (t->mesg()->act3() == Act3::kEndOfLog) return true;
        return false;
    };
    ASSERT_TRUE(eventually(ended, kStartWait));
    std::string lines;
    // Only LogrTrans replies that have a record carry log text. Their data is joined so the path
    // can be searched across all lines.
    for (const TransRef& t : heard->all())
        if (auto logr = std::dynamic_pointer_cast<LogrTrans>(t); logr && logr->record())
            lines += logr->record()->data().value_or("");
    EXPECT_NE(lines.find("/usr/bin/example"), std::string::npos) << lines;
    editor->stop();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}

TEST(DaemonWithPeer, AnswersUserListRequestsOfOtherClients) {
    KernelPeerProcess peer(KPEER_PATH);
    // Fixed account files of the test's own, beside the root.
    EnvOverride accounts("TARVELLE_ACCOUNTS_DIR", peer.root().path() + "/accounts");
    // The override is in place before the daemon starts, so the daemon reads these two files
    // instead of the machine's.
    fs::create_directories(peer.root().path() + "/accounts");
    std::ofstream(peer.root().path() + "/accounts/passwd") << "alice:x:501:20:Alice Liddell,Room 4:/home/alice:/bin/sh\n";
    std::ofstream(peer.root().path() + "/accounts/group") << "staff:x:20:alice\n";
    auto daemon = startDaemon(peer.root());
    // User-list requests reach the daemon only after it has subscribed to them.
    ASSERT_TRUE(eventually([] { return subscribed("user-list"); }, kStartWait)) << peer.log();

    auto app = startClient();
    ASSERT_NE(app, nullptr);
    auto heard = std::make_shared<Heard>();
    ASSERT_NE(TarvelleSyst::systSelectUserList(heard, Transaction::selector(&Heard::heard), nullptr, app.get()),
              nullptr);
    ASSERT_TRUE(eventually([&] { return !heard->all().empty(); }, kStartWait));
    // The first reply is the one checked; it must be a success.
    const TransRef reply = heard->all().front();
    EXPECT_EQ(reply->mesg()->act3(), Act3::kSuccess);
    auto syst = std::dynamic_pointer_cast<SystTrans>(reply);
    ASSERT_TRUE(syst && syst->record());
    AccountList users = syst->record()->userList();
    ASSERT_TRUE(users);
    // Users are keyed by uid as a string, 501 from the passwd line. The real name is the part of
    // the comment field before the first comma.
    ASSERT_EQ(users->count("501"), 1u);
    EXPECT_EQ(users->at("501").realname, "Alice Liddell");
    app->stop();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}

// A run under TARVELLE_ROOT (scripts/run) keeps the machine's account files:
// the lists load at once, with no etc/ folder under the root.
TEST(DaemonWithPeer, UserListUnderARootWithoutEtcIsTheMachinesOwn) {
    // This test only holds when no accounts override is set, so the daemon has to fall back to the
    // machine's files.
    ASSERT_EQ(::getenv("TARVELLE_ACCOUNTS_DIR"), nullptr);
    KernelPeerProcess peer(KPEER_PATH);
    // The root has no etc folder, so nothing under it can supply account files.
    ASSERT_FALSE(fs::exists(peer.root().path() + "/etc"));
    auto daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually([] { return subscribed("user-list"); }, kStartWait)) << peer.log();
    const auto started = std::chrono::steady_clock::now();

    auto app = startClient();
    ASSERT_NE(app, nullptr);
    auto heard = std::make_shared<Heard>();
    ASSERT_NE(TarvelleSyst::systSelectUserList(heard, Transaction::selector(&Heard::heard), nullptr, app.get()),
              nullptr);
    ASSERT_TRUE(eventually([&] { return !heard->all().empty(); }, kStartWait));
    // The reply must come within 1 s of the subscription being seen. A daemon that waited for the
    // missing files would miss this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    const TransRef reply = heard->all().front();
    ASSERT_EQ(reply->mesg()->act3(), Act3::kSuccess) << daemonOutput(peer.root());
    auto syst = std::dynamic_pointer_cast<SystTrans>(reply);
    ASSERT_TRUE(syst && syst->record());
    const AccountList users = syst->record()->userList();
    ASSERT_TRUE(users && !users->empty());
    // The first entry must be uid 0, named root.
    EXPECT_EQ(users->begin()->first, "0");
    EXPECT_EQ(users->begin()->second.name, "root");
    const AccountList machine = UserGroupLists::readUserFile("/etc/passwd");
    ASSERT_TRUE(machine);
    std::vector<std::string> got, expected;
    for (const auto& [id, entry] : *users) got.push_back(id);
    for (const auto& [id, entry] : *machine) expected.push_back(id);
    // The daemon's list must have the same ids, in the same order, as /etc/passwd read directly.
    EXPECT_EQ(got, expected);
    app->stop();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}

// However the peer ends, its rules come back once it is up again: the daemon
// hears its socket come back rather than waiting for its next try.
TEST(DaemonWithPeer, TheRulesComeBackWhenThePeerRestartsUnderTheDaemon) {
    // Each case has a label for the messages, the signal that ends the peer, and extra options for
    // the daemon.
    struct Case {
        const char* what;
        int signal;
        std::vector<std::string> daemonOptions;
    } cases[] = {
        {"stopped", SIGTERM, {}},
        {"killed, the daemon's back-off long", SIGKILL, {"--connection-check-ms=120000", "--reconnect-first-ms=120000"}},
    };
    for (const Case& c : cases) {
        KernelPeerProcess peer(KPEER_PATH);
        // With the long option values (120000 ms), the daemon's own retries cannot bring the rules
        // back within kStartWait (15000 ms). Only noticing the peer's socket again can.
        auto daemon = tarvelle::test::startDaemon(TARVELLED_PATH, peer.root(), c.daemonOptions);
        ASSERT_TRUE(eventually(daemonRegistered, kStartWait)) << c.what << peer.log() << daemonOutput(peer.root());
        auto editor = startClient();
        ASSERT_NE(editor, nullptr);
        RuleRef rule = typicalRule(0, 0, RulePosition::kEnd);
        ASSERT_NE(TarvelleRule::insertRule(rule, false, nullptr, nullptr, nullptr, editor.get()), nullptr);
        const std::uint32_t id = rule->uniqueId().value_or(0);
        // savedIds here is the namespace version that returns a set, not the vector lambda local
        // to the first test.
        ASSERT_TRUE(eventually([&] { return savedIds() == std::set<std::uint32_t>{id}; }, kStartWait)) << c.what;
        editor->stop();

        // Ends the peer with the case's signal and starts it again. The new peer starts without
        // this rule.
        peer.restart(c.signal);
        ASSERT_TRUE(eventually([&] { return peerHoldsRule(id) && daemonRegistered(); }, kStartWait))
            << c.what << peer.log() << daemonOutput(peer.root());
        // The daemon's output must show it reconnected.
        EXPECT_NE(daemonOutput(peer.root()).find("connecting again"), std::string::npos) << c.what;

        // Saving goes on: a rule made on the new peer reaches the file.
        editor = startClient();
        // A new client for the new peer, since the first one was stopped.
        ASSERT_NE(editor, nullptr);
        RuleRef later = typicalRule(0, 0, RulePosition::kEnd);
        ASSERT_NE(TarvelleRule::insertRule(later, false, nullptr, nullptr, nullptr, editor.get()), nullptr);
        const std::uint32_t laterId = later->uniqueId().value_or(0);
        // The file must hold the old rule and the new one, so saving went on after the reconnect.
        EXPECT_TRUE(eventually([&] { return savedIds() == std::set<std::uint32_t>{id, laterId}; }, kStartWait))
            << c.what << daemonOutput(peer.root());
        editor->stop();
        ::kill(daemon->pid(), SIGTERM);
        EXPECT_EQ(exitCode(*daemon), 0) << c.what;
    }
}

TEST(DaemonWithPeer, ARuleDeletedWhileTheDaemonIsDownStaysDeleted) {
    KernelPeerProcess peer(KPEER_PATH);
    auto daemon = daemonWithThreeRules(peer);
    ::kill(daemon->pid(), SIGKILL);
    // SIGKILL gives the daemon no chance to save. reap only collects the child, and its exit code
    // is not checked.
    daemon->reap();

    auto editor = startClient();
    ASSERT_NE(editor, nullptr);
    // A delete goes by the peer's rule id, so the rule is built with uniqueid 101 and given the id
    // the peer holds it under.
    RuleRef gone = typicalRule(1001, 101);
    gone->setRuleId(peerRuleId(101));
    // A zero here would mean the peer does not hold rule 101 at all.
    ASSERT_NE(gone->ruleId(), 0u);
    ASSERT_NE(TarvelleRule::deleteRule(gone, false, nullptr, nullptr, nullptr, editor.get()), nullptr);
    ASSERT_TRUE(eventually([] { return !peerHoldsRule(101); }, kStartWait));
    editor->stop();

    // The peer has run all along: its list is the truth, the file follows it.
    daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually(daemonRegistered, kStartWait));
    // The restarted daemon must not insert 101 again from the file. Instead the file drops it to
    // match the peer.
    EXPECT_TRUE(eventually([] { return savedIds() == std::set<std::uint32_t>{100, 102}; }, kStartWait))
        << daemonOutput(peer.root());
    EXPECT_FALSE(peerHoldsRule(101));
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}

TEST(DaemonWithPeer, RulesReturnToAPeerThatRestartedWhileTheDaemonWasDown) {
    KernelPeerProcess peer(KPEER_PATH);
    auto daemon = daemonWithThreeRules(peer);
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);

    // After the default restart the peer holds none of the three rules.
    peer.restart();
    ASSERT_FALSE(peerHoldsRule(100));
    daemon = startDaemon(peer.root());
    // The daemon must merge the whole file into the new peer.
    EXPECT_TRUE(eventually([] { return peerHoldsRule(100) && peerHoldsRule(101) && peerHoldsRule(102); }, kStartWait))
        << peer.log() << daemonOutput(peer.root());
    // The merge leaves the file unchanged.
    EXPECT_EQ(savedIds(), (std::set<std::uint32_t>{100, 101, 102}));
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}

TEST(DaemonWithPeer, TheProcessWatchClosedByAHangupOpensWhenTheFirewallComesBack) {
    KernelPeerProcess peer(KPEER_PATH);
    auto daemon = startDaemon(peer.root());
    // Waits for the process-change subscription, so the wait after the restart shows it was made
    // again.
    ASSERT_TRUE(eventually([] { return subscribed("process-change"); }, kStartWait)) << peer.log();
    // Disabling: the hang-up, then the peer goes away; enabling starts it again.
    auto app = startClient();
    ASSERT_NE(app, nullptr);
    // The hang-up goes from a client through the peer to the daemon, which writes "hang-up" to its
    // output.
    ASSERT_NE(TarvelleSyst::systHangup(nullptr, nullptr, nullptr, app.get()), nullptr);
    EXPECT_TRUE(eventually([&] { return daemonOutput(peer.root()).find("hang-up") != std::string::npos; }, kStartWait));
    app->stop();
    // The restart stands for the firewall being enabled again.
    peer.restart();
    // The watch registers for process changes only when it opens.
    EXPECT_TRUE(eventually([] { return subscribed("process-change"); }, kStartWait))
        << peer.log() << daemonOutput(peer.root());
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}

// The agent's handler rules stand in front of the user's rules: the file
// still follows the peer's order when a rule changes in place, and a restart
// of the daemon, or of the peer and the daemon, brings that order back.
TEST(DaemonWithPeer, TheFileKeepsThePeersOrderBehindTheAgentsHandlerRules) {
    KernelPeerProcess peer(KPEER_PATH);
    auto agent = startClient();
    ASSERT_NE(agent, nullptr);
    // The agent's handler rules go into the peer before the daemon starts, so they sit in front of
    // every user rule.
    insertAgentHandlerRules(*agent);
    auto daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually(daemonRegistered, kStartWait)) << peer.log() << daemonOutput(peer.root());
    auto editor = startClient();
    ASSERT_NE(editor, nullptr);
    // uniqueids 200, 201 and 202, each appended at the end.
    for (std::uint32_t u : {200u, 201u, 202u})
        ASSERT_NE(TarvelleRule::insertRule(typicalRule(1000, u, RulePosition::kEnd), false, nullptr, nullptr, nullptr,
                                           editor.get()),
                  nullptr);
    const std::vector<std::uint32_t> order{200, 201, 202};
    // The file must hold exactly these three in this order, so the agent's handler rules stay out
    // of it.
    ASSERT_TRUE(eventually([&] { return savedOrder() == order; }, kStartWait)) << daemonOutput(peer.root());

    // The middle rule changed where it stands, at its own position in the peer.
    RuleRef changed = typicalRule(1000, 201, peerRuleWord(201, "position"));
    changed->setRuleId(peerRuleId(201));
    // The deny action is the change the file must come to show.
    changed->setAction(RuleAction::kDeny);
    ASSERT_NE(TarvelleRule::updateRule(changed, false, nullptr, nullptr, nullptr, editor.get()), nullptr);
    auto savedDeny = [] {
        for (const RuleRef& r : RuleFile(Paths::rulesDir()).read().rules)
            if (r->uniqueId() == 201u) return r->action() == RuleAction::kDeny;
        return false;
    };
    ASSERT_TRUE(eventually(savedDeny, kStartWait)) << daemonOutput(peer.root());
    // Both the peer's user order and the file's order stay 200, 201, 202.
    EXPECT_EQ(peerUserOrder(), order);
    EXPECT_EQ(savedOrder(), order);

    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
    daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually(daemonRegistered, kStartWait));
    // Gives the restarted daemon time to act before the order is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peerUserOrder(), order);
    EXPECT_EQ(savedOrder(), order);
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);

    // A fresh peer, the agent first as at a boot, then the daemon's merge.
    editor->stop();
    agent->stop();
    // A fresh peer with no rules. The agent inserts its handler rules again before the daemon
    // merges the file behind them.
    peer.restart();
    agent = startClient();
    ASSERT_NE(agent, nullptr);
    insertAgentHandlerRules(*agent);
    daemon = startDaemon(peer.root());
    EXPECT_TRUE(eventually([&] { return peerUserOrder() == order; }, kStartWait))
        << peer.log() << daemonOutput(peer.root());
    agent->stop();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
    // Checked after SIGTERM, so the save made on exit keeps the order too.
    EXPECT_EQ(savedOrder(), order);
}

// More rules than a file of 1,000,000 bytes holds come back whole, in order,
// after a restart of the peer.
TEST(DaemonWithPeer, ARuleFileOverAMegabyteComesBackWhole) {
    KernelPeerProcess peer(KPEER_PATH);
    // 6000 rules whose paths cycle over 40 names.
    constexpr std::uint32_t kRules = 6000;
    std::vector<Data> records;
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < kRules; ++i) {
        RuleRef r = typicalRule(1000, 5000 + i, i + 1, "/usr/bin/example" + std::to_string(i % 40));
        // Rule ids 1 to 6000, uniqueids 5000 to 5999, with positions following i.
        r->setRuleId(i + 1);
        records.push_back(record(r));
        order.push_back(5000 + i);
    }
    fs::create_directories(Paths::rulesDir());
    // The file's bytes are built directly at the current version. The assertion makes sure they
    // pass 1,000,000 bytes.
    const Data bytes = ruleFileBytes(RuleFile::kVersion, records);
    ASSERT_GT(bytes.size(), 1000000u);
    writeFile(RuleFile(Paths::rulesDir()).path(), bytes);

    auto daemon = startDaemon(peer.root());
    // The daemon must load the whole file into the peer, in its order.
    ASSERT_TRUE(eventually([&] { return peerUserOrder() == order; }, kStartWait))
        << peer.log() << daemonOutput(peer.root());
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
    // The save on SIGTERM writes all 6000 rules back in the same order.
    EXPECT_EQ(savedOrder(), order);

    peer.restart();
    // The fresh peer has no rules, so the large file is merged a second time.
    daemon = startDaemon(peer.root());
    EXPECT_TRUE(eventually([&] { return peerUserOrder() == order; }, kStartWait))
        << peer.log() << daemonOutput(peer.root());
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}

// A save that fails reaches the user: each client with a rule-action handler
// (the agents) hears one notice per failing spell, not one per pass.
TEST(DaemonWithPeer, AFailedSaveIsToldOncePerSpell) {
    KernelPeerProcess peer(KPEER_PATH);
    auto daemon = startDaemon(peer.root());
    ASSERT_TRUE(eventually(daemonRegistered, kStartWait)) << peer.log() << daemonOutput(peer.root());
    auto agent = startClient();
    ASSERT_NE(agent, nullptr);
    auto heard = std::make_shared<Heard>();
    // A rule-action handler for any list and term, as an agent would register, so this client
    // hears the daemon's notices.
    ASSERT_NE(TarvelleRule::insertRuleHandler(RuleList::kAny, RuleTerm::kAny, HandlerType::kRuleAction, heard,
                                              Transaction::selector(&Heard::heard), nullptr, agent.get()),
              nullptr);
    // Notices are successful replies marked kRuleActionAlert that carry data. Their text is taken
    // from the data bytes.
    auto notices = [&] {
        std::vector<std::string> texts;
        for (const TransRef& t : heard->all())
            if (t->mesg()->act3() == Act3::kSuccess && (t->mesg()->arg4() & kRuleActionAlert) && t->mesg()->data())
                texts.emplace_back(t->mesg()->data()->begin(), t->mesg()->data()->end());
        return texts;
    };
    auto editor = startClient();
    ASSERT_NE(editor, nullptr);
    auto insert = [&](std::uint32_t uniqueId) {
        ASSERT_NE(TarvelleRule::insertRule(typicalRule(1000, uniqueId, RulePosition::kEnd), false, nullptr, nullptr,
                                           nullptr, editor.get()),
                  nullptr);
    };
    insert(300);
    ASSERT_TRUE(eventually([] { return savedIds() == std::set<std::uint32_t>{300}; }, kStartWait));

    // The rule folder gives way to a file: no save can be made.
    auto breakFolder = [] {
        fs::remove_all(Paths::rulesDir());
        std::ofstream(Paths::rulesDir()) << "in the way";
    };
    breakFolder();
    insert(301);
    // Exactly one notice for the first failed save.
    ASSERT_TRUE(eventually([&] { return notices().size() == 1; }, kStartWait)) << daemonOutput(peer.root());
    EXPECT_NE(notices()[0].find("could not be saved"), std::string::npos) << notices()[0];
    // The notice must contain no '%'.
    EXPECT_EQ(notices()[0].find('%'), std::string::npos) << notices()[0];
    insert(302);
    std::this_thread::sleep_for(500ms);  // ten save passes
    // Still one notice after more failed passes, since the failing spell has not ended.
    EXPECT_EQ(notices().size(), 1u);

    // Saving works again, then fails again: a second notice.
    fs::remove(Paths::rulesDir());
    // With the blocking file gone, a save succeeds and writes all three rules, which ends the
    // first spell.
    EXPECT_TRUE(eventually([] { return savedIds() == std::set<std::uint32_t>{300, 301, 302}; }, kStartWait))
        << daemonOutput(peer.root());
    breakFolder();
    insert(303);
    // A new failing spell brings a second notice.
    EXPECT_TRUE(eventually([&] { return notices().size() == 2; }, kStartWait)) << daemonOutput(peer.root());
    // Removes the blocking file so it is not left behind.
    fs::remove(Paths::rulesDir());
    agent->stop();
    editor->stop();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(exitCode(*daemon), 0);
}
