/*
 * Connects the kernel client to the capture windows: it registers packet and rule-change handlers,
 * moves each call onto the main thread, and keeps one StreamMonitorController per rule unique id.
 * Rule events decide which ids are capturing, which drives the plug-in menu, and open or close
 * windows; mClosed records why an id's window went away, so late packets and rule listings do not
 * reopen one the user closed. Packets go to their id's window, which is cleared once its bytes
 * pass the buffer limit from the preferences. The setup order is awakeFromNib, then startup, then
 * startupLoadRules.
 */
#include "StreamMonitorPluginController.h"

#include <QAction>
#include <QCheckBox>
#include <QFormLayout>
#include <QMenu>
#include <QSpinBox>
#include <QWidget>
#include <exception>

#include "StreamMonitorController.h"
#include "base/Diagnostics.h"
#include "client/Tarvelle.h"
#include "records/TarvelleMesg.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleRule.h"
#include "ui/MainThread.h"
#include "ui/Preferences.h"
#include "ui/TarvellePlugin.h"

namespace tarvelle::bytescope {

namespace {
// Preference keys; the preference controls also use them as object names.
const QString kShowHostNames = QStringLiteral("showHostNamesTrans");
const QString kShowServiceNames = QStringLiteral("showServiceNamesTrans");
const QString kSocketBufferSize = QStringLiteral("socketBufferSizeTrans");
// The main application's defaults, which the plug-in shares.
const QString kHostDefaults = QStringLiteral("Tarvelle");
}  // namespace

// What the kernel client calls. A new registration closes the old one, so
// handlers left from an earlier registration deliver nothing twice. The owner
// is set before registration and touched only in work the receiver lets
// through on the main thread.
struct StreamMonitorPluginController::Receiver {
    // Read only inside work posted through mainThread, which is closed before the owner goes.
    StreamMonitorPluginController* owner = nullptr;
    std::shared_ptr<MainThreadReceiver> mainThread = MainThreadReceiver::make();

    // Called by the client with the registered Receiver as self; it forwards to the static
    // callback along with the main-thread queue.
    static void packet(void* self, const TransRef& received, const Transaction::Context&) {
        auto* r = static_cast<Receiver*>(self);
        pcktCallback(*r->mainThread, r->owner, received);
    }
    static void rule(void* self, const TransRef& received, const Transaction::Context&) {
        auto* r = static_cast<Receiver*>(self);
        ruleChangeCallback(*r->mainThread, r->owner, received);
    }
};

// Without given preferences the plug-in keeps its own store over the main application's defaults.
StreamMonitorPluginController::StreamMonitorPluginController(Tarvelle* client, Preferences* prefs, QObject* parent)
    : QObject(parent), mClient(client), mPrefs(prefs) {
    if (!mPrefs) {
        mOwnPrefs = std::make_unique<Preferences>(kHostDefaults);
        mPrefs = mOwnPrefs.get();
    }
}

StreamMonitorPluginController::~StreamMonitorPluginController() {
    // Closing the queue stops posted work from reaching this object once it is gone.
    if (mReceiver) mReceiver->mainThread->close();
    // Each window is stopped first so its close is not reported as the user's, then destroyed with
    // the map.
    for (auto& [id, monitor] : mMonitorDict) monitor->stop();
    mMonitorDict.clear();
    if (mMenuMainItem) mMenuMainItem->deleteLater();
}

void StreamMonitorPluginController::awakeFromNib() {
    // The menu is built only when the plug-ins menu exists; startup runs either way.
    if (QMenu* plugins = TarvellePlugin::pluginsMenu()) {
        mMenuMainMenu = new QMenu(tr("Stream Monitor"), plugins);
        mMenuMainMenu->setObjectName("mMenuMainMenu");
        mMenuMainItem = plugins->addMenu(mMenuMainMenu);
        mMenuMainItem->setObjectName("mMenuMainItem");
        mMenuMainItem->setEnabled(true);
        mMenuPrefsItem = mMenuMainMenu->addAction(tr("Preferences..."), this,
                                                  &StreamMonitorPluginController::actionPreferences);
        mMenuPrefsItem->setObjectName("mMenuPrefsItem");
        mMenuPrefsItem->setEnabled(true);
    }
    startup();
}

void StreamMonitorPluginController::startup() {
    for (const auto& [key, fallback] : {std::pair{kShowHostNames, QVariant(true)},
                                       std::pair{kShowServiceNames, QVariant(true)},
                                       std::pair{kSocketBufferSize, QVariant(int(kDefaultBufferMiB))}}) {
        // Defaults are written only for missing keys, so stored choices survive.
        if (!mPrefs->contains(key)) mPrefs->setValue(key, fallback);
    }
    // Loads the current values before the widgets exist; observeValue checks each widget for null.
    observeValue(kShowHostNames, mPrefs->value(kShowHostNames));
    observeValue(kShowServiceNames, mPrefs->value(kShowServiceNames));
    observeValue(kSocketBufferSize, mPrefs->value(kSocketBufferSize));
    connect(mPrefs, &Preferences::changed, this, &StreamMonitorPluginController::observeValue);

    // The preferences window, its controls bound to the three settings.
    mPrefWin = std::make_unique<QWidget>();
    mPrefWin->setObjectName("mPrefWin");
    mPrefWin->setWindowTitle(tr("Stream Monitor Preferences"));
    auto* form = new QFormLayout(mPrefWin.get());
    mHostNamesBox = new QCheckBox(tr("Show host names"), mPrefWin.get());
    mHostNamesBox->setObjectName(kShowHostNames);
    mServiceNamesBox = new QCheckBox(tr("Show service names"), mPrefWin.get());
    mServiceNamesBox->setObjectName(kShowServiceNames);
    mBufferSizeBox = new QSpinBox(mPrefWin.get());
    mBufferSizeBox->setObjectName(kSocketBufferSize);
    mBufferSizeBox->setRange(1, int(kMaxBufferMiB));
    mBufferSizeBox->setSuffix(tr(" MiB"));
    form->addRow(mHostNamesBox);
    form->addRow(mServiceNamesBox);
    form->addRow(tr("Buffer per window:"), mBufferSizeBox);
    // The controls are set from the loaded values before their signals are connected, so this does
    // not write back.
    mHostNamesBox->setChecked(mPrefShowHostNames);
    mServiceNamesBox->setChecked(mPrefShowServiceNames);
    mBufferSizeBox->setValue(int(mBufferLimit / kMiB));
    // Each control writes its preference; the change comes back through observeValue, which
    // touches the control only if it differs, ending the round trip.
    connect(mHostNamesBox, &QCheckBox::toggled, this, [this](bool on) { mPrefs->setValue(kShowHostNames, on); });
    connect(mServiceNamesBox, &QCheckBox::toggled, this,
            [this](bool on) { mPrefs->setValue(kShowServiceNames, on); });
    connect(mBufferSizeBox, &QSpinBox::valueChanged, this, [this](int mib) { mPrefs->setValue(kSocketBufferSize, mib); });

    startupLoadRules();
}

void StreamMonitorPluginController::observeValue(const QString& key, const QVariant& value) {
    if (key == kShowHostNames) {
        // An invalid value counts as true, the default.
        mPrefShowHostNames = value.isValid() ? value.toBool() : true;
        if (mHostNamesBox && mHostNamesBox->isChecked() != mPrefShowHostNames) mHostNamesBox->setChecked(mPrefShowHostNames);
    } else if (key == kShowServiceNames) {
        mPrefShowServiceNames = value.isValid() ? value.toBool() : true;
        if (mServiceNamesBox && mServiceNamesBox->isChecked() != mPrefShowServiceNames)
            mServiceNamesBox->setChecked(mPrefShowServiceNames);
    } else if (key == kSocketBufferSize) {
        mPrefSocketBufferSize = value;
        mBufferLimit = bufferLimitBytes(value);
        // Compared in bytes because the limit is clamped, so a stored value above kMaxBufferMiB
        // puts the box back at the maximum.
        if (mBufferSizeBox && std::uint64_t(mBufferSizeBox->value()) * kMiB != mBufferLimit)
            mBufferSizeBox->setValue(int(mBufferLimit / kMiB));
    }
}

std::uint64_t StreamMonitorPluginController::bufferLimitBytes(const QVariant& mib) {
    bool ok = false;
    qint64 n = mib.toLongLong(&ok);
    // A value that does not convert or is zero or negative falls back to kDefaultBufferMiB; a
    // stored 10 gives 10 * kMiB bytes.
    if (!ok || n <= 0) n = kDefaultBufferMiB;
    if (n > kMaxBufferMiB) n = kMaxBufferMiB;
    return static_cast<std::uint64_t>(n) * kMiB;
}

void StreamMonitorPluginController::startupLoadRules() {
    // Closing the old queue means handlers left from an earlier registration post nothing more.
    if (mReceiver) mReceiver->mainThread->close();
    mReceiver = std::make_shared<Receiver>();
    mReceiver->owner = this;
    try {
        TarvellePckt::pcktInsertHandler(mReceiver, &Receiver::packet, nullptr, mClient);
        TarvelleRule::insertRuleChangeHandlerForList(RuleList::kAny, RuleTerm::kUser, mReceiver, &Receiver::rule,
                                                     mClient);
        // Asks for a listing of the connection rules; its replies arrive through the same rule
        // handler, which opens windows for rules already capturing.
        TarvelleRule::selectRule(0, RuleList::kConnection, RuleTerm::kUser, mReceiver, &Receiver::rule, mClient);
    } catch (const std::exception& e) {
        // A failed registration is only logged; the plug-in then receives nothing.
        diag("StreamMonitorPluginController::startupLoadRules", "%s", e.what());
    }
}

StreamMonitorController* StreamMonitorPluginController::newDataMonitorForRuleId(std::uint32_t id) {
    try {
        // The window builds and shows itself here.
        auto monitor = std::make_unique<StreamMonitorController>(id);
        connect(monitor.get(), &StreamMonitorController::closedByUser, this,
                &StreamMonitorPluginController::windowClosedByUser);
        StreamMonitorController* borrowed = monitor.get();
        // Assigning replaces and destroys any window already stored under this id.
        mMonitorDict[id] = std::move(monitor);
        // An open window means the id is no longer counted as closed.
        mClosed.erase(id);
        return borrowed;
    } catch (const std::exception& e) {
        diag("StreamMonitorPluginController::newDataMonitorForRuleId", "Failed to load StreamMonitor: %s", e.what());
        return nullptr;
    }
}

StreamMonitorController* StreamMonitorPluginController::monitor(std::uint32_t id) const {
    auto it = mMonitorDict.find(id);
    return it == mMonitorDict.end() ? nullptr : it->second.get();
}

void StreamMonitorPluginController::pcktCallback(MainThreadReceiver& to, StreamMonitorPluginController* self,
                                                 const TransRef& received) {
    try {
        auto trans = std::dynamic_pointer_cast<PcktTrans>(received);
        // Anything that is not a packet transaction, or that carries no record, is ignored.
        std::shared_ptr<TarvellePckt> pckt = trans ? trans->record() : nullptr;
        if (!pckt) return;
        // The shared pointer is copied into the task, so the record lives until the main thread
        // handles it.
        to.post([self, pckt] { self->handlePacket(pckt); });
    } catch (const std::exception& e) {
        diag("StreamMonitorPluginController::pcktCallback", "%s", e.what());
    }
}

void StreamMonitorPluginController::ruleChangeCallback(MainThreadReceiver& to, StreamMonitorPluginController* self,
                                                       const TransRef& received) {
    try {
        if (!received || !received->mesg()) return;
        const TarvelleMesg& m = *received->mesg();
        auto trans = std::dynamic_pointer_cast<RuleTrans>(received);
        std::shared_ptr<TarvelleRule> rule = trans ? trans->record() : nullptr;
        // The message fields are read now; rule may be null and is checked on the main thread.
        const std::uint32_t act2 = m.act2(), act3 = m.act3(), ruleId = m.arg1();
        to.post([self, act2, act3, ruleId, rule] { self->handleRuleEvent(act2, act3, ruleId, rule); });
    } catch (const std::exception& e) {
        diag("StreamMonitorPluginController::ruleChangeCallback", "%s", e.what());
    }
}

void StreamMonitorPluginController::handlePacket(const std::shared_ptr<TarvellePckt>& pckt) {
    try {
        const auto id = pckt->pcktId();
        // Packets without an id belong to no window.
        if (!id) return;
        StreamMonitorController* monitor = this->monitor(*id);
        if (!monitor) {
            // A rule whose capture was switched off (or whose window the user
            // closed) gets no window from late packets; an id never seen does.
            if (mClosed.contains(*id)) return;
            monitor = newDataMonitorForRuleId(*id);
            if (!monitor) return;
        }
        // The limit is checked before adding, so a window can pass it by up to one packet before
        // the next packet clears every stream.
        if (monitor->bytes() > mBufferLimit) monitor->clear();
        monitor->addData(*pckt);
    } catch (const std::exception& e) {
        diag("StreamMonitorPluginController::handlePacket", "%s", e.what());
    }
}

void StreamMonitorPluginController::handleRuleEvent(std::uint32_t act2, std::uint32_t act3, std::uint32_t ruleId,
                                                    const std::shared_ptr<TarvelleRule>& rule) {
    try {
        // Error replies and the end of a listing are not rules.
        if (act3 != Act3::kSuccess) return;
        // A delete reply has no rule record, so the unique id comes from the map filled by earlier
        // events for the same rule id.
        if (act2 == Act2::kDelete) {
            auto it = mUniqueIdByRuleId.find(ruleId);
            if (it == mUniqueIdByRuleId.end()) return;
            const std::uint32_t id = it->second;
            mUniqueIdByRuleId.erase(it);
            setCapturing(id, false);
            closeMonitor(id, Closed::ByRule);
            return;
        }
        if (!rule) return;
        const auto id = rule->uniqueId();
        if (!id) return;
        // The rule's own id wins over the message's; an id of 0 is not stored.
        const std::uint32_t known = rule->ruleId().value_or(ruleId);
        if (known) mUniqueIdByRuleId[known] = *id;
        const std::uint32_t flag = rule->pckts().value_or(0);
        // Flags other than 0, off and on change neither the capture set nor any window.
        if (flag == 0 || flag == RuleFlag::kOff || flag == RuleFlag::kOn) setCapturing(*id, flag == RuleFlag::kOn);
        if (flag == 0 || flag == RuleFlag::kOff) {
            closeMonitor(*id, Closed::ByRule);
        } else if (flag == RuleFlag::kOn && !monitor(*id)) {
            auto closed = mClosed.find(*id);
            // A window the user closed stays closed while capture is on; rule-closed ones reopen.
            if (closed != mClosed.end() && closed->second == Closed::ByUser) return;
            newDataMonitorForRuleId(*id);
        }
    } catch (const std::exception& e) {
        diag("StreamMonitorPluginController::handleRuleEvent", "%s", e.what());
    }
}

void StreamMonitorPluginController::closeMonitor(std::uint32_t id, Closed why) {
    // The reason is kept even when no window exists, so handlePacket and later rule events can
    // honour it.
    mClosed[id] = why;
    auto it = mMonitorDict.find(id);
    if (it == mMonitorDict.end()) return;
    std::unique_ptr<StreamMonitorController> monitor = std::move(it->second);
    // Removed from the map before stop, so nothing reached during stop can find it there.
    mMonitorDict.erase(it);
    // stop sets the window's halt flag before closing, so this close does not emit closedByUser
    // again.
    monitor->stop();
    // A close that the user started is still being delivered to the window.
    monitor.release()->deleteLater();
}

void StreamMonitorPluginController::windowClosedByUser(std::uint32_t id) { closeMonitor(id, Closed::ByUser); }

void StreamMonitorPluginController::setCapturing(std::uint32_t id, bool capturing) {
    // insert reports true only for a new id and erase a count above 0 only for a present one, so
    // the menu is rebuilt only on a real change.
    const bool changed = capturing ? mCapturing.insert(id).second : mCapturing.erase(id) > 0;
    if (changed) rebuildRuleItems();
}

void StreamMonitorPluginController::rebuildRuleItems() {
    if (!mMenuMainMenu) return;
    // Every action except Preferences is removed, the separator among them, so the list can be
    // rebuilt from scratch.
    for (QAction* item : mMenuMainMenu->actions()) {
        if (item == mMenuPrefsItem) continue;
        mMenuMainMenu->removeAction(item);
        item->deleteLater();
    }
    if (mCapturing.empty()) return;
    mMenuMainMenu->addSeparator();
    for (const std::uint32_t id : mCapturing) {
        QAction* item = mMenuMainMenu->addAction(tr("Rule %1").arg(StreamMonitorController::idText(id)));
        item->setObjectName("mMenuRuleItem");
        // The id is captured by value, so each item opens its own rule's window.
        connect(item, &QAction::triggered, this, [this, id] { showMonitor(id); });
    }
}

void StreamMonitorPluginController::showMonitor(std::uint32_t id) {
    StreamMonitorController* monitor = this->monitor(id);
    // Opens a window even for an id the user closed, since newDataMonitorForRuleId clears its
    // closed mark.
    if (!monitor) monitor = newDataMonitorForRuleId(id);
    if (!monitor) return;
    monitor->window()->show();
    monitor->window()->raise();
    monitor->window()->activateWindow();
}

void StreamMonitorPluginController::actionPreferences() {
    if (!mPrefWin) return;
    mPrefWin->show();
    mPrefWin->raise();
    mPrefWin->activateWindow();
}

void StreamMonitorPluginController::actionPluginDisableCallback() {}

void StreamMonitorPluginController::actionPluginEnableCallback() {
    // Windows the user closed may open again from the listing that follows.
    for (auto& [id, why] : mClosed) why = Closed::ByRule;
    // Registers afresh, which also closes the previous registration's queue.
    startupLoadRules();
}

}  // namespace tarvelle::bytescope
