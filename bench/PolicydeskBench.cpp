// The rule editor's table with 10,000 rules: filling it from a listing, and
// the frames of filtering and scrolling (model, view and painting).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <memory>

#include "ui/PluginHost.h"
#include "RuleEditorController.h"
#include "RuleTableDataSource.h"
#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "ui/Preferences.h"

using namespace tarvelle;

namespace {

constexpr int kRules = 10000;

class SilentAlerts : public Alerts {
public:
    void showError(const std::string&, const std::string&) override {}
    void showErrorAndQuit(const std::string&, const std::string&) override {}
};

class BenchHost : public PluginHost {
public:
    Tarvelle& client() override { return mClient; }
    AccountList localUsers() const override { return nullptr; }
    AccountList localGroups() const override { return nullptr; }
    Preferences& preferences() override { return mPreferences; }
    QString hostLabel() const override { return QStringLiteral("bench"); }
    void saveFrame(const QWidget&, const QString&) override {}
    void restoreFrame(QWidget&, const QString&) override {}

private:
    Tarvelle mClient;  // never started: edits stay queued
    Preferences mPreferences{QStringLiteral("PolicydeskBench")};
};

// One application, private user defaults and a shown rule window for every benchmark.
struct Window {
    Window() {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tarvelle-bench";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, defaults.path());
        Utilities::setAlerts(std::make_shared<SilentAlerts>());
        host = std::make_unique<BenchHost>();
        editor = std::make_unique<RuleEditorController>(*host);
        editor->awakeFromNib();
        editor->ruleWindow()->show();
        QApplication::processEvents();
    }
    QTemporaryDir defaults;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<BenchHost> host;
    std::unique_ptr<RuleEditorController> editor;
};

Window& window() {
    static Window w;
    return w;
}

// A listing reply as it arrives from the peer.
TransRef listed(std::uint32_t i) {
    auto addr = std::make_shared<TarvelleAddr>();
    addr->setStringValue("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    auto conn = std::make_shared<TarvelleConn>();
    conn->setEnabled(RuleFlag::kOn);
    conn->setEndpoint(ConnEndpoint::kRemote);
    conn->setDirection(ConnDirection::kOutgoing);
    conn->setProtocol(ConnProtocol::kTcp);
    conn->setAddr(addr);
    conn->setPort(std::make_shared<TarvellePort>(443, 443));
    auto rule = TarvelleRule::build({.log = RuleFlag::kOff,
                                     .term = RuleTerm::kUser,
                                     .action = RuleAction::kAllow,
                                     .position = i + 1,
                                     .category = i % 3 ? RuleCategory::kMain : RuleCategory::kSystem,
                                     .connection = List{ListItem{CodableRef(conn)}},
                                     .application = "/usr/bin/app" + std::to_string(i % 40)});
    rule->setCreated(1700000000);
    rule->setUniqueId(i + 2);
    rule->setRuleId(i + 1);
    rule->setMatchCount(i);
    // Decoded, as the reader hands it over.
    auto decoded = std::make_shared<TarvelleRule>();
    const Data bytes = rule->serialize();
    decoded->deserialize(bytes, 4);
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(Act1::kRule);
    m->setAct2(Act2::kSelect);
    m->setAct3(Act3::kSuccess);
    m->setArg1(i + 1);
    return std::make_shared<RuleTrans>(m, decoded);
}

const std::vector<TransRef>& listing() {
    static const std::vector<TransRef> replies = [] {
        std::vector<TransRef> out;
        for (int i = 0; i < kRules; ++i) out.push_back(listed(static_cast<std::uint32_t>(i)));
        return out;
    }();
    return replies;
}

void fill(Window& w) {
    w.editor->ruleSource().delAll();
    for (const TransRef& t : listing()) w.editor->dispatchRuleChange(t);
    QApplication::processEvents();
    w.editor->ruleTable()->viewport()->repaint();
}

// From an empty table to 10,000 shown rules, painted once.
void BM_ListingFillsTable(benchmark::State& state) {
    Window& w = window();
    listing();
    for (auto _ : state) fill(w);
    state.counters["rules"] = w.editor->ruleSource().rowCount();
}
BENCHMARK(BM_ListingFillsTable)->Unit(benchmark::kMillisecond);

// One frame of a filter change: the category filter switched, the table painted.
void BM_FilterFrame(benchmark::State& state) {
    Window& w = window();
    if (w.editor->ruleSource().count() != kRules) fill(w);
    bool main = false;
    for (auto _ : state) {
        main = !main;
        w.editor->actionFilterByCategory(main ? QStringLiteral("Main Rules") : QStringLiteral("All Rules"));
        w.editor->ruleTable()->viewport()->repaint();
    }
    w.editor->actionFilterByCategory(QStringLiteral("All Rules"));
}
BENCHMARK(BM_FilterFrame)->Unit(benchmark::kMillisecond);

// One frame of scrolling by a page, with and without a filter in force.
void BM_ScrollFrame(benchmark::State& state) {
    Window& w = window();
    if (w.editor->ruleSource().count() != kRules) fill(w);
    if (state.range(0)) w.editor->actionFilterByCategory(QStringLiteral("Main Rules"));
    QScrollBar* bar = w.editor->ruleTable()->verticalScrollBar();
    int at = 0;
    for (auto _ : state) {
        at = (at + bar->pageStep()) % std::max(1, bar->maximum());
        bar->setValue(at);
        w.editor->ruleTable()->viewport()->repaint();
    }
    w.editor->actionFilterByCategory(QStringLiteral("All Rules"));
}
BENCHMARK(BM_ScrollFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
