// The agent against the real tarvelle-kpeer: start-up registrations, the alert
// queue fed by held connections, answers and the rules that remember them,
// and the auto-answer.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QCheckBox>
#include <QLabel>
#include <QFrame>
#include <QKeyEvent>
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTimer>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "client/KernelLoader.h"
#include "client/Paths.h"
#include "client/Privileged.h"
#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "kernel/PeerControl.h"
#include "kernel/PeerSettings.h"
#include "menubar/AlertWindow.h"
#include "menubar/MenubarController.h"
#include "records/TarvelleSyst.h"
#include "support/BusTestSupport.h"
#include "support/FakeNotifications.h"
#include "support/FakePrivileged.h"
#include "support/ChildProcesses.h"
#include "support/KernelPeerProcess.h"
#include "support/QtWaits.h"
#include "support/RunScript.h"
#include "support/Waits.h"
#include "support/TestSupport.h"
#include "ui/AppBus.h"
#include "ui/Preferences.h"
#include "ui/SoundPlayer.h"

using namespace tarvelle;
using namespace tarvelle::menubar;
using namespace tarvelle::test;
using tarvelle::test::fastSettings;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Generous: the peer, the agent's threads and the main thread meet, under sanitizers too.
constexpr auto kWait = 15000ms;

json control(const json& request) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), request);
    return answer ? *answer : json{{"error", answer.error()}};
}

// Serves the main thread while waiting.
template <class Cond>
bool spin(Cond cond, std::chrono::milliseconds timeout = kWait) {
    return serveUntil(cond, timeout);
}

class RecordingAlerts : public Alerts {
public:
    void showError(const std::string& message, const std::string& informative) override { add(message, informative); }
    void showErrorAndQuit(const std::string& message, const std::string& informative) override {
        add(message, informative);
    }
    std::vector<std::string> all() {
        std::lock_guard g(mLock);
        return mShown;
    }

private:
    void add(const std::string& m, const std::string& i) {
        std::lock_guard g(mLock);
        mShown.push_back(m + " | " + i);
    }
    std::mutex mLock;
    std::vector<std::string> mShown;
};

// A clock the test moves on by hand, or runs faster than real time.
struct FakeClock {
    std::atomic<long> offset{0};
    std::atomic<int> speed{1};
    const MenubarSettings::Clock::time_point start = MenubarSettings::Clock::now();
    MenubarSettings::Clock::time_point now() const {
        return start + (MenubarSettings::Clock::now() - start) * speed.load() + std::chrono::seconds(offset.load());
    }
};

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mSettingsDir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, mSettingsDir.path());
        mAlerts = std::make_shared<RecordingAlerts>();
        Utilities::setAlerts(mAlerts);
    }
    void TearDown() override {
        mAgent.reset();
        if (mClient) mClient->stop();
        if (mAdmin) mAdmin->stop();
        Utilities::setAlerts(nullptr);
    }

    void startPeer(std::vector<std::string> options = {}) {
        mPeer = std::make_unique<KernelPeerProcess>(KPEER_PATH, std::move(options));
    }

    // Builds the agent; prefs are written before its start-up reads them.
    void makeAgent(const std::map<QString, QVariant>& prefs = {}) {
        mPriv = std::make_unique<FakePrivileged>(mPeer ? mPeer->root().path() : mRoot.path());
        Preferences p(QStringLiteral("TarvelleMB"));
        // No network lookups in tests unless a test asks for them.
        p.setValue(PrefKey::kReverseDns, false);
        p.setValue(PrefKey::kAuthSound, false);
        p.setValue(PrefKey::kConnSound, false);
        for (const auto& [k, v] : prefs) p.setValue(k, v);
        p.sync();
        mClient = std::make_unique<Tarvelle>(fastSettings());
        MenubarSettings s;
        s.autoAnswerPass = 5ms;
        s.handOffPoll = 5ms;
        s.hangupWait = 20ms;
        s.lookupFieldDelay = 10ms;
        if (mTune) mTune(s);
        s.now = [this] { return mClock.now(); };
        mAgent = std::make_unique<MenubarController>(*mClient, s);
    }

    void startAgent() {
        bool finished = false, connected = false;
        QObject::connect(mAgent.get(), &MenubarController::startupFinished, [&](bool ok) {
            finished = true;
            connected = ok;
        });
        mAgent->awakeFromNib();
        ASSERT_TRUE(spin([&] { return finished; })) << mPeer->log();
        ASSERT_TRUE(connected);
        // The authorisation handler rule is in place once the peer lists it.
        ASSERT_TRUE(spin([&] { return rules().size() >= 2; })) << mPeer->log();
    }

    // A client of the test's own that puts an Ask rule at the end of the list.
    void insertAskRule() {
        mAdmin = std::make_unique<Tarvelle>(fastSettings());
        ASSERT_TRUE(mAdmin->start());
        auto ask = TarvelleRule::build({.term = RuleTerm::kUser,
                                        .type = RuleType::kFilter,
                                        .call = RuleCall::kInfo,
                                        .action = RuleAction::kAsk,
                                        .stats = RuleFlag::kSystemStats,
                                        .position = RulePosition::kEnd});
        const std::size_t before = rules().size();
        ASSERT_TRUE(TarvelleRule::insertRule(ask, false, nullptr, {}, nullptr, mAdmin.get()));
        ASSERT_TRUE(spin([&] { return rules().size() == before + 1; }));
    }

    json rules() { return control({{"cmd", "rules"}})["rules"]; }

    // An allow rule for curl whose action shows the text.
    void insertNotifyingRule(const std::string& text) {
        mAdmin = std::make_unique<Tarvelle>(fastSettings());
        ASSERT_TRUE(mAdmin->start());
        auto rule = TarvelleRule::build({.term = RuleTerm::kUser,
                                         .type = RuleType::kFilter,
                                         .call = RuleCall::kInfo,
                                         .action = RuleAction::kAllow,
                                         .stats = RuleFlag::kSystemStats,
                                         .position = RulePosition::kFront,
                                         .application = "/usr/bin/curl"});
        auto alert = std::make_shared<TarvelleRuleAction>();
        alert->setEnabled(RuleFlag::kOn);
        alert->setAction(TarvelleRuleAction::kTypeAlert);
        alert->setData(text);
        rule->setRaction(List{CodableRef(alert)});
        const std::size_t before = rules().size();
        ASSERT_TRUE(TarvelleRule::insertRule(rule, false, nullptr, {}, nullptr, mAdmin.get()));
        ASSERT_TRUE(spin([&] { return rules().size() == before + 1; }));
    }

    json inject(json event) {
        event["cmd"] = "inject";
        if (!event.contains("pid")) event["pid"] = 4242;
        if (!event.contains("path")) event["path"] = "/usr/bin/curl";
        if (!event.contains("uid")) event["uid"] = 1000;
        if (!event.contains("direction")) event["direction"] = "out";
        return control(event);
    }
    std::uint32_t injectHeld(json event) {
        const json a = inject(std::move(event));
        EXPECT_EQ(a.value("decision", ""), "held") << a.dump();
        return a.value("held", 0u);
    }
    std::string verdict(std::uint32_t id) { return control({{"cmd", "verdict"}, {"id", id}}).value("state", ""); }
    std::string awaitVerdict(std::uint32_t id) {
        std::string v;
        spin([&] {
            v = verdict(id);
            return v != "held";
        });
        return v;
    }

    std::string countText() { return mAgent->alertWindow()->mAlertCountTxt->text().toStdString(); }
    // The countdown to the automatic answer; empty while it is hidden.
    std::string autoAnswerText() {
        QLabel* text = mAgent->alertWindow()->mAlertAutoAnswerTxt;
        return text->isVisible() ? text->text().toStdString() : std::string();
    }
    std::string how(std::uint32_t id) { return control({{"cmd", "verdict"}, {"id", id}}).value("how", ""); }
    bool lateVerdictSent() { return mPeer->log().find("for no held connection") != std::string::npos; }
    bool shows(const std::string& count) {
        return spin([&] { return mAgent->alertWindow()->isVisible() && countText() == count; });
    }

    QTemporaryDir mSettingsDir;
    TempDir mRoot{"tarvelle-mb"};
    std::shared_ptr<RecordingAlerts> mAlerts;
    std::unique_ptr<KernelPeerProcess> mPeer;
    std::unique_ptr<FakePrivileged> mPriv;
    FakeClock mClock;
    std::function<void(MenubarSettings&)> mTune;  // a test's own changes to the agent's settings
    std::unique_ptr<Tarvelle> mClient;
    std::unique_ptr<Tarvelle> mAdmin;
    std::unique_ptr<MenubarController> mAgent;
};

}  // namespace

TEST_F(AgentTest, StartUpRegistersRulesAndHandlersInOrder) {
    startPeer();
    makeAgent({{PrefKey::kGeocodeHost, "https://geo.example/lookup"}});
    ASSERT_NO_FATAL_FAILURE(startAgent());

    // The authorisation handler goes first; the geolocation allow rule and
    // the connection-information rule follow in the order they were sent.
    const json list = rules();
    ASSERT_EQ(list.size(), 3u) << list.dump();
    struct Expected {
        unsigned term, list, category, action;
    } expected[] = {{2, 2, 2, RuleAction::kNone}, {2, 2, 2, RuleAction::kAllow}, {2, 2, 2, RuleAction::kNone}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i]["position"], i + 1);
        EXPECT_EQ(list[i]["term"], expected[i].term);
        EXPECT_EQ(list[i]["list"], expected[i].list);
        EXPECT_EQ(list[i]["category"], expected[i].category);
        EXPECT_EQ(list[i]["action"], expected[i].action) << i;
    }
    // The connection-information rule learnt its id from the insert reply.
    ASSERT_TRUE(spin([&] { return mAgent->ruleBeeps()->ruleId() == list[2]["ruleid"].get<std::uint32_t>(); }));

    json agent;
    const json clients = control({{"cmd", "clients"}});
    for (const json& c : clients["clients"])
        if (c["name"] == "menubar") agent = c;
    ASSERT_FALSE(agent.is_null()) << clients.dump();
    ASSERT_EQ(agent["subscriptions"].size(), 2u) << agent.dump();
    EXPECT_EQ(agent["subscriptions"][0]["kind"], "hangup");
    EXPECT_EQ(agent["subscriptions"][1]["kind"], "rule-action");
    EXPECT_EQ(agent["subscriptions"][1]["list"], 0);
    EXPECT_EQ(agent["subscriptions"][1]["term"], 0);

    const std::vector<std::string> verbs = {"launchctl load " + Paths::whichprocdPlist(),
                                            "launchctl load " + Paths::daemonPlist(),
                                            "authorize " + std::to_string(::getpid()) + " auth"};
    EXPECT_EQ(mPriv->verbs(), verbs);
    EXPECT_EQ(mAgent->statusMenu()->findChild<QAction*>("mStatusDisableItem")->text(), "Disable Tarvelle FW");
    // Auto-answer is off by default: its controls wait for it.
    QWidget* prefs = mAgent->prefWindow();
    for (const char* name : {"mPrefAutoLst", "mPrefAutoTxt", "mPrefAutoRememberBtn", "mPrefAutoRememberLst"})
        EXPECT_FALSE(prefs->findChild<QWidget*>(name)->isEnabled()) << name;

    // Once per connection: a second call sends nothing.
    mAgent->startupLoadRules();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rules().size(), 3u);
    EXPECT_EQ(mPriv->verbs(), verbs);
    EXPECT_TRUE(mAlerts->all().empty());
}

TEST_F(AgentTest, WithoutGeolocationHostNoAllowRule) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    std::this_thread::sleep_for(50ms);
    const json list = rules();
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["action"], RuleAction::kNone);
    EXPECT_EQ(list[1]["action"], RuleAction::kNone);
}

TEST_F(AgentTest, UnreachablePeerIsFatalAndSendsNothing) {
    EnvOverride root("TARVELLE_ROOT", mRoot.path());
    makeAgent();
    bool finished = false, connected = true;
    QObject::connect(mAgent.get(), &MenubarController::startupFinished, [&](bool ok) {
        finished = true;
        connected = ok;
    });
    mAgent->awakeFromNib();
    ASSERT_TRUE(spin([&] { return finished; }));
    EXPECT_FALSE(connected);
    EXPECT_EQ(mAlerts->all(), std::vector<std::string>{"Kernel connection failed. | An error occurred and we could "
                                                       "not connect to the kernel extension. Sorry."});
    EXPECT_FALSE(mAgent->isStarted());
    EXPECT_FALSE(mClient->isStarted());
    // Only the process-path helper was asked for: no authorize, no daemon.
    EXPECT_EQ(mPriv->verbs(), std::vector<std::string>{"launchctl load " + Paths::whichprocdPlist()});
}

TEST_F(AgentTest, ThreeHeldConnectionsAreAskedOneByOne) {
    startPeer();
    makeAgent({{PrefKey::kAuthSound, true}});
    auto sounds = std::make_shared<FakeSoundPlayer>();
    mAgent->setSounds(sounds);
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());

    // Queued while the window is hidden: the first is shown, counted 1 of 3.
    const std::uint32_t a = injectHeld({{"remote_addr", "93.184.216.34"}, {"remote_port", 443}});
    const std::uint32_t b = injectHeld({{"remote_addr", "10.9.8.7"}, {"remote_port", 22}});
    const std::uint32_t c = injectHeld({{"remote_addr", "10.9.8.6"}, {"remote_port", 25}});
    ASSERT_TRUE(shows("1 of 3")) << countText();
    EXPECT_EQ(sounds->played(), QStringList({"Pop", "Pop", "Pop"}));
    AlertWindow* w = mAgent->alertWindow();
    EXPECT_EQ(w->mAlertAddressTxt->text(), "93.184.216.34");
    EXPECT_EQ(w->mAlertApplicationTxt->text(), "/usr/bin/curl");
    EXPECT_TRUE(mAgent->statusMenu()->findChild<QAction*>("mStatusShowAlertItem")->isEnabled());

    w->mAlertAllowBtn->click();
    EXPECT_EQ(countText(), "2 of 3");
    EXPECT_EQ(w->mAlertAddressTxt->text(), "10.9.8.7");
    EXPECT_EQ(awaitVerdict(a), "allow");
    EXPECT_EQ(verdict(b), "held");

    w->mAlertDenyBtn->click();
    EXPECT_EQ(countText(), "3 of 3");
    EXPECT_EQ(awaitVerdict(b), "deny");

    // A request that comes while one is shown only raises the count.
    const std::uint32_t d = injectHeld({{"remote_addr", "10.9.8.5"}, {"remote_port", 80}});
    ASSERT_TRUE(shows("3 of 4"));
    EXPECT_EQ(w->mAlertAddressTxt->text(), "10.9.8.6");

    w->mAlertAllowBtn->click();
    w->mAlertDenyBtn->click();
    EXPECT_EQ(awaitVerdict(c), "allow");
    EXPECT_EQ(awaitVerdict(d), "deny");
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(mAgent->authTransPos(), 0);
    EXPECT_EQ(mAgent->authTransTot(), 0);
    EXPECT_EQ(mAgent->queuedCount(), 0u);
    EXPECT_FALSE(mAgent->statusMenu()->findChild<QAction*>("mStatusShowAlertItem")->isEnabled());
    // Once answers remember nothing.
    EXPECT_EQ(rules().size(), 3u);
}

TEST_F(AgentTest, RememberedAnswersAreMatchedByThePeer) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    AlertWindow* w = mAgent->alertWindow();
    SpawnedChild sleeper("/bin/sleep", {"sleep", "60"});

    struct Case {
        const char* name;
        json event;
        void (MenubarController::*option)(bool);
        bool appl, addr, port;
        bool allow;
        json again;          // the same connection once more
        const char* result;  // what the peer decides for it now
        json other;          // a connection the rule must not cover
    } cases[] = {
        {"forever deny, everything named",
         {{"remote_addr", "10.1.2.3"}, {"remote_port", 80}},
         &MenubarController::actionAlertRememberForever, true, true, true, false,
         {{"remote_addr", "10.1.2.3"}, {"remote_port", 80}}, "deny",
         {{"remote_addr", "10.1.2.3"}, {"remote_port", 81}}},
        {"incoming allow by local port",
         {{"direction", "in"}, {"local_addr", "10.0.0.5"}, {"local_port", 8080}, {"remote_addr", "10.7.7.7"}},
         &MenubarController::actionAlertRememberReboot, true, true, true, true,
         {{"direction", "in"}, {"local_addr", "10.0.0.5"}, {"local_port", 8080}, {"remote_addr", "10.7.7.8"}}, "allow",
         {{"direction", "out"}, {"remote_addr", "10.0.0.5"}, {"remote_port", 8080}}},
        {"udp deny by port only",
         {{"proto", "udp"}, {"remote_addr", "10.1.1.1"}, {"remote_port", 53}},
         &MenubarController::actionAlertRememberForever, false, false, true, false,
         {{"proto", "udp"}, {"remote_addr", "10.2.2.2"}, {"remote_port", 53}, {"path", "/usr/bin/dig"}}, "deny",
         {{"proto", "tcp"}, {"remote_addr", "10.1.1.1"}, {"remote_port", 53}}},
        {"until quit, application only",
         {{"remote_addr", "10.3.3.3"}, {"remote_port", 443}, {"pid", sleeper.pid()}, {"path", "/usr/bin/wget"}},
         &MenubarController::actionAlertRememberQuit, true, false, false, true,
         {{"remote_addr", "10.4.4.4"}, {"remote_port", 80}, {"pid", sleeper.pid()}, {"path", "/usr/bin/wget"}},
         "allow", {{"remote_addr", "10.4.4.4"}, {"remote_port", 80}, {"pid", 4242}, {"path", "/usr/bin/wget"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = rules().size();
        const std::uint32_t id = injectHeld(c.event);
        ASSERT_TRUE(shows("1 of 1"));
        (mAgent.get()->*c.option)(false);
        for (auto [box, on] : {std::pair{w->mAlertRememberApplBtn, c.appl}, {w->mAlertRememberAddrBtn, c.addr},
                               {w->mAlertRememberPortBtn, c.port}})
            if (box->isEnabled() && box->isChecked() != on) box->click();
        (c.allow ? w->mAlertAllowBtn : w->mAlertDenyBtn)->click();
        ASSERT_EQ(awaitVerdict(id), c.allow ? "allow" : "deny");
        // The rule went out before the verdict, so the peer holds it now, first.
        const json list = rules();
        ASSERT_EQ(list.size(), before + 1) << list.dump();
        EXPECT_EQ(list[0]["action"], c.allow ? RuleAction::kAllow : RuleAction::kDeny);
        EXPECT_EQ(list[0]["term"], 1);

        const json again = inject(c.again);
        EXPECT_EQ(again.value("decision", ""), c.result) << again.dump();
        EXPECT_EQ(again.value("rule", 0u), list[0]["ruleid"].get<std::uint32_t>());
        const std::uint32_t other = injectHeld(c.other);
        ASSERT_TRUE(shows("1 of 1"));
        w->mAlertAllowBtn->click();
        EXPECT_EQ(awaitVerdict(other), "allow");
        // Back to once for the next case.
        mAgent->actionAlertRememberOnce(false);
    }

    // An until-quit rule goes when its process ends.
    const std::size_t before = rules().size();
    ::kill(sleeper.pid(), SIGTERM);
    sleeper.reap();
    ASSERT_TRUE(spin([&] { return rules().size() == before - 1; })) << rules().dump();
    for (const json& r : rules()) EXPECT_NE(r["category"], RuleCategory::kQuit);
}

// Before the user answers, the alert shows that an answer about a program
// without a known path cannot be remembered; the answer still goes out.
TEST_F(AgentTest, ApplicationWithoutPathIsAnsweredButNotRemembered) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    const std::size_t before = rules().size();
    mAgent->actionAlertRememberForever(false);
    // pid 0 names no process, so the peer knows no path for it.
    json event = {{"remote_addr", "10.5.5.5"}, {"remote_port", 80}, {"pid", 0}};
    event["cmd"] = "inject";
    event["direction"] = "out";
    const json a = control(event);
    ASSERT_EQ(a.value("decision", ""), "held") << a.dump();
    ASSERT_TRUE(shows("1 of 1"));
    AlertWindow* w = mAgent->alertWindow();
    EXPECT_EQ(w->mAlertApplicationTxt->text(), "<unknown>");
    for (QWidget* b : std::initializer_list<QWidget*>{w->mAlertRememberForeverBtn, w->mAlertRememberQuitBtn,
                                                      w->mAlertRememberRebootBtn, w->mAlertRememberApplBtn,
                                                      w->mAlertRememberAddrBtn, w->mAlertRememberPortBtn})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(w->mAlertRememberOnceBtn->isChecked());
    EXPECT_TRUE(w->mAlertRememberNoteTxt->isVisible());
    EXPECT_EQ(w->mAlertRememberNoteTxt->text(),
              "The application's path is not known, so this answer cannot be remembered.");
    EXPECT_EQ(w->mAlertRememberDescTxt->text(),
              "Don't remember that the application <unknown> may [not] connect to 10.5.5.5 on port 80.");
    w->mAlertDenyBtn->click();
    EXPECT_EQ(awaitVerdict(a["held"].get<std::uint32_t>()), "deny");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rules().size(), before);

    // The choice stays for the next request, which can be remembered.
    EXPECT_EQ(mAgent->rememberChoice().option, RememberChoice::Option::Forever);
    const std::uint32_t next = injectHeld({{"remote_addr", "10.5.5.6"}, {"remote_port", 80}});
    ASSERT_TRUE(shows("1 of 1"));
    EXPECT_TRUE(w->mAlertRememberForeverBtn->isChecked());
    EXPECT_TRUE(w->mAlertRememberApplBtn->isEnabled());
    EXPECT_FALSE(w->mAlertRememberNoteTxt->isVisible());
    w->mAlertDenyBtn->click();
    EXPECT_EQ(awaitVerdict(next), "deny");
    ASSERT_TRUE(spin([&] { return rules().size() == before + 1; }));
}

// An address or port of 0 means any to the peer: the alert never offers to
// remember it as such, and the sentence says what is remembered instead.
TEST_F(AgentTest, ZeroAddressOrPortIsNeverRememberedAsItself) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    AlertWindow* w = mAgent->alertWindow();
    struct Case {
        const char* what;
        const char* path;
        std::uint32_t port;
        bool portBox;
        const char* note;
        const char* sentence;
        std::uint32_t coveredPort;                  // a listener on 127.0.0.1 of the same program
        const char* otherPath;                      // one the rule must leave to the Ask rule
        std::uint32_t otherPort;
    } cases[] = {
        {"0.0.0.0 port 0", "/usr/bin/curl", 0, false,
         "Address 0.0.0.0 and port 0 mean any to the firewall, so they cannot be remembered.",
         "Remember until reboot that the application curl may [not] create a listener on any address on any port.",
         8080, "/usr/bin/wget", 8080},
        {"0.0.0.0 port 8081", "/usr/bin/nc", 8081, true,
         "Address 0.0.0.0 means any address to the firewall, so it cannot be remembered.",
         "Remember until reboot that the application nc may [not] create a listener on any address on port 8081.",
         8081, "/usr/bin/nc", 8082},
    };
    auto listener = [](const char* path, const char* addr, std::uint32_t port) {
        return json{{"direction", "listen"}, {"local_addr", addr}, {"local_port", port}, {"path", path}};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = rules().size();
        mAgent->actionAlertRememberReboot(false);
        const std::uint32_t id = injectHeld(listener(c.path, "0.0.0.0", c.port));
        ASSERT_TRUE(shows("1 of 1"));
        EXPECT_FALSE(w->mAlertRememberAddrBtn->isEnabled());
        EXPECT_FALSE(w->mAlertRememberAddrBtn->isChecked());
        EXPECT_EQ(w->mAlertRememberPortBtn->isEnabled(), c.portBox);
        EXPECT_EQ(w->mAlertRememberPortBtn->isChecked(), c.portBox);
        EXPECT_TRUE(w->mAlertRememberNoteTxt->isVisible());
        EXPECT_EQ(w->mAlertRememberNoteTxt->text().toStdString(), c.note);
        EXPECT_EQ(w->mAlertRememberDescTxt->text().toStdString(), c.sentence);
        w->mAlertDenyBtn->click();
        EXPECT_EQ(awaitVerdict(id), "deny");
        ASSERT_TRUE(spin([&] { return rules().size() == before + 1; }));
        // The rule is as wide as the sentence said, and no wider.
        EXPECT_EQ(inject(listener(c.path, "127.0.0.1", c.coveredPort)).value("decision", ""), "deny");
        mAgent->actionAlertRememberOnce(false);
        const std::uint32_t asked = injectHeld(listener(c.otherPath, "127.0.0.1", c.otherPort));
        ASSERT_TRUE(shows("1 of 1"));
        w->mAlertAllowBtn->click();
        EXPECT_EQ(awaitVerdict(asked), "allow");
    }
}

TEST_F(AgentTest, AutoAnswerAfterTheTimeOut) {
    startPeer();
    makeAgent({{PrefKey::kAutoEnabled, true}, {PrefKey::kAutoAction, "Deny"}, {PrefKey::kAutoTimeout, 30}});
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    const std::size_t before = rules().size();
    mAgent->actionAlertRememberForever(false);

    const std::uint32_t id = injectHeld({{"remote_addr", "10.6.6.6"}, {"remote_port", 80}});
    ASSERT_TRUE(shows("1 of 1"));
    // The alert counts down to the automatic answer.
    EXPECT_EQ(autoAnswerText(), "Automatic answer (Deny) in 30 s");
    mClock.offset += 29;
    ASSERT_TRUE(spin([&] { return autoAnswerText() == "Automatic answer (Deny) in 1 s"; })) << autoAnswerText();
    EXPECT_EQ(verdict(id), "held");
    EXPECT_TRUE(mAgent->alertWindow()->isVisible());

    mClock.offset += 1;
    ASSERT_TRUE(spin([&] { return !mAgent->alertWindow()->isVisible(); }));
    EXPECT_EQ(awaitVerdict(id), "deny");
    // Remembering is off for automatic answers: once, and no rule.
    EXPECT_EQ(mAgent->rememberChoice().option, RememberChoice::Option::Once);
    EXPECT_EQ(rules().size(), before);

    // A time-out of 4 seconds or less never answers.
    mAgent->preferences().setValue(PrefKey::kAutoTimeout, 4);
    const std::uint32_t late = injectHeld({{"remote_addr", "10.6.6.7"}, {"remote_port", 80}});
    ASSERT_TRUE(shows("1 of 1"));
    mClock.offset += 1000;
    spin([] { return false; }, 50ms);
    EXPECT_EQ(verdict(late), "held");
    EXPECT_TRUE(mAgent->autoAnswerPending());
    EXPECT_EQ(autoAnswerText(), "");
    mAgent->alertWindow()->mAlertAllowBtn->click();
    EXPECT_EQ(awaitVerdict(late), "allow");
}

TEST_F(AgentTest, LateAutoAnswerNeverAnswersTheNextRequest) {
    startPeer();
    makeAgent({{PrefKey::kAutoEnabled, true},
               {PrefKey::kAutoAction, "Deny"},
               {PrefKey::kAutoTimeout, 30},
               {PrefKey::kAutoRememberEnabled, true}});
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    const std::size_t before = rules().size();

    const std::uint32_t first = injectHeld({{"remote_addr", "10.8.8.1"}, {"remote_port", 80}});
    const std::uint32_t second = injectHeld({{"remote_addr", "10.8.8.2"}, {"remote_port", 80}});
    ASSERT_TRUE(shows("1 of 2"));

    // The first times out; its hand-off waits in the main thread's queue...
    mClock.offset += 30;
    ASSERT_TRUE(tarvelle::test::eventually([&] { return !mAgent->autoAnswerPending(); }));
    // ...while the user answers it, which brings the second on screen.
    mAgent->alertWindow()->mAlertAllowBtn->click();
    EXPECT_EQ(countText(), "2 of 2");

    // The late hand-off finds another request shown and leaves it alone.
    spin([] { return false; }, 100ms);
    EXPECT_EQ(awaitVerdict(first), "allow");
    EXPECT_EQ(verdict(second), "held");
    EXPECT_TRUE(mAgent->alertWindow()->isVisible());
    EXPECT_EQ(countText(), "2 of 2");
    EXPECT_EQ(rules().size(), before);

    // Its own time-out answers it, remembered as the preferences say.
    mClock.offset += 30;
    EXPECT_EQ(awaitVerdict(second), "deny");
    ASSERT_TRUE(spin([&] { return rules().size() == before + 1; }));
    EXPECT_EQ(rules()[0]["action"], RuleAction::kDeny);
    EXPECT_EQ(rules()[0]["category"], RuleCategory::kMain);
}

// Whatever ends a held connection without the agent's answer takes it off
// the queue: the alert moves on or closes, and no late answer is sent.
TEST_F(AgentTest, RequestsThePeerNoLongerHoldsLeaveTheAlert) {
    enum class Ends { TimeOut, PeerRestarts, HangUp };
    struct Case {
        const char* what;
        Ends ends;
    } cases[] = {
        {"the peer's time-out", Ends::TimeOut},
        {"the peer restarts", Ends::PeerRestarts},
        {"another application hangs up", Ends::HangUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        mPriv.reset();
        mPeer.reset();
        SetUp();
        // Long enough for the second request to be shown alone between the two time-outs.
        startPeer({"--verdict-timeout-ms", c.ends == Ends::TimeOut ? "2000" : "60000"});
        makeAgent({{PrefKey::kAutoEnabled, true}, {PrefKey::kAutoAction, "Deny"}, {PrefKey::kAutoTimeout, 30}});
        ASSERT_NO_FATAL_FAILURE(startAgent());
        ASSERT_NO_FATAL_FAILURE(insertAskRule());
        AlertWindow* w = mAgent->alertWindow();
        const std::uint32_t first = injectHeld({{"remote_addr", "10.9.9.9"}, {"remote_port", 80}});
        ASSERT_TRUE(shows("1 of 1"));
        if (c.ends == Ends::TimeOut) std::this_thread::sleep_for(1000ms);
        const std::uint32_t second = injectHeld({{"remote_addr", "10.9.9.8"}, {"remote_port", 80}});
        ASSERT_TRUE(shows("1 of 2"));

        switch (c.ends) {
            case Ends::TimeOut:
                EXPECT_EQ(awaitVerdict(first), "deny");
                EXPECT_EQ(how(first), "timeout");
                // The next request moves up, with its own countdown.
                ASSERT_TRUE(spin([&] { return countText() == "1 of 1" && w->isVisible(); })) << countText();
                EXPECT_EQ(w->mAlertAddressTxt->text(), "10.9.9.8");
                EXPECT_EQ(autoAnswerText(), "Automatic answer (Deny) in 30 s");
                EXPECT_EQ(awaitVerdict(second), "deny");
                EXPECT_EQ(how(second), "timeout");
                break;
            case Ends::PeerRestarts:
                mPeer->restart();
                break;
            case Ends::HangUp:
                ASSERT_TRUE(TarvelleSyst::systHangup(nullptr, {}, nullptr, mAdmin.get()));
                // Decided without the agent: nobody else to ask, nothing below the Ask rule.
                EXPECT_EQ(awaitVerdict(first), "allow");
                EXPECT_EQ(how(first), "no agent");
                break;
        }
        ASSERT_TRUE(spin([&] { return !w->isVisible(); }));
        EXPECT_EQ(mAgent->queuedCount(), 0u);
        EXPECT_EQ(mAgent->authTransTot(), 0);
        EXPECT_FALSE(mAgent->autoAnswerPending());
        EXPECT_FALSE(mAgent->statusMenu()->findChild<QAction*>("mStatusShowAlertItem")->isEnabled());
        // Neither the automatic answer's time nor a click answers what is gone.
        mClock.offset += 100;
        mAgent->actionAlertAllow();
        spin([] { return false; }, 100ms);
        EXPECT_FALSE(lateVerdictSent()) << mPeer->log();
    }
}

// The agent answers first with the default preferences (only the automatic
// answer switched on) and the peer's default time-out. Both run kScale times
// faster than real time: the agent's clock and the peer's time-out.
TEST_F(AgentTest, AutoAnswerWithTheDefaultsComesBeforeThePeersTimeOut) {
    constexpr int kScale = 20;
    const auto peerTimeout = kpeer::PeerSettings{}.verdictTimeout / kScale;
    startPeer({"--verdict-timeout-ms", std::to_string(peerTimeout.count())});
    mClock.speed = kScale;
    makeAgent({{PrefKey::kAutoEnabled, true}});
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    const std::uint32_t id = injectHeld({{"remote_addr", "10.7.7.7"}, {"remote_port", 80}});
    ASSERT_TRUE(shows("1 of 1"));
    EXPECT_EQ(awaitVerdict(id), "allow");
    EXPECT_EQ(how(id), "handler");
}

// Return answers Allow; an owner without a real name reads "name (uid)".
TEST_F(AgentTest, ReturnAllowsAndTheOwnerReadsCleanly) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    AccountMap users{{"1001", AccountEntry{"bob", "", 1001}}};
    auto syst = std::make_shared<TarvelleSyst>();
    ASSERT_TRUE(syst->setUserList(&users));
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(Act1::kSystem);
    m->setAct2(Act2::kSelect);
    m->setAct3(Act3::kSuccess);
    mAgent->systSelectUserListCallback(std::make_shared<SystTrans>(m, syst), nullptr);

    const std::uint32_t id = injectHeld({{"remote_addr", "10.1.1.1"}, {"remote_port", 80}, {"uid", 1001}});
    ASSERT_TRUE(shows("1 of 1"));
    AlertWindow* w = mAgent->alertWindow();
    EXPECT_EQ(w->mAlertOwnerTxt->text(), "bob (1001)");
    // Wherever the focus is, short of a button the user pressed Space on.
    w->mAlertRememberOnceBtn->setFocus();
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : w;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    EXPECT_EQ(awaitVerdict(id), "allow");
}

TEST_F(AgentTest, HostNameOfALocalListenerIsLookedUp) {
    startPeer();
    makeAgent({{PrefKey::kReverseDns, true}});
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    const std::uint32_t id = injectHeld({{"direction", "listen"}, {"local_addr", "127.0.0.1"}, {"local_port", 0}});
    ASSERT_TRUE(shows("1 of 1"));
    AlertWindow* w = mAgent->alertWindow();
    // The lookup thread attaches the name; the shown request takes it.
    ASSERT_TRUE(spin([&] { return w->mAlertHostTxt->text() != "<Performing Lookup>"; }));
    EXPECT_EQ(w->mAlertHostTxt->text(), "localhost");
    EXPECT_EQ(w->mAlertMessageTxt->text(), "The application curl is attempting to create a TCP listener on 127.0.0.1:0");
    w->mAlertDenyBtn->click();
    EXPECT_EQ(awaitVerdict(id), "deny");
}

// Starting the agent a second time before any request brings up the
// preferences, never an empty alert that would hide the next request.
TEST_F(AgentTest, SecondStartShowsThePreferencesUntilARequestWaits) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    AlertWindow* w = mAgent->alertWindow();
    mAgent->showRequested();
    EXPECT_TRUE(mAgent->prefWindow()->isVisible());
    mAgent->actionShowAlertWin();
    EXPECT_FALSE(w->isVisible());

    const std::uint32_t id = injectHeld({{"remote_addr", "10.0.0.1"}, {"remote_port", 80}});
    ASSERT_TRUE(shows("1 of 1"));
    w->hide();
    mAgent->showRequested();
    EXPECT_TRUE(w->isVisible());
    w->mAlertDenyBtn->click();
    EXPECT_EQ(awaitVerdict(id), "deny");
}

// The remember controls, without a kernel connection.
TEST_F(AgentTest, RememberOptionsAndCheckboxes) {
    makeAgent();
    AlertWindow* w = mAgent->alertWindow();
    using O = RememberChoice::Option;
    mAgent->actionAlertRememberOnce(false);
    EXPECT_FALSE(w->mAlertRememberApplBtn->isEnabled());

    // Until quit from once: address and port on, the application fixed on.
    mAgent->actionAlertRememberQuit(false);
    EXPECT_TRUE(w->mAlertRememberQuitBtn->isChecked());
    EXPECT_FALSE(w->mAlertRememberApplBtn->isEnabled());
    EXPECT_TRUE(w->mAlertRememberApplBtn->isChecked());
    EXPECT_TRUE(w->mAlertRememberAddrBtn->isEnabled());
    RememberChoice c = mAgent->rememberChoice();
    EXPECT_EQ(c.option, O::Quit);
    EXPECT_TRUE(c.appl && c.addr && c.port);

    // Forever keeps the parts and frees the application box.
    w->mAlertRememberForeverBtn->click();
    EXPECT_EQ(mAgent->rememberChoice().option, O::Forever);
    EXPECT_TRUE(w->mAlertRememberApplBtn->isEnabled());

    // Turning off the last box falls back to once with every box off and disabled.
    w->mAlertRememberApplBtn->click();
    w->mAlertRememberAddrBtn->click();
    EXPECT_EQ(mAgent->rememberChoice().option, O::Forever);
    w->mAlertRememberPortBtn->click();
    c = mAgent->rememberChoice();
    EXPECT_EQ(c.option, O::Once);
    EXPECT_FALSE(c.appl || c.addr || c.port);
    EXPECT_TRUE(w->mAlertRememberOnceBtn->isChecked());
    for (QCheckBox* b : {w->mAlertRememberApplBtn, w->mAlertRememberAddrBtn, w->mAlertRememberPortBtn}) {
        EXPECT_FALSE(b->isChecked());
        EXPECT_FALSE(b->isEnabled());
    }

    // Until reboot from once turns all three on again.
    mAgent->actionAlertRememberReboot(false);
    c = mAgent->rememberChoice();
    EXPECT_EQ(c.option, O::Reboot);
    EXPECT_TRUE(c.appl && c.addr && c.port);

    // The details fold out below the message and back.
    w->show();
    const int folded = w->height();
    mAgent->actionAlertDetails();
    EXPECT_TRUE(w->mAlertDetailsBox->isVisible());
    EXPECT_GT(w->height(), folded);
    mAgent->actionAlertDetails();
    EXPECT_FALSE(w->mAlertDetailsBox->isVisible());
    EXPECT_FALSE(w->mAlertDescBox->isVisible());
    w->hide();
}

TEST_F(AgentTest, UserListRepliesAreStoredOrReported) {
    makeAgent();
    auto reply = [](std::uint32_t act3, std::shared_ptr<TarvelleSyst> body = nullptr) -> TransRef {
        auto m = std::make_shared<TarvelleMesg>();
        m->setAct1(Act1::kSystem);
        m->setAct2(Act2::kSelect);
        m->setAct3(act3);
        return std::make_shared<SystTrans>(m, std::move(body));
    };
    // No list on the other side: an empty one, and no alert.
    mAgent->systSelectUserListCallback(reply(Act3::kNoList), nullptr);
    ASSERT_TRUE(mAgent->localUsers());
    EXPECT_TRUE(mAgent->localUsers()->empty());
    EXPECT_TRUE(mAlerts->all().empty());

    AccountMap users{{"1000", AccountEntry{"ada", "Ada Lovelace", 1000}}};
    auto syst = std::make_shared<TarvelleSyst>();
    ASSERT_TRUE(syst->setUserList(&users));
    mAgent->systSelectUserListCallback(reply(Act3::kSuccess, syst), nullptr);
    ASSERT_TRUE(mAgent->localUsers());
    EXPECT_EQ(mAgent->localUsers()->at("1000").name, "ada");

    mAgent->systSelectGroupListCallback(reply(Act3::kListFailed), nullptr);
    EXPECT_EQ(mAlerts->all(), std::vector<std::string>{
                                  "Failed to get group list. | The kernel reported an error, act1=0x00000040, "
                                  "act2=0x00000008, act3=0x00020000, func=MenubarController::systSelectGroupListCallback"});
    EXPECT_FALSE(mAgent->userGroupLists().localGroups());
}

// The connection-information rule: its id from the insert reply, "Tink" on its events.
TEST_F(AgentTest, ConnectionEventsPlayTinkOnce) {
    startPeer();
    makeAgent({{PrefKey::kConnSound, true}});
    auto sounds = std::make_shared<FakeSoundPlayer>();
    mAgent->setSounds(sounds);
    ASSERT_NO_FATAL_FAILURE(startAgent());
    // The insert reply gives the rule its id and plays once.
    ASSERT_TRUE(spin([&] { return mAgent->ruleBeeps()->ruleId().value_or(0) != 0; }));
    ASSERT_TRUE(spin([&] { return sounds->played().size() == 1; }));
    bool listed = false;
    for (const json& r : rules()) listed |= r.value("ruleid", 0u) == *mAgent->ruleBeeps()->ruleId();
    EXPECT_TRUE(listed) << rules().dump();
    sounds->clear();

    EXPECT_TRUE(inject({{"remote_addr", "10.0.0.1"}, {"remote_port", 80}}).value("ok", false));
    ASSERT_TRUE(spin([&] { return sounds->played().size() == 1; }));
    EXPECT_EQ(sounds->played(), QStringList{"Tink"});
    // While it still plays, the next event stays silent.
    sounds->setPlaying("Tink", true);
    EXPECT_TRUE(inject({{"remote_addr", "10.0.0.1"}, {"remote_port", 80}}).value("ok", false));
    spin([] { return false; }, 300ms);
    EXPECT_EQ(sounds->played().size(), 1);
}

TEST_F(AgentTest, RuleActionReachesTheNotificationServiceEscaped) {
    FakeNotifications service({"body", "body-markup"}, "fake-agent-notifications");
    ASSERT_TRUE(service.registered());
    startPeer();
    makeAgent();
    auto notifier = std::make_shared<DesktopNotifier>();
    ASSERT_TRUE(spin([&] { return notifier->bodyMarkup().has_value(); }));
    mAgent->setNotifier(notifier);
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertNotifyingRule("<b>%Direction%</b> to %remote_addr%:%remote_port% (%action%) 5% off"));
    EXPECT_EQ(inject({{"remote_addr", "10.0.0.1"}, {"remote_port", 80}}).value("decision", ""), "allow");
    ASSERT_TRUE(spin([&] { return service.calls.size() == 1; }));
    EXPECT_EQ(service.calls[0].summary, "Rule action notification");
    EXPECT_EQ(service.calls[0].body, "&lt;b&gt;Outgoing&lt;/b&gt; to 10.0.0.1:80 (connect) 5% off");
    EXPECT_EQ(mAgent->ruleActionWindow(), nullptr);
}

TEST_F(AgentTest, WithoutANotificationServiceOneWindowListsRuleActions) {
    startPeer();
    makeAgent();
    mAgent->setNotifier(std::make_shared<DesktopNotifier>());
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertNotifyingRule("<b>%action%</b> %remote_addr%"));
    inject({{"remote_addr", "10.0.0.1"}, {"remote_port", 80}});
    inject({{"remote_addr", "10.0.0.2"}, {"remote_port", 80}});
    ASSERT_TRUE(spin([&] {
        auto* w = mAgent->ruleActionWindow();
        return w && w->findChild<QListWidget*>("mRuleActionLst")->count() == 2;
    }));
    QWidget* w = mAgent->ruleActionWindow();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isModal());
    auto* list = w->findChild<QListWidget*>("mRuleActionLst");
    // The rule's text is shown as it stands, markup and all.
    EXPECT_EQ(list->item(0)->text(), "<b>connect</b> 10.0.0.1");
    EXPECT_EQ(list->item(1)->text(), "<b>connect</b> 10.0.0.2");
    EXPECT_TRUE(mAlerts->all().empty());
    w->findChild<QPushButton*>("mRuleActionOkBtn")->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(list->count(), 0);
}

// The daemon's word that the rules could not be saved reaches the user through
// the peer as a rule-action notice, shown as its text.
TEST_F(AgentTest, ANoticeOfTheDaemonIsShownAsItsText) {
    startPeer();
    makeAgent();
    mAgent->setNotifier(std::make_shared<DesktopNotifier>());
    ASSERT_NO_FATAL_FAILURE(startAgent());
    mAdmin = std::make_unique<Tarvelle>(fastSettings());
    ASSERT_TRUE(mAdmin->start());
    const std::string text = "The firewall rules could not be saved (no space left on device).";
    ASSERT_TRUE(TarvelleSyst::systNotice(text, nullptr, {}, mAdmin.get()));
    ASSERT_TRUE(spin([&] {
        auto* w = mAgent->ruleActionWindow();
        return w && w->findChild<QListWidget*>("mRuleActionLst")->count() == 1;
    }));
    EXPECT_EQ(mAgent->ruleActionWindow()->findChild<QListWidget*>("mRuleActionLst")->item(0)->text(),
              QString::fromStdString(text));
}

namespace {
// The verbs as the fake helper logs them; the paths follow the peer's root.
std::string stopDaemon() { return "launchctl unload " + Paths::daemonPlist(); }
std::string stopPid2Path() { return "launchctl unload " + Paths::whichprocdPlist(); }
std::string startDaemon() { return "launchctl load " + Paths::daemonPlist(); }
std::string startPid2Path() { return "launchctl load " + Paths::whichprocdPlist(); }
std::string unloadPeer() { return "kpeer unload"; }
std::string loadPeer() { return "kpeer load"; }
using Verb = std::string (*)();
std::vector<std::string> texts(const std::vector<Verb>& verbs) {
    std::vector<std::string> out;
    for (Verb v : verbs) out.push_back(v());
    return out;
}

QAction* switchItem(MenubarController& agent) {
    return agent.statusMenu()->findChild<QAction*>(QStringLiteral("mStatusDisableItem"));
}
}  // namespace

// Serves the main thread until the switch's steps are over (the item is live again).
bool settled(QAction* item) { return spin([&] { return item->isEnabled(); }); }

TEST_F(AgentTest, DisableAndEnableFromTheStatusMenu) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const std::size_t registered = rules().size();
    QAction* item = switchItem(*mAgent);
    ASSERT_EQ(item->text(), "Disable Tarvelle FW");
    ASSERT_TRUE(item->isEnabled());
    std::size_t mark = mPriv->verbs().size();
    item->trigger();
    ASSERT_TRUE(settled(item));
    EXPECT_EQ(item->text(), "Enable Tarvelle FW");
    EXPECT_EQ(mPriv->verbsSince(mark), texts({stopDaemon, stopPid2Path, unloadPeer}));
    EXPECT_FALSE(mAgent->isStarted());
    // The agent's connection is gone, and with it its rules.
    ASSERT_TRUE(spin([&] { return rules().size() < registered; })) << rules().dump();

    QStringList posted;
    AppBus::instance().observe(QStringLiteral("actionEnableVtfw"), {}, mAgent.get(),
                               [&](const QString& object) { posted << object; });
    mark = mPriv->verbs().size();
    item->trigger();
    ASSERT_TRUE(settled(item));
    EXPECT_EQ(item->text(), "Disable Tarvelle FW");
    const auto enabled = mPriv->verbsSince(mark);
    ASSERT_GE(enabled.size(), 3u);
    EXPECT_EQ(enabled[0], startPid2Path());
    EXPECT_EQ(enabled[1], startDaemon());
    EXPECT_EQ(enabled[2].rfind("authorize ", 0), 0u) << enabled[2];
    EXPECT_TRUE(mAgent->isStarted());
    ASSERT_TRUE(spin([&] { return rules().size() == registered; })) << rules().dump();
    ASSERT_TRUE(spin([&] { return !posted.isEmpty(); }));
    EXPECT_EQ(posted, QStringList{"TarvelleMB"});
    EXPECT_TRUE(mAlerts->all().empty());
}

// A failed step is reported, and the item then tells the firewall's state: off
// when the peer was stopped; on when it still runs, with the agent serving it
// again (what the disable stopped started anew, the main application told).
// After a refused password nothing more is asked.
TEST_F(AgentTest, FailedDisableStepsLeaveTheTrueState) {
    struct Case {
        const char* what;
        std::vector<Verb> failing;
        std::vector<Verb> refused;
        std::string alert;
        std::vector<Verb> tried;
        bool on;
    };
    const std::vector<Case> cases = {
        {"daemon", {stopDaemon}, {}, "System Shutdown Error | Failed to stop tarvelled.",
         {stopDaemon, stopPid2Path, unloadPeer}, false},
        {"whichprocd", {stopPid2Path}, {}, "System Shutdown Error | Failed to stop whichprocd.",
         {stopDaemon, stopPid2Path, unloadPeer}, false},
        {"peer", {unloadPeer}, {}, "System Shutdown Error | Failed to stop Tarvelle.framework.",
         {stopDaemon, stopPid2Path, unloadPeer, startPid2Path, startDaemon}, true},
        {"password refused", {}, {stopDaemon},
         "System Shutdown Error | Failed to stop tarvelled.\nFailed to stop whichprocd.\nFailed to stop "
         "Tarvelle.framework.",
         {stopDaemon}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh peer and helper for each case; the old ones go first, so
        // the settings and environment they saved come back before.
        TearDown();
        mPriv.reset();
        mPeer.reset();
        SetUp();
        startPeer();
        makeAgent();
        ASSERT_NO_FATAL_FAILURE(startAgent());
        const std::size_t registered = rules().size();
        QStringList posted;
        AppBus::instance().observe(QStringLiteral("actionEnableVtfw"), {}, mAgent.get(),
                                   [&](const QString& object) { posted << object; });
        QAction* item = switchItem(*mAgent);
        mPriv->failOn(texts(c.failing));
        mPriv->refuseOn(texts(c.refused));
        const std::size_t mark = mPriv->verbs().size();
        item->trigger();
        ASSERT_TRUE(settled(item));
        EXPECT_EQ(mAlerts->all(), std::vector<std::string>{c.alert});
        EXPECT_EQ(mPriv->verbsSince(mark), texts(c.tried));
        EXPECT_EQ(item->text(), c.on ? "Disable Tarvelle FW" : "Enable Tarvelle FW");
        EXPECT_EQ(mAgent->isStarted(), c.on);
        if (!c.on) continue;
        // Asking the user again about held connections: its rules are back.
        EXPECT_TRUE(spin([&] { return rules().size() == registered; })) << rules().dump();
        EXPECT_TRUE(spin([&] { return posted == QStringList{"TarvelleMB"}; }));
    }
}

TEST_F(AgentTest, FailedEnableStepsEndTheSequence) {
    struct Case {
        Verb failing;
        std::string alert;
        std::vector<Verb> tried;
    };
    const std::vector<Case> cases = {
        {startPid2Path, "Startup Error | Failed to start whichprocd.", {startPid2Path}},
        {loadPeer, "Startup Error | Failed to start Tarvelle.framework.", {startPid2Path, loadPeer}},
        {startDaemon, "Startup Error | Failed to start tarvelled.", {startPid2Path, startDaemon}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alert);
        // A fresh peer and helper for each case; the old ones go first, so
        // the settings and environment they saved come back before.
        TearDown();
        mPriv.reset();
        mPeer.reset();
        SetUp();
        startPeer();
        makeAgent();
        ASSERT_NO_FATAL_FAILURE(startAgent());
        // The client loads a missing peer through the helper.
        mClient->setKernelLoader(KernelLoader::production());
        QAction* item = switchItem(*mAgent);
        item->trigger();
        ASSERT_TRUE(settled(item));
        ASSERT_EQ(item->text(), "Enable Tarvelle FW");
        // The fake helper stops nothing: the peer goes by hand, so the
        // client's start has to load it.
        if (c.failing == loadPeer) mPeer->stop();
        mPriv->failOn({c.failing()});
        const std::size_t mark = mPriv->verbs().size();
        item->trigger();
        ASSERT_TRUE(settled(item));
        EXPECT_EQ(item->text(), "Enable Tarvelle FW");
        EXPECT_EQ(mPriv->verbsSince(mark), texts(c.tried));
        EXPECT_EQ(mAlerts->all(), std::vector<std::string>{c.alert});
    }
}

// The steps run on the switch's worker: the main thread goes on serving events
// while a slow step (a password prompt, the waits) runs, the item says so and
// cannot be used, and the outcome comes back to the main thread.
TEST_F(AgentTest, SwitchRunsOffTheMainThread) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    QAction* item = switchItem(*mAgent);
    MainThreadTicks ticks;
    const struct {
        Verb slow;
        const char* busy;
        const char* after;
    } cases[] = {
        {stopDaemon, "Disabling Tarvelle FW...", "Enable Tarvelle FW"},
        {startPid2Path, "Enabling Tarvelle FW...", "Disable Tarvelle FW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busy);
        mPriv->slowOn({c.slow()}, 1500ms);
        ticks.take();
        item->trigger();
        EXPECT_FALSE(item->isEnabled());
        EXPECT_EQ(item->text(), c.busy);
        item->trigger();  // a second click meanwhile does nothing
        ASSERT_TRUE(settled(item));
        EXPECT_GT(ticks.take(), 10);
        EXPECT_EQ(item->text(), c.after);
    }
    const auto verbs = mPriv->verbs();
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), stopDaemon()), 1);
    EXPECT_TRUE(mAlerts->all().empty());
}

// Jobs that run already are not loaded again, so a start-up or an Enable asks
// only for the installation check, and a Disable only for its three stops
// (actions the policy keeps, each granting the others: one password).
TEST_F(AgentTest, RunningJobsAreNotLoadedAgain) {
    startPeer();
    ASSERT_TRUE(recordDaemonsRunning());
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const std::string authorize = "authorize " + std::to_string(::getpid()) + " auth";
    EXPECT_TRUE(spin([&] { return mPriv->verbs().size() == 1; }));
    EXPECT_EQ(mPriv->verbs(), std::vector<std::string>{authorize});

    QAction* item = switchItem(*mAgent);
    std::size_t mark = mPriv->verbs().size();
    item->trigger();
    ASSERT_TRUE(settled(item));
    EXPECT_EQ(mPriv->verbsSince(mark), texts({stopDaemon, stopPid2Path, unloadPeer}));
    // The fake helper stopped nothing: the jobs and the peer still run.
    mark = mPriv->verbs().size();
    item->trigger();
    ASSERT_TRUE(settled(item));
    EXPECT_EQ(item->text(), "Disable Tarvelle FW");
    EXPECT_EQ(mPriv->verbsSince(mark), std::vector<std::string>{authorize});
    EXPECT_TRUE(mAlerts->all().empty());
}

// Another client switches the firewall off: the title follows, and the
// questions of the closed connection leave the alert (the peer decides them).
TEST_F(AgentTest, HangUpFromAnotherClientEmptiesTheQueue) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    injectHeld({});
    ASSERT_TRUE(shows("1 of 1"));
    TarvelleSyst::systHangup(nullptr, {}, nullptr, mAdmin.get());
    QAction* item = switchItem(*mAgent);
    ASSERT_TRUE(spin([&] { return item->text() == "Enable Tarvelle FW"; }));
    EXPECT_FALSE(mAgent->isStarted());
    ASSERT_TRUE(spin([&] { return !mAgent->alertWindow()->isVisible(); }));
    EXPECT_EQ(mAgent->queuedCount(), 0u);
    EXPECT_FALSE(mAgent->statusMenu()->findChild<QAction*>("mStatusShowAlertItem")->isEnabled());
    EXPECT_TRUE(mAlerts->all().empty());
}

// The switch and start-up posts count only from the applications' bus names:
// another process on the bus that posts them in the main application's name
// is dropped.
TEST_F(AgentTest, SwitchPostsAreTakenOnlyFromTheApplications) {
    startPeer();
    makeAgent();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    mAdmin = std::make_unique<Tarvelle>(fastSettings());
    ASSERT_TRUE(mAdmin->start());
    TarvelleSyst::systHangup(nullptr, {}, nullptr, mAdmin.get());
    ASSERT_TRUE(spin([&] { return !mAgent->isStarted(); }));
    auto* activate = mAgent->prefWindow()->findChild<QCheckBox*>(QStringLiteral("mPrefActivateBtn"));
    ASSERT_NE(activate, nullptr);
    activate->setCheckState(Qt::Unchecked);

    // Every post reaches this process; the agent's observers run before this one.
    std::map<QString, int> heard;
    for (const char* name : {"actionEnableVtfw", "actionDoAutoActivateAtStartup", "actionNoAutoActivateAtStartup"})
        AppBus::instance().observe(QString::fromLatin1(name), {}, mAgent.get(),
                                   [&heard, name](const QString&) { ++heard[QString::fromLatin1(name)]; });
    auto post = [&](const char* name, bool asShell) {
        const int before = heard[QString::fromLatin1(name)];
        std::vector<std::string> args{"post", name, "TarvelleShell"};
        if (asShell) args.push_back("TarvelleShell");
        BusPeer poster(args);
        ASSERT_TRUE(spin([&] { return heard[QString::fromLatin1(name)] > before; })) << name;
        serveFor(200ms);  // anything the agent started on it has run
        ::kill(poster.pid(), SIGTERM);
    };
    const struct {
        const char* name;
        std::function<bool()> took;
    } cases[] = {
        {"actionDoAutoActivateAtStartup", [&] { return activate->checkState() == Qt::Checked; }},
        {"actionNoAutoActivateAtStartup", [&] { return activate->checkState() == Qt::Unchecked; }},
        {"actionEnableVtfw", [&] { return mAgent->isStarted(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(post(c.name, false));
        EXPECT_FALSE(c.took());
        ASSERT_NO_FATAL_FAILURE(post(c.name, true));
        EXPECT_TRUE(spin([&] { return c.took(); }));
    }
}

// The resolver sees neither a request whose record names its host nor
// requests answered while it was busy; a queue emptied meanwhile ends the pass.
TEST_F(AgentTest, LookupPassSkipsNamedAndAnsweredRequests) {
    std::mutex lock;
    std::condition_variable wake;
    bool release = false;
    std::vector<std::uint32_t> asked;
    mTune = [&](MenubarSettings& s) {
        s.resolve = [&](std::uint32_t address) -> std::optional<std::string> {
            std::unique_lock guard(lock);
            asked.push_back(ntohl(address));
            wake.wait(guard, [&] { return release; });
            return "resolved.example";
        };
    };
    struct Release {
        std::function<void()> f;
        ~Release() { f(); }
    } releaseAtEnd{[&] {
        std::lock_guard guard(lock);
        release = true;
        wake.notify_all();
    }};
    auto askedCount = [&] {
        std::lock_guard guard(lock);
        return asked.size();
    };
    startPeer();
    makeAgent({{PrefKey::kReverseDns, true}});
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    AlertWindow* w = mAgent->alertWindow();

    const std::uint32_t named =
        injectHeld({{"remote_addr", "10.0.0.1"}, {"remote_port", 80}, {"remote_name", "named.example"}});
    ASSERT_TRUE(shows("1 of 1"));
    EXPECT_EQ(w->mAlertHostTxt->text(), "named.example");
    w->mAlertDenyBtn->click();
    EXPECT_EQ(awaitVerdict(named), "deny");
    spin([] { return false; }, 200ms);
    EXPECT_EQ(askedCount(), 0u);

    std::vector<std::uint32_t> ids;
    for (const char* addr : {"10.0.0.2", "10.0.0.3", "10.0.0.4"})
        ids.push_back(injectHeld({{"remote_addr", addr}, {"remote_port", 80}}));
    // The first lookup holds the pass while every request is answered.
    ASSERT_TRUE(spin([&] { return askedCount() == 1; }));
    for (std::uint32_t id : ids) {
        ASSERT_TRUE(spin([&] { return w->isVisible() && w->mAlertDenyBtn->isEnabled(); }));
        w->mAlertDenyBtn->click();
        EXPECT_EQ(awaitVerdict(id), "deny");
    }
    ASSERT_TRUE(spin([&] { return !w->isVisible(); }));
    releaseAtEnd.f();
    spin([] { return false; }, 300ms);
    EXPECT_EQ(askedCount(), 1u);
    EXPECT_EQ(asked.front(), 0x0A000002u);
    EXPECT_FALSE(w->isVisible());
}

// The shown request's location field takes the looked-up place after the
// settled delay, a waiting request shows its own when its turn comes; a state
// gives the three-part text, none the two-part one.
TEST_F(AgentTest, LocationsReachTheAlertField) {
    mTune = [](MenubarSettings& s) {
        s.geocode = [](const std::string& address) {
            auto entry = std::make_shared<GeocodeEntry>(address);
            entry->setCountry(address == "10.0.0.1" ? "US" : "FR");
            entry->setCity(address == "10.0.0.1" ? "Springfield" : "Lyon");
            if (address == "10.0.0.1") entry->setState("IL");
            return std::shared_ptr<const GeocodeEntry>(entry);
        };
    };
    startPeer();
    makeAgent({{PrefKey::kGeocode, true}});
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(insertAskRule());
    AlertWindow* w = mAgent->alertWindow();
    const std::uint32_t first = injectHeld({{"remote_addr", "10.0.0.1"}, {"remote_port", 80}});
    const std::uint32_t second = injectHeld({{"remote_addr", "10.0.0.2"}, {"remote_port", 443}});
    ASSERT_TRUE(shows("1 of 2"));
    ASSERT_TRUE(spin([&] { return w->mAlertLocationTxt->text() == "Springfield, IL, US"; }))
        << w->mAlertLocationTxt->text().toStdString();
    w->mAlertDenyBtn->click();
    EXPECT_EQ(awaitVerdict(first), "deny");
    ASSERT_TRUE(shows("2 of 2"));
    ASSERT_TRUE(spin([&] { return w->mAlertLocationTxt->text() == "Lyon, FR"; }))
        << w->mAlertLocationTxt->text().toStdString();
    w->mAlertDenyBtn->click();
    EXPECT_EQ(awaitVerdict(second), "deny");
}

namespace {

// The three jobs as the launchd stand-in records them.
class StandInJobs {
public:
    StandInJobs() {
        // Detached jobs become ours when their starter ends, so they can be reaped.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        tarvelle::test::installTool(TARVELLE_LAUNCHCTL_BIN, Paths::launchctlProgram());
        for (const std::string& dir : {Paths::runDir(), Paths::rulesDir(), Paths::logsDir()})
            std::filesystem::create_directories(dir);
        add(Paths::kpeerPlist(), "kpeer", {KPEER_PATH});
        add(Paths::whichprocdPlist(), "whichprocd", {WHICHPROCD_BIN, "--socket", Paths::processPathSocket()});
        add(Paths::daemonPlist(), "daemon", {TARVELLED_BIN});
    }
    ~StandInJobs() {
        for (const std::string& plist : {Paths::daemonPlist(), Paths::whichprocdPlist(), Paths::kpeerPlist()})
            tarvelle::test::run({TARVELLE_LAUNCHCTL_BIN, "unload", plist});
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // The names of the jobs that run now.
    std::vector<std::string> runningJobs() {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<std::string> out;
        for (const char* name : {"kpeer", "whichprocd", "daemon"}) {
            std::ifstream in(Paths::pidFile(std::string("vantorial.tarvelle.") + name));
            pid_t pid = 0;
            if (in >> pid && running(pid)) out.emplace_back(name);
        }
        return out;
    }

private:
    static void add(const std::string& plist, const std::string& name, const std::vector<std::string>& args) {
        tarvelle::test::writeFile(plist, tarvelle::test::launchPlist("vantorial.tarvelle." + name, args, false));
    }
    tarvelle::test::TempRoot mRoot;
    EnvOverride mGrace{"TARVELLE_LAUNCHCTL_GRACE_MS", "3000"};
};

}  // namespace

// The switch with real jobs: an agent on a client of its own that waits for a
// peer being started. All jobs run once it has started; Disable stops them,
// Enable starts them again. running() lists those that run.
void switchStopsAndStartsTheJobs(const std::function<std::vector<std::string>()>& running,
                                 const std::vector<std::string>& all) {
    auto alerts = std::make_shared<RecordingAlerts>();
    Utilities::setAlerts(alerts);
    {
        Preferences prefs(QStringLiteral("TarvelleMB"));
        prefs.setValue(PrefKey::kReverseDns, false);
        prefs.sync();
        ClientSettings fast = fastSettings();
        // The peer needs a moment after its start command.
        fast.connectRetries = 500;
        fast.connectRetryGap = 10ms;
        Tarvelle client(fast);
        client.setKernelLoader(KernelLoader::production());
        MenubarSettings s;
        s.hangupWait = 20ms;
        s.handOffPoll = 5ms;
        auto agent = std::make_unique<MenubarController>(client, s);
        agent->awakeFromNib();
        QAction* item = switchItem(*agent);
        ASSERT_TRUE(spin([&] { return item->isEnabled() && agent->isStarted(); }));
        ASSERT_TRUE(spin([&] { return running() == all; })) << ::testing::PrintToString(running());

        item->trigger();
        ASSERT_TRUE(settled(item));
        EXPECT_EQ(item->text(), "Enable Tarvelle FW");
        EXPECT_EQ(running(), std::vector<std::string>{});
        EXPECT_EQ(alerts->all(), std::vector<std::string>{});

        item->trigger();
        ASSERT_TRUE(settled(item));
        EXPECT_EQ(item->text(), "Disable Tarvelle FW");
        EXPECT_EQ(running(), all);
        EXPECT_TRUE(agent->isStarted());
        EXPECT_EQ(alerts->all(), std::vector<std::string>{});
        agent.reset();
        client.stop();
    }
    Utilities::setAlerts(nullptr);
}

// With the launchd stand-in, as installed: the agent's start-up brings the
// kernel peer, whichprocd and tarvelled up.
TEST(AgentStandInsTest, DisableStopsAndEnableStartsTheThreeJobs) {
    if (::geteuid() != 0) GTEST_SKIP() << "the jobs' lists and programs must be root's to be loaded";
    const PrivilegedSettings saved = PrivilegedExec::settings();
    PrivilegedSettings direct;
    direct.mode = PrivilegedSettings::Mode::Direct;
    PrivilegedExec::setSettings(direct);
    {
        StandInJobs jobs;
        switchStopsAndStartsTheJobs([&] { return jobs.runningJobs(); }, {"kpeer", "whichprocd", "daemon"});
    }
    PrivilegedExec::setSettings(saved);
}

// Under ./scripts/run the switch stops and starts the run's own jobs, as it
// does installed ones, and the run goes on meanwhile.
TEST(AgentUnderRunScriptTest, SwitchStopsAndStartsTheRunsJobs) {
    tarvelle::test::TempRoot root("tarvelle-run");
    EnvOverride display("DISPLAY", "");
    // Privileged steps as the run's desktop programs take them: no pkexec.
    EnvOverride runner("TARVELLE_PRIV_RUNNER", "");
    EnvOverride grace("TARVELLE_LAUNCHCTL_GRACE_MS", "3000");
    RunScript script(RUN_SCRIPT, BUILD_DIR, root.dir() + "/run.out");
    ASSERT_TRUE(script.ready()) << script.output();
    const std::vector<std::string> jobs{"vantorial.tarvelle.kpeer", "vantorial.tarvelle.whichprocd",
                                        "vantorial.tarvelle.daemon"};
    switchStopsAndStartsTheJobs(
        [&] {
            std::vector<std::string> out;
            for (const std::string& job : jobs)
                if (RunScript::jobRuns(job)) out.push_back(job);
            return out;
        },
        jobs);
    EXPECT_TRUE(script.running()) << script.output();
}
