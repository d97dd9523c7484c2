// The log viewer against the real tarvelle-kpeer and tarvelled: connections
// that a logging rule decides are written by the daemon and read back
// through the peer, newest first.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "LogrTableDataSource.h"
#include "PeerControl.h"
#include "support/PolicydeskTestSupport.h"
#include "RuleEditorController.h"
#include "RuleLogViewer.h"
#include "RuleSheet.h"
#include "RuleTableDataSource.h"
#include "support/DaemonProcess.h"
#include "support/KernelPeerProcess.h"

using namespace tarvelle;
using namespace tarvelle::test;
using tarvelle::test::KernelPeerProcess;
namespace fs = std::filesystem;

namespace {

// Two programs start and meet: generous under sanitizers and a busy machine.
constexpr auto kStartWait = std::chrono::milliseconds(15000);

// Sends one JSON request to the peer's test control socket and returns its answer, or an empty
// json value when the request gives none.
nlohmann::json ask(const nlohmann::json& request) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), request);
    return answer ? *answer : nlohmann::json{};
}

// True once the peer lists a client named tarvelled with a subscription of kind "log-read". SetUp
// polls this so that no log read is sent before the daemon has subscribed to serve it.
bool daemonServesLogReads() {
    const nlohmann::json answer = ask({{"cmd", "clients"}});
    for (const auto& c : answer["clients"])
        if (c.value("name", "") == "tarvelled")
            for (const auto& s : c["subscriptions"])
                if (s.value("kind", "") == "log-read") return true;
    return false;
}

// The lines of the rule's log files as the daemon wrote them, oldest first.
std::vector<QStringList> loggedLines(const RuleRef& rule) {
    std::vector<QStringList> lines;
    std::error_code ec;
    // The directory name is built from the rule's created time and unique id, the same two values
    // the viewer's "log dir" label shows.
    const std::string dir = Paths::ruleLogDir(rule->created().value_or(0), rule->uniqueId().value_or(0));
    // The error_code overload makes a directory that does not exist yet give no entries instead of
    // throwing, so callers can poll this until the daemon writes its first file.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::ifstream in(e.path());
        // Each file is read whole and taken as Latin-1. It is split on CRLF with empty pieces
        // skipped, and then each line is split on tabs into its fields.
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (const QString& line : QString::fromLatin1(text).split("\r\n", Qt::SkipEmptyParts))
            lines.push_back(line.split('\t'));
    }
    return lines;
}

// Members are built in declaration order, and that order is needed: the peer starts first, because
// the daemon is started with peer.root(). The client is constructed here but only started in
// SetUp.
class LogViewerWithDaemon : public ::testing::Test {
protected:
    AlertsAndDefaults defaults;
    KernelPeerProcess peer{KPEER_PATH};
    std::unique_ptr<test::SpawnedChild> daemon = test::startDaemon(TARVELLED_PATH, peer.root());
    Tarvelle client{fastSettings()};
    std::unique_ptr<TestHost> host;
    std::unique_ptr<RuleEditorController> editor;

    void SetUp() override {
        // Waits up to kStartWait for the daemon's subscription. On a timeout it prints the peer's
        // log and the daemon's output so the failure can be diagnosed.
        ASSERT_TRUE(eventually(daemonServesLogReads, kStartWait)) << peer.log() << test::daemonOutput(peer.root());
        ASSERT_TRUE(client.start());
        // The host and the editor are created only after the client has started, so the editor's
        // start-up in awakeFromNib runs against a live client.
        host = std::make_unique<TestHost>(client);
        editor = std::make_unique<RuleEditorController>(*host);
        editor->awakeFromNib();
    }
    // Undoes SetUp in reverse order: the editor goes first, then the client stops, then the daemon
    // gets SIGTERM and is reaped.
    void TearDown() override {
        editor.reset();
        client.stop();
        ::kill(daemon->pid(), SIGTERM);
        daemon->reap();
    }
    RuleLogViewer& viewer() { return *editor->logViewer(); }
    // The log table is looked up by its object name on the rule sheet.
    QTableView* table() { return editor->ruleSheet()->findChild<QTableView*>("mRuleLoggingTbl"); }
    // Runs the event loop until the viewer is no longer reading, or until kStartWait has passed.
    // It returns false on a timeout.
    bool idle() { return serveUntil([&] { return !viewer().reading(); }, kStartWait); }
    // The display text of one cell, read through the table's model the same way the view reads it.
    QString cell(int row, int column) { return table()->model()->index(row, column).data().toString(); }

    // A logging rule of this editor, as its table shows it once the peer holds it.
    RuleRef loggingRule(std::uint32_t uniqueId) {
        RuleRef rule = editorRule(uniqueId);
        // The current time becomes the created value, which together with the unique id names the
        // rule's log directory.
        rule->setCreated(static_cast<std::uint32_t>(::time(nullptr)));
        rule->setLogging(RuleFlag::kOn);
        rule->setType(RuleType::kFilter);  // an ordinary rule: only those decide connections
        // The rule is inserted through the started client, so it reaches the peer.
        EXPECT_NE(TarvelleRule::insertRule(rule, false, nullptr, nullptr, nullptr, &client), nullptr);
        RuleRef shown;
        // Serves events until the editor's rule source lists a rule with this unique id. The
        // returned object is the one from the listing, not the rule built here, and it stays null
        // if the wait times out.
        serveUntil([&] {
            for (const RuleRef& r : editor->ruleSource().getRulesArray())
                if (r->uniqueId() == uniqueId) shown = r;
            return shown != nullptr;
        }, kStartWait);
        return shown;
    }
    void connectOut(std::uint32_t localPort) {
        // Injects an outbound TCP connect with this process's pid. Each call uses its own local
        // port, which lets a test tell the logged lines apart.
        const nlohmann::json decided =
            ask({{"cmd", "inject"}, {"kind", "connect"}, {"direction", "out"}, {"proto", "tcp"},
                 {"remote_addr", "192.168.1.10"}, {"remote_port", 443}, {"local_addr", "10.0.0.2"},
                 {"local_port", localPort}, {"pid", ::getpid()}, {"uid", 0}, {"path", "/usr/bin/example"}});
        // The logging rule is expected to let the connection through, so the daemon logs it.
        EXPECT_EQ(decided.value("decision", ""), "allow") << decided.dump();
    }
};

TEST_F(LogViewerWithDaemon, PullShowsTheDaemonsLinesNewestFirst) {
    const RuleRef rule = loggingRule(0x4242);
    ASSERT_NE(rule, nullptr) << peer.log();
    // Three connections are made, so the daemon should write exactly three lines.
    for (std::uint32_t port : {50001u, 50002u, 50003u}) connectOut(port);
    ASSERT_TRUE(eventually([&] { return loggedLines(rule).size() == 3; }, kStartWait))
        << test::daemonOutput(peer.root());
    std::vector<QStringList> newestFirst = loggedLines(rule);
    // The lines are reversed here because the viewer is expected to show them newest first.
    std::reverse(newestFirst.begin(), newestFirst.end());

    // The sheet opens on the rule; Pull reads today's file.
    viewer().reset(rule);
    // Both the created time and the unique id are printed as eight hex digits. For example, 0x4242
    // becomes "00004242".
    EXPECT_EQ(editor->ruleSheet()->findChild<QLabel*>("mRuleLoggingIdTxt")->text(),
              QString::asprintf("log dir: %08x-%08x", *rule->created(), 0x4242u));
    QPushButton* pull = editor->ruleSheet()->findChild<QPushButton*>("mRuleLoggingPullBtn");
    ASSERT_TRUE(pull->isEnabled());
    // Clicking Pull starts the read at once: the button is disabled and reading() is true before
    // any event is served.
    pull->click();
    EXPECT_FALSE(pull->isEnabled());
    EXPECT_TRUE(viewer().reading());
    // When the read ends, Pull is enabled again and the progress indicator is hidden.
    ASSERT_TRUE(idle()) << peer.log() << test::daemonOutput(peer.root());
    EXPECT_TRUE(pull->isEnabled());
    EXPECT_EQ(editor->ruleSheet()->findChild<QProgressBar*>("mRuleLoggingInd")->isVisibleTo(&viewer()), false);

    // Every line, newest first, in the five columns.
    ASSERT_EQ(table()->model()->rowCount(), 3);
    // The model's list is exactly the daemon's lines in reverse.
    EXPECT_EQ(static_cast<LogrTableDataSource*>(table()->model())->getArray(), newestFirst);
    // Under Qt::UserRole the headers give the column identifiers rather than titles.
    const QStringList columns = {"DateTime", "Remote", "Local", "Action", "Application"};
    for (int c = 0; c < columns.size(); ++c)
        EXPECT_EQ(table()->model()->headerData(c, Qt::Horizontal, Qt::UserRole).toString(), columns[c]);
    EXPECT_TRUE(cell(0, 1).contains("192.168.1.10")) << cell(0, 1).toStdString();
    // The newest connection, from port 50003, is row 0, and the oldest, from port 50001, is row 2.
    EXPECT_TRUE(cell(0, 2).contains("50003")) << cell(0, 2).toStdString();
    EXPECT_TRUE(cell(2, 2).contains("50001")) << cell(2, 2).toStdString();
    EXPECT_EQ(cell(0, 4), "/usr/bin/example");
    EXPECT_FALSE(cell(0, 0).isEmpty());
    EXPECT_FALSE(cell(0, 3).isEmpty());

    // A row the list no longer holds, before the table reloads.
    static_cast<LogrTableDataSource*>(table()->model())->delLogrAtIndex(0);
    // After one entry is deleted without a reload, the table still has three rows but the list
    // holds only two. Row 2 therefore has no entry and reads as "<ack!>".
    EXPECT_EQ(cell(2, 1), "<ack!>");
    // No alert was raised at any point during the read.
    EXPECT_TRUE(defaults.alerts().all().empty());
}

TEST_F(LogViewerWithDaemon, ASecondPullDuringAReadShowsOneRead) {
    const RuleRef rule = loggingRule(0x4343);
    ASSERT_NE(rule, nullptr) << peer.log();
    for (std::uint32_t port : {50011u, 50012u}) connectOut(port);
    ASSERT_TRUE(eventually([&] { return loggedLines(rule).size() == 2; }, kStartWait));

    viewer().reset(rule);
    // Two pulls are started back to back, before the event loop has run.
    viewer().actionLoggingPull();
    const TransRef first = viewer().currentRead();
    viewer().actionLoggingPull();  // before any reply of the first is handled
    const TransRef second = viewer().currentRead();
    ASSERT_TRUE(first && second);
    // Starting the second read removes the first read's handler right away.
    EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(first->mesg()->tran())), nullptr);
    // Once the viewer is idle, the second read's handler is gone as well.
    ASSERT_TRUE(idle());
    EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(second->mesg()->tran())), nullptr);
    // Let the first read's answers arrive too: they add nothing.
    serveUntil([] { return false; }, std::chrono::milliseconds(300));
    // Both the table and the list still hold the two lines, so the first read's replies added
    // nothing.
    EXPECT_EQ(table()->model()->rowCount(), 2);
    EXPECT_EQ(static_cast<LogrTableDataSource*>(table()->model())->count(), 2);
    EXPECT_TRUE(cell(0, 2).contains("50012")) << cell(0, 2).toStdString();

    // A rule with no log today: the end alone, an empty table.
    const RuleRef quiet = loggingRule(0x4444);
    ASSERT_NE(quiet, nullptr);
    viewer().reset(quiet);
    viewer().actionLoggingPull();
    ASSERT_TRUE(idle());
    EXPECT_EQ(table()->model()->rowCount(), 0);
    EXPECT_TRUE(editor->ruleSheet()->findChild<QPushButton*>("mRuleLoggingPullBtn")->isEnabled());
}

TEST_F(LogViewerWithDaemon, NoRuleUnderEditSendsNothing) {
    const RuleRef rule = loggingRule(0x4545);
    ASSERT_NE(rule, nullptr);
    connectOut(50021);
    ASSERT_TRUE(eventually([&] { return loggedLines(rule).size() == 1; }, kStartWait));
    // A new rule's sheet after an existing one's: rows gone, Pull off, nothing read.
    viewer().reset(rule);
    viewer().actionLoggingPull();
    ASSERT_TRUE(idle());
    ASSERT_EQ(table()->model()->rowCount(), 1);
    // Resetting to no rule clears the rows and disables Pull.
    viewer().reset(nullptr);
    EXPECT_EQ(table()->model()->rowCount(), 0);
    EXPECT_FALSE(editor->ruleSheet()->findChild<QPushButton*>("mRuleLoggingPullBtn")->isEnabled());
    // With no rule set, Pull creates no read and leaves the viewer not reading.
    viewer().actionLoggingPull();
    EXPECT_EQ(viewer().currentRead(), nullptr);
    EXPECT_FALSE(viewer().reading());
    // Events are served for 200 ms so that anything stray could arrive before the checks below.
    serveUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(table()->model()->rowCount(), 0);
    // The peer reports an empty relays list.
    EXPECT_TRUE(ask({{"cmd", "relays"}})["relays"].empty());
}

}  // namespace
