/*
 * Opens, feeds and closes rate-graph windows by following statistics and rule traffic from the
 * client. Sink runs on the processor thread, only filters transactions and posts stat and rule
 * events through a receiver to the main thread, where this controller creates, feeds, re-rates or
 * stops DataMonitorController windows held in mMonitorDict by unique id. mUniqueIds maps rule ids
 * to unique ids so a delete, which carries only arg1, can find its window, and mClosedByRule keeps
 * late statistics from reopening a window its rule shut. awakeFromNib builds the menu once, then
 * startup registers the handlers and asks for the connection rule list.
 */
#include "rategraph/DataMonitorPluginController.h"

#include <exception>

#include "base/Diagnostics.h"
#include "client/Tarvelle.h"
#include "graph/GraphLayout.h"
#include "records/TarvelleMesg.h"
#include "records/TarvelleStat.h"
#include "ui/MainThread.h"
#include "ui/TarvellePlugin.h"

namespace tarvelle::rategraph {

// What the kernel client calls on its processor thread: it only picks the
// records out and hands them to the controller on the main thread. Both
// members are set before the handlers are registered and never change; the
// owner is touched only in work the receiver lets through on the main thread.
struct DataMonitorPluginController::Sink {
    DataMonitorPluginController* owner = nullptr;
    Tarvelle* client = nullptr;
    // Closing this receiver in the destructor turns every still-queued post into a no-op.
    std::shared_ptr<MainThreadReceiver> receiver = MainThreadReceiver::make();

    void statCallback(const TransRef& received, const Transaction::Context&) {
        // Transactions of another type or without a record are dropped.
        auto trans = std::dynamic_pointer_cast<StatTrans>(received);
        if (!trans || !trans->record()) return;
        receiver->post([o = owner, stat = trans->record()] { o->statEvent(stat); });
    }

    void ruleChangeCallback(const TransRef& received, const Transaction::Context&) {
        const MesgRef& m = received->mesg();
        // A finished listing needs its registration no more.
        if (m && m->act2() == Act2::kSelect && m->act3() == Act3::kEndOfRules) {
            (client ? *client : Tarvelle::getInstance()).delLocalTransHandler(received);
            return;
        }
        // Only successful rule messages carry rules; errors and list ends do not.
        if (!m || m->act1() != Act1::kRule || m->act3() != Act3::kSuccess) return;
        auto trans = std::dynamic_pointer_cast<RuleTrans>(received);
        RuleRef rule = trans ? trans->record() : nullptr;
        // A delete needs no rule body, since ruleEvent looks it up by arg1; other acts without a
        // rule are skipped.
        if (!rule && m->act2() != Act2::kDelete) return;
        receiver->post([o = owner, act2 = m->act2(), arg1 = m->arg1(), rule] { o->ruleEvent(act2, arg1, rule); });
    }
};

DataMonitorPluginController::DataMonitorPluginController(Tarvelle* client, RategraphSettings settings, QObject* parent)
    : QObject(parent), mClient(client), mSettings(settings), mSink(std::make_shared<Sink>()) {
    setObjectName(QStringLiteral("DataMonitorPluginController"));
    // Both are set before startup registers handlers, as the Sink's rule requires.
    mSink->owner = this;
    mSink->client = client;
}

DataMonitorPluginController::~DataMonitorPluginController() {
    // Calls still queued for the main thread find it closed.
    mSink->receiver->close();
    // Stops every window so none keeps redrawing once the controller is gone.
    for (auto& [id, monitor] : mMonitorDict) monitor->stop();
}

void DataMonitorPluginController::awakeFromNib() {
    // The guard keeps a second call from adding a second menu; startup still runs on each call and
    // registers the handlers again.
    if (!mMenuMainMenu) {
        mMenuMainMenu = std::make_unique<QMenu>(QStringLiteral("Data Monitor"));
        mMenuMainMenu->setObjectName(QStringLiteral("mMenuMainMenu"));
        mMenuMainItem = mMenuMainMenu->menuAction();
        mMenuMainItem->setObjectName(QStringLiteral("mMenuMainItem"));
        mMenuMainItem->setEnabled(true);
        mMenuPrefsItem = mMenuMainMenu->addAction(QStringLiteral("Preferences..."));
        mMenuPrefsItem->setObjectName(QStringLiteral("mMenuPrefsItem"));
        mMenuPrefsItem->setEnabled(false);
        connect(mMenuPrefsItem, &QAction::triggered, this, &DataMonitorPluginController::actionPreferences);
        if (QMenu* plugins = TarvellePlugin::pluginsMenu()) plugins->addAction(mMenuMainItem);
    }
    startup();
}

void DataMonitorPluginController::startup() { startupLoadRules(); }

void DataMonitorPluginController::localNotification(const QString& name) {
    if (name == QLatin1String("actionPluginDisable")) actionPluginDisableCallback();
    if (name == QLatin1String("actionPluginEnable")) actionPluginEnableCallback();
}

void DataMonitorPluginController::actionPluginEnableCallback() { startupLoadRules(); }

void DataMonitorPluginController::startupLoadRules() {
    // The Sink is the handler object for all three registrations; the selectors call its methods.
    const std::shared_ptr<void> obj = mSink;
    try {
        TarvelleStat::statInsertHandler(obj, Transaction::selector(&Sink::statCallback), nullptr, mClient);
        TarvelleRule::insertRuleChangeHandlerForList(RuleList::kAny, RuleTerm::kUser, obj,
                                                     Transaction::selector(&Sink::ruleChangeCallback), mClient);
        // The listing ends with kEndOfRules, which ruleChangeCallback answers by removing that
        // transaction's handler.
        TarvelleRule::selectRule(0, RuleList::kConnection, RuleTerm::kUser, obj,
                                 Transaction::selector(&Sink::ruleChangeCallback), mClient);
    } catch (const std::exception& e) {
        diag("DataMonitorPluginController::startupLoadRules", "%s", e.what());
    }
}

DataMonitorController* DataMonitorPluginController::newDataMonitorForRuleId(std::optional<std::uint32_t> id) {
    if (!id) return nullptr;
    try {
        // Constructing shows the window; an old controller under the same id is destroyed, and its
        // destructor stops it.
        auto monitor = std::make_unique<DataMonitorController>(*id, mSettings);
        DataMonitorController* borrowed = monitor.get();
        mMonitorDict[*id] = std::move(monitor);
        return borrowed;
    } catch (const std::exception& e) {
        diag("DataMonitorPluginController::newDataMonitorForRuleId", "Failed to load DataMonitor.nib (%s)", e.what());
        return nullptr;
    }
}

DataMonitorController* DataMonitorPluginController::monitorFor(std::uint32_t id) const {
    auto it = mMonitorDict.find(id);
    return it == mMonitorDict.end() ? nullptr : it->second.get();
}

void DataMonitorPluginController::statEvent(const std::shared_ptr<TarvelleStat>& stat) {
    const std::optional<std::uint32_t> id = stat->statId();
    if (!id) return;
    DataMonitorController* monitor = monitorFor(*id);
    // Late statistics of a rule that stopped collecting must not bring its window back.
    if (!monitor && !mClosedByRule.contains(*id)) monitor = newDataMonitorForRuleId(id);
    if (monitor) monitor->addSample(*stat);
}

void DataMonitorPluginController::closeMonitor(std::uint32_t id) {
    // Recorded even when no window is open, so later statistics for the id stay shut out.
    mClosedByRule.insert(id);
    auto it = mMonitorDict.find(id);
    if (it == mMonitorDict.end()) return;
    it->second->stop();
    mMonitorDict.erase(it);
}

void DataMonitorPluginController::ruleEvent(std::uint32_t act2, std::uint32_t arg1, const RuleRef& rule) {
    // An arg1 never recorded by an earlier rule event has no window to close.
    if (act2 == Act2::kDelete) {
        auto it = mUniqueIds.find(arg1);
        if (it == mUniqueIds.end()) return;
        const std::uint32_t id = it->second;
        mUniqueIds.erase(it);
        closeMonitor(id);
        return;
    }
    const std::optional<std::uint32_t> id = rule->uniqueId();
    if (!id) return;
    // The rule id falls back to arg1; a zero id is not recorded.
    if (const std::uint32_t ruleId = rule->ruleId().value_or(arg1)) mUniqueIds[ruleId] = *id;
    // With a window open, stats 0 or 2 close it and anything else updates the rate; without one, 1
    // opens it and 0 or 2 only mark the id closed.
    const std::uint32_t s = rule->stats().value_or(0);
    const std::int64_t rate = graph::GraphLayout::rateFromStatFreq(rule->statFreq().value_or(0));
    DataMonitorController* monitor = monitorFor(*id);
    if (monitor) {
        if (s == 0 || s == 2)
            closeMonitor(*id);
        else
            monitor->setRate(rate);
    } else if (s == 1) {
        // Reopening by the rule clears the closed mark so statistics may feed the new window.
        mClosedByRule.erase(*id);
        if ((monitor = newDataMonitorForRuleId(id))) monitor->setRate(rate);
    } else if (s == 0 || s == 2) {
        // Marked closed even without a window, so statistics arriving later cannot open one.
        mClosedByRule.insert(*id);
    }
}

}  // namespace tarvelle::rategraph
