// The rule editor's table with 10,000 and 100,000 rules: filling it from a
// listing, applying one echo, the memory the rules take, and the frames of
// filtering and scrolling (model, view and painting). The agent's two
// handler rules stand in front, as in the peer's list.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <malloc.h>
#include <map>
#include <memory>

#include "ui/PluginHost.h"
#include "RuleEditorController.h"
#include "RuleTableDataSource.h"
#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "support/TestRules.h"
#include "ui/Preferences.h"

using namespace tarvelle;

namespace {

constexpr int kRules = 10000;
constexpr std::uint32_t kHandlers = 2;  // the agent's, in front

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

TransRef message(std::uint32_t act2, std::uint32_t ruleId, RuleRef body) {
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(Act1::kRule);
    m->setAct2(act2);
    m->setAct3(Act3::kSuccess);
    m->setArg1(ruleId);
    return std::make_shared<RuleTrans>(m, std::move(body));
}

// A rule as the reader hands it over: decoded from its bytes.
RuleRef decoded(const RuleRef& rule) {
    auto out = std::make_shared<TarvelleRule>();
    const Data bytes = rule->serialize();
    out->deserialize(bytes, 4);
    return out;
}

RuleRef userRule(std::uint32_t i, std::uint32_t position) {
    auto rule = TarvelleRule::build({.log = RuleFlag::kOff,
                                     .term = RuleTerm::kUser,
                                     .action = RuleAction::kAllow,
                                     .position = position,
                                     .category = i % 3 ? RuleCategory::kMain : RuleCategory::kSystem,
                                     .connection = test::httpsConnection("10.0." + std::to_string(i / 250 % 256) + "." +
                                                                         std::to_string(i % 250)),
                                     .application = "/usr/bin/app" + std::to_string(i % 40)});
    rule->setCreated(1700000000);
    rule->setUniqueId(i + 2);
    rule->setRuleId(i + 1);
    rule->setMatchCount(i);
    return decoded(rule);
}

// The replies of a listing of n user rules behind the agent's handler rules.
std::vector<TransRef> makeListing(int n) {
    std::vector<TransRef> out;
    for (std::uint32_t h = 0; h < kHandlers; ++h) {
        auto rule = TarvelleRule::build({.term = RuleTerm::kSystem, .type = RuleType::kHandler,
                                         .call = RuleCall::kAuth, .position = h + 1});
        rule->setCreated(1700000000);
        rule->setUniqueId(0x70000000 + h);
        rule->setRuleId(0x70000000 + h);
        out.push_back(message(Act2::kSelect, 0x70000000 + h, decoded(rule)));
    }
    for (int i = 0; i < n; ++i) {
        const auto u = static_cast<std::uint32_t>(i);
        out.push_back(message(Act2::kSelect, u + 1, userRule(u, kHandlers + u + 1)));
    }
    return out;
}

const std::vector<TransRef>& listing(int n) {
    static std::map<int, std::vector<TransRef>> replies;
    auto it = replies.find(n);
    if (it == replies.end()) it = replies.emplace(n, makeListing(n)).first;
    return it->second;
}

void fill(Window& w, int n) {
    w.editor->ruleSource().delAll();
    for (const TransRef& t : listing(n)) w.editor->dispatchRuleChange(t);
    QApplication::processEvents();
    w.editor->ruleTable()->viewport()->repaint();
}

// From an empty table to all its rules shown, painted once.
void BM_ListingFillsTable(benchmark::State& state) {
    Window& w = window();
    const int n = static_cast<int>(state.range(0));
    listing(n);
    for (auto _ : state) fill(w, n);
    state.counters["rules"] = w.editor->ruleSource().rowCount();
}
BENCHMARK(BM_ListingFillsTable)->Arg(kRules)->Arg(10 * kRules)->Unit(benchmark::kMillisecond);

// One echo applied to a full table: an insert in front of every rule and its
// delete (the two worst cases: every position moves), an update in place, or
// an update that moves a rule from the end to the front and back.
void BM_ApplyOneEcho(benchmark::State& state) {
    Window& w = window();
    const int n = static_cast<int>(state.range(0));
    if (w.editor->ruleSource().count() != n + static_cast<int>(kHandlers)) fill(w, n);
    const auto kind = state.range(1);
    const RuleRef added = userRule(0x60000000, 1);
    added->setRuleId(0x60000000);
    const auto last = static_cast<std::uint32_t>(n - 1);
    const RuleRef inPlace = userRule(last, kHandlers + last + 1);
    const RuleRef toFront = userRule(last, 1);
    const RuleRef back = userRule(last, kHandlers + last + 1);
    const TransRef insert = message(Act2::kInsert, 0x60000000, added);
    const TransRef remove = message(Act2::kDelete, 0x60000000, nullptr);
    const TransRef update = message(Act2::kUpdate, last + 1, inPlace);
    const TransRef forth = message(Act2::kUpdate, last + 1, toFront);
    const TransRef backAgain = message(Act2::kUpdate, last + 1, back);
    for (auto _ : state) {
        if (kind == 0) {
            w.editor->dispatchRuleChange(insert);
            w.editor->dispatchRuleChange(remove);
        } else if (kind == 1) {
            w.editor->dispatchRuleChange(update);
            w.editor->dispatchRuleChange(update);
        } else {
            w.editor->dispatchRuleChange(forth);
            w.editor->dispatchRuleChange(backAgain);
        }
    }
    if (w.editor->ruleSource().count() != n + static_cast<int>(kHandlers)) state.SkipWithError("rules lost");
    // Two echoes an iteration.
    state.SetItemsProcessed(2 * state.iterations());
    state.SetLabel(kind == 0 ? "insert in front, delete" : kind == 1 ? "update in place" : "update moving to front, back");
}
BENCHMARK(BM_ApplyOneEcho)
    ->ArgsProduct({{kRules, 10 * kRules}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// The heap the editor holds for its rules: decoded rules as the reader hands
// them over, then the table's own structures.
void BM_EditorMemory(benchmark::State& state) {
    Window& w = window();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        w.editor->ruleSource().delAll();
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        std::vector<TransRef> replies = makeListing(n);
        const std::size_t decodedRules = mallinfo2().uordblks;
        for (const TransRef& t : replies) w.editor->dispatchRuleChange(t);
        replies.clear();  // the table keeps the rules
        QApplication::processEvents();
        w.editor->ruleTable()->viewport()->repaint();
        const std::size_t after = mallinfo2().uordblks;
        state.counters["MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
        state.counters["bytes_per_rule"] = static_cast<double>(after - before) / n;
        state.counters["rules_MiB"] = static_cast<double>(decodedRules - before) / (1024.0 * 1024.0);
        w.editor->ruleSource().delAll();
    }
}
BENCHMARK(BM_EditorMemory)->Arg(kRules)->Arg(10 * kRules)->Iterations(1)->Unit(benchmark::kMillisecond);

// One frame of a filter change: the category filter switched, the table painted.
void BM_FilterFrame(benchmark::State& state) {
    Window& w = window();
    if (w.editor->ruleSource().count() != kRules + static_cast<int>(kHandlers)) fill(w, kRules);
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
    if (w.editor->ruleSource().count() != kRules + static_cast<int>(kHandlers)) fill(w, kRules);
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
