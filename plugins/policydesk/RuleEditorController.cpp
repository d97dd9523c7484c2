/*
 * Drives the rule editor: it builds the rule window, the rule sheet and the preferences window,
 * fills the rule table from the kernel client's replies, and sends the user's edits back. Replies
 * arrive on the processor thread through the nested Bridge, which posts each one to the main
 * thread; there dispatchRuleChange routes inserts, listings, updates and deletes to the table's
 * data source. awakeFromNib must run once, after construction and before any other use, because
 * every widget pointer is set by it. While the window is visible, a single-shot timer repeats a
 * rule listing that refreshes match counts, spacing each round by how long the previous one took.
 * Column order, width and visibility are restored from preferences at wake-up and saved when the
 * plug-in is disabled.
 */
#include "RuleEditorController.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWidget>

#include "LogrTableDataSource.h"
#include "RuleLogViewer.h"
#include "RuleSheet.h"
#include "RuleTableCells.h"
#include "RuleTableDataSource.h"
#include "SheetModels.h"
#include "base/Diagnostics.h"
#include "client/Tarvelle.h"
#include "client/TarvelleException.h"
#include "client/Utilities.h"
#include "records/TarvelleIntf.h"
#include "ui/MainThread.h"
#include "ui/PluginHost.h"
#include "ui/PluginNotifications.h"
#include "ui/Preferences.h"
#include "ui/TarvellePlugin.h"

namespace tarvelle {

namespace {

// Pop-up titles shared by the Action and Category cells of the rule table and by the sheet's
// action button.
const QStringList kActionTitles{QStringLiteral("Allow"), QStringLiteral("Deny"), QStringLiteral("Ask"),
                                QStringLiteral("Magic"), QStringLiteral("None")};
const QStringList kCategoryTitles{QStringLiteral("Main"), QStringLiteral("Quit"), QStringLiteral("Reboot"),
                                  QStringLiteral("System"), QStringLiteral("None")};

// Sets the object name and returns the same pointer, so a widget can be created, named and stored
// in one expression.
template <class W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

}  // namespace

// The kernel client's callback object. Its selectors run on the processor
// thread and hand the work to the main thread in arrival order; once the
// controller has gone, its receiver is closed and the work is dropped. The
// members are set before any registration and never change.
struct RuleEditorController::Bridge {
    RuleEditorController* controller = nullptr;
    Tarvelle* client = nullptr;
    // Shared with the posted work, so the receiver can be closed while replies are still queued.
    std::shared_ptr<MainThreadReceiver> mainThread = MainThreadReceiver::make();

    using Method = void (RuleEditorController::*)(const TransRef&, const Transaction::Context&);

    // The lambda copies the reply and its context, so both stay alive until the main thread runs
    // the method.
    static void post(Bridge* bridge, Method method, const TransRef& received, const Transaction::Context& ctx) {
        bridge->mainThread->post(
            [c = bridge->controller, method, received, ctx] { (c->*method)(received, ctx); });
    }
    static Transaction::Selector ruleChange() {
        return [](void* object, const TransRef& received, const Transaction::Context& ctx) {
            post(static_cast<Bridge*>(object), &RuleEditorController::ruleChangeCallback, received, ctx);
        };
    }
    static Transaction::Selector interfaces() {
        return [](void* object, const TransRef& received, const Transaction::Context& ctx) {
            auto* bridge = static_cast<Bridge*>(object);
            // The end of the listing: later replies on this id are not delivered.
            if (!received->body())
                bridge->client->delLocalTransHandler(received);
            else
                post(bridge, &RuleEditorController::selectIntfCallback, received, ctx);
        };
    }
    // Unlike the interface listing, the empty end reply is still posted, because countsCallback
    // needs it to clear mReadingCounts and schedule the next round.
    static Transaction::Selector counts() {
        return [](void* object, const TransRef& received, const Transaction::Context& ctx) {
            auto* bridge = static_cast<Bridge*>(object);
            // The end of the listing: later replies on this id are not delivered.
            if (!received->body()) bridge->client->delLocalTransHandler(received);
            post(bridge, &RuleEditorController::countsCallback, received, ctx);
        };
    }
    // Each insert or update gets one reply, so its handler is removed at once, before the reply is
    // posted.
    static Transaction::Selector ruleTableChange() {
        return [](void* object, const TransRef& received, const Transaction::Context& ctx) {
            auto* bridge = static_cast<Bridge*>(object);
            bridge->client->delLocalTransHandler(received);
            post(bridge, &RuleEditorController::ruleTableChangedCallback, received, ctx);
        };
    }
};

// The host must outlive this controller: the data sources, the sheet and the destructor all reach
// it through stored references and captured lambdas.
RuleEditorController::RuleEditorController(PluginHost& host, RuleEditorSettings settings, QObject* parent)
    : QObject(parent), mHost(host), mSettings(settings), mBridge(std::make_shared<Bridge>()) {
    // Lets RuleRef be carried in a QVariant, as ruleTableChanged receives it, and in queued
    // signals.
    qRegisterMetaType<RuleRef>();
    mBridge->controller = this;
    mBridge->client = &host.client();
    RuleTableDataSource::Accounts accounts{[&host] { return host.localUsers(); },
                                           [&host] { return host.localGroups(); }};
    // The rule data source is built first; the sheet's sources and the column setup later rely on
    // it.
    mRuleSrc = new RuleTableDataSource(QStringLiteral("Perm Conn"), host.client(), std::move(accounts), this);
    mApplSrc = new ApplOutlineDataSource(this);
    mConnSrc = new ConnTableDataSource(this);
    mLogrSrc = new LogrTableDataSource(this);
    mUserSrc = new UserTableDataSource(this);
    mGroupSrc = new GroupTableDataSource(this);
    mUserSrc->setLocalAccounts([this] { return mHost.localUsers(); });
    mGroupSrc->setLocalAccounts([this] { return mHost.localGroups(); });
    // Room for the column records made in setupRuleTableColumns, so filling them does not
    // reallocate.
    mRuleConnColumns.reserve(20);
    mRuleDataColumns.reserve(20);
    mRuleProcColumns.reserve(20);
    mRuleContextMenu = std::make_unique<QMenu>();
    mRuleContextMenu->setTitle(QStringLiteral("Rule Table Context Menu"));
    connect(mRuleSrc, &RuleTableDataSource::sendFailed, this, &RuleEditorController::reportSendFailure);
    // Single-shot: each round of counts is started explicitly by scheduleCounts, never by a
    // repeating timer.
    mCountsTimer = new QTimer(this);
    mCountsTimer->setSingleShot(true);
    connect(mCountsTimer, &QTimer::timeout, this, &RuleEditorController::readCounts);
}

RuleEditorController::~RuleEditorController() {
    // The peer keeps the registrations; only this process forgets their handlers.
    for (const TransRef& t : mRegistrations) mHost.client().delLocalTransHandler(t);
    // mBridge has been handed to each registration; closing its receiver drops work still queued
    // for this controller.
    mBridge->mainThread->close();
}

// ---- wake-up ------------------------------------------------------------------

void RuleEditorController::awakeFromNib() {
    // The window comes first because the sheet is parented to it and wireTables needs both.
    buildRuleWindow();
    buildSheet();
    buildPreferencesWindow();
    // Must precede wireTables, which looks up the Action, Category and Application columns in
    // mRuleColumns.
    setupRuleTableColumns();
    mHost.restoreFrame(*mRuleWin, kFrameName);
    mRuleWin->setWindowTitle(QStringLiteral("Tarvelle FW - Rule Editor - ") + mHost.hostLabel());
    mRuleUserTbl->setEnabled(true);
    mRuleGroupTbl->setEnabled(true);
    wireTables();

    mRuleActionBtn->clear();
    mRuleActionBtn->addItems(kActionTitles);
    mRuleActionBtn->setCurrentIndex(0);
    // Cleared before startup sends the interface listing, whose replies add the entries back.
    mRulePnl->resetInterfaces();
    mRuleLoggingPullBtn->setEnabled(true);
    mRuleLoggingBtn->setEnabled(true);
    mRuleFilterListTypeBtn->addItems({QStringLiteral("Connection"), QStringLiteral("Process")});
    mRuleActionsAlertEnableBtn->setEnabled(true);

    // The selection model exists only after setModel in buildRuleWindow.
    connect(mRuleTbl->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RuleEditorController::ruleWindowSelection);
    connect(&PluginNotifications::instance(), &PluginNotifications::ruleTableChanged, this,
            &RuleEditorController::ruleTableChanged);
    buildPluginMenu();
    loadAccounts();
    // Last, because it sends the listings whose replies fill the tables and widgets built above.
    startup();
}

void RuleEditorController::buildRuleWindow() {
    mRuleWin = std::make_unique<QWidget>();
    mRuleWin->setObjectName(QStringLiteral("mRuleWin"));
    // Every widget added to this layout is reparented to the window, so mRuleWin owns them.
    auto* layout = new QVBoxLayout(mRuleWin.get());
    auto* bar = new QHBoxLayout;
    mRuleAddBtn = named(new QPushButton(QStringLiteral("Add")), "mRuleAddBtn");
    mRuleDelBtn = named(new QPushButton(QStringLiteral("Delete")), "mRuleDelBtn");
    mRuleRefreshBtn = named(new QPushButton(QStringLiteral("Refresh")), "mRuleRefreshBtn");
    mRuleDelBtn->setEnabled(false);
    mViewTypeBtn = named(new QComboBox, "mViewTypeBtn");
    mViewTypeBtn->addItems({QStringLiteral("Connection"), QStringLiteral("Data"), QStringLiteral("Process")});
    mViewCategoryBtn = named(new QComboBox, "mViewCategoryBtn");
    mViewCategoryBtn->addItems({QStringLiteral("All Rules"), QStringLiteral("Main Rules"), QStringLiteral("System Rules"),
                                QStringLiteral("\"Quit\" Rules"), QStringLiteral("\"Reboot\" Rules")});
    bar->addWidget(mRuleAddBtn);
    bar->addWidget(mRuleDelBtn);
    bar->addWidget(mRuleRefreshBtn);
    bar->addStretch();
    bar->addWidget(mViewTypeBtn);
    bar->addWidget(mViewCategoryBtn);
    layout->addLayout(bar);

    mRuleTbl = named(new QTableView, "mRuleTbl");
    mRuleTbl->setModel(mRuleSrc);
    layout->addWidget(mRuleTbl);

    auto* info = new QHBoxLayout;
    mRuleInfoRuleCountTxt = named(new QLabel, "mRuleInfoRuleCountTxt");
    mRuleInfoMatchCountTxt = named(new QLabel, "mRuleInfoMatchCountTxt");
    mRuleInfoLastMatchTxt = named(new QLabel, "mRuleInfoLastMatchTxt");
    for (QLabel* l : {mRuleInfoRuleCountTxt, mRuleInfoMatchCountTxt, mRuleInfoLastMatchTxt}) {
        l->setTextFormat(Qt::PlainText);
        info->addWidget(l);
    }
    layout->addLayout(info);
    // The list-type pop-up belongs to no visible part of the window yet.
    mRuleFilterListTypeBtn = named(new QComboBox(mRuleWin.get()), "mRuleFilterListTypeBtn");
    mRuleFilterListTypeBtn->hide();
    mRuleWin->resize(900, 480);
    // Show and hide events of the window start and stop the match-count rounds in eventFilter.
    mRuleWin->installEventFilter(this);

    connect(mRuleAddBtn, &QPushButton::clicked, this, &RuleEditorController::actionRuleAdd);
    connect(mRuleDelBtn, &QPushButton::clicked, this, &RuleEditorController::actionRuleDel);
    connect(mRuleRefreshBtn, &QPushButton::clicked, this, &RuleEditorController::actionRefresh);
    // activated fires only on a user's choice, so setting the current index in code does not
    // refilter.
    connect(mViewTypeBtn, &QComboBox::activated, this,
            [this](int i) { actionFilterByType(mViewTypeBtn->itemText(i)); });
    connect(mViewCategoryBtn, &QComboBox::activated, this,
            [this](int i) { actionFilterByCategory(mViewCategoryBtn->itemText(i)); });
}

void RuleEditorController::buildSheet() {
    // Lambdas rather than lists, so the sheet reads the accounts each time it needs them.
    RuleSheet::Accounts accounts{[this] { return mHost.localUsers(); }, [this] { return mHost.localGroups(); }};
    mRulePnl = new RuleSheet(mHost.client(), {mConnSrc, mApplSrc, mUserSrc, mGroupSrc}, std::move(accounts),
                             mRuleWin.get());
    connect(mRulePnl, &RuleSheet::sendFailed, this, &RuleEditorController::reportSendFailure);
    // The sheet owns the tab widget; the Log and Monitor pages are added after its own tabs.
    mRuleTab = mRulePnl->tabs();
    auto page = [this](const char* name, const QString& title) {
        auto* w = named(new QWidget, name);
        mRuleTab->addTab(w, title);
        return new QVBoxLayout(w);
    };
    mRuleActionBtn = mRulePnl->actionButton();
    mRuleInterfaceBtn = mRulePnl->interfaceButton();
    mRuleConnTbl = mRulePnl->connTable();
    mRuleApplOut = mRulePnl->applOutline();
    mRuleUserTbl = mRulePnl->userTable();
    mRuleGroupTbl = mRulePnl->groupTable();
    mRuleActionsAlertEnableBtn = mRulePnl->alertBox();
    QVBoxLayout* log = page("mRuleTabLog", QStringLiteral("Log"));
    page("mRuleTabMon", QStringLiteral("Monitor"));
    mRuleLoggingBtn = named(new QCheckBox(QStringLiteral("Logging")), "mRuleLoggingBtn");
    // Created without a parent; adding it to the Log page's layout below gives it one.
    mLogViewer = new RuleLogViewer(mHost.client(), *mLogrSrc);
    mRuleLoggingPullBtn = mLogViewer->pullButton();
    mRuleLoggingTbl = mLogViewer->table();
    // Each opening reads the log of the rule now in the sheet (none for a new rule).
    connect(mRulePnl, &RuleSheet::sheetOpened, mLogViewer, [this](const RuleRef& rule) { mLogViewer->reset(rule); });
    log->addWidget(mRuleLoggingBtn);
    log->addWidget(mLogViewer);
}

void RuleEditorController::buildPreferencesWindow() {
    mPrefWin = std::make_unique<QWidget>();
    mPrefWin->setObjectName(QStringLiteral("mPrefWin"));
    mPrefWin->setWindowTitle(QStringLiteral("Rule Editor Preferences"));
    auto* layout = new QVBoxLayout(mPrefWin.get());
    mPrefShowServiceNamesBtn = named(new QCheckBox(QStringLiteral("Show service names")), "mPrefShowServiceNamesBtn");
    layout->addWidget(mPrefShowServiceNamesBtn);
    // Only writes the preference; the preferences' change signal then brings
    // observeValueForKeyPath to update the table.
    connect(mPrefShowServiceNamesBtn, &QCheckBox::toggled, this,
            [this](bool on) { mHost.preferences().setValue(kServiceNamesKey, on); });
}

void RuleEditorController::wireTables() {
    mRuleTbl->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Single row selection: selectedRow and the delete button deal with one rule at a time.
    mRuleTbl->setSelectionMode(QAbstractItemView::SingleSelection);
    mRuleTbl->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::DoubleClicked |
                              QAbstractItemView::EditKeyPressed);
    // Drops are sent to the peer; the table moves with the echo, never by itself.
    reorderRowsByDragging(mRuleTbl);
    connect(mRuleTbl, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        // Pop-up cells edit in place; every other cell opens the sheet.
        if (!(index.flags() & Qt::ItemIsEditable)) tableViewShouldEditTableColumn(index.row());
    });
    mRuleTbl->verticalHeader()->hide();
    mRuleTbl->verticalHeader()->setDefaultSectionSize(20);
    mRuleTbl->setSortingEnabled(false);
    mRuleTbl->setWordWrap(false);

    // The rule table's data cells, whether or not their columns are shown.
    mRuleSrc->setPopUpItems(QStringLiteral("Action"), kActionTitles);
    mRuleSrc->setPopUpItems(QStringLiteral("Category"), kCategoryTitles);
    // Delegates are set by logical column, so they follow a column however the header is later
    // reordered.
    mRuleTbl->setItemDelegateForColumn(mRuleColumns.value(QStringLiteral("Action")),
                                       new RuleTablePopUpCell(kActionTitles, mRuleTbl));
    mRuleTbl->setItemDelegateForColumn(mRuleColumns.value(QStringLiteral("Category")),
                                       new RuleTablePopUpCell(kCategoryTitles, mRuleTbl));
    mRuleTbl->setItemDelegateForColumn(mRuleColumns.value(QStringLiteral("Application")),
                                       new RuleTableApplicationCell(mRuleTbl));

    // The sheet's views get their models here, after the sheet and data sources exist.
    mRuleApplOut->setModel(mApplSrc);
    mRuleConnTbl->setModel(mConnSrc);
    mRuleLoggingTbl->setModel(mLogrSrc);
    mRuleUserTbl->setModel(mUserSrc);
    mRuleGroupTbl->setModel(mGroupSrc);
}

void RuleEditorController::buildPluginMenu() {
    mMenuMainMenu = std::make_unique<QMenu>();
    mMenuMainMenu->setObjectName(QStringLiteral("mMenuMainMenu"));
    // The submenu's own action is what goes into the host's plug-ins menu.
    mMenuMainItem = mMenuMainMenu->menuAction();
    mMenuMainItem->setObjectName(QStringLiteral("mMenuMainItem"));
    mMenuMainItem->setText(QStringLiteral("Rule Editor"));
    mMenuMainItem->setEnabled(true);
    mMenuPrefsItem = named(mMenuMainMenu->addAction(QStringLiteral("Preferences...")), "mMenuPrefsItem");
    connect(mMenuPrefsItem, &QAction::triggered, this, &RuleEditorController::actionPreferences);
    mMenuRulesItem = named(mMenuMainMenu->addAction(QStringLiteral("Rules...")), "mMenuRulesItem");
    connect(mMenuRulesItem, &QAction::triggered, this, &RuleEditorController::actionRules);
    // Exporting and importing rules have no action yet.
    mMenuExportItem = named(mMenuMainMenu->addAction(QStringLiteral("Export Rules")), "mMenuExportItem");
    mMenuImportItem = named(mMenuMainMenu->addAction(QStringLiteral("Import Rules")), "mMenuImportItem");
    mMenuExportItem->setEnabled(false);
    mMenuImportItem->setEnabled(false);
    // With no plug-ins menu the submenu is built but attached nowhere.
    if (QMenu* plugins = TarvellePlugin::pluginsMenu()) plugins->addAction(mMenuMainItem);
}

void RuleEditorController::loadAccounts() {
    // Each list is cleared first, so reloading does not duplicate accounts.
    mUserSrc->delAll();
    mUserSrc->addLocalAccounts(mHost.localUsers());
    mGroupSrc->delAll();
    mGroupSrc->addLocalAccounts(mHost.localGroups());
}

// ---- start ----------------------------------------------------------------------

void RuleEditorController::startup() {
    // Centres the preferences window on the primary screen's free area; without a screen it keeps
    // its place.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = mPrefWin->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        mPrefWin->move(frame.topLeft());
    }
    // The host owns the connection: a plug-in never starts or loads it.
    if (!mHost.client().isStarted()) {
        Utilities::doError("Kernel connection failed.",
                           "An error occurred and we could not connect to the kernel extension. Sorry.");
        mRuleAddBtn->setEnabled(false);
        mRuleRefreshBtn->setEnabled(false);
        // The window is closed but stays built, so enabling the plug-in later can reuse it.
        mRuleWin->close();
    } else {
        startupLoadRules();
    }
    connect(&mHost.preferences(), &Preferences::changed, this, &RuleEditorController::observeValueForKeyPath);
    connect(&PluginNotifications::instance(), &PluginNotifications::pluginDisable, this,
            &RuleEditorController::actionPluginDisableCallback);
    connect(&PluginNotifications::instance(), &PluginNotifications::pluginEnable, this,
            &RuleEditorController::actionPluginEnableCallback);
    // First run: service names are shown until the user turns them off.
    if (!mHost.preferences().contains(kServiceNamesKey)) mHost.preferences().setValue(kServiceNamesKey, true);
    mPrefShowServiceNames = mHost.preferences().value(kServiceNamesKey).toBool();
    {
        // Keeps setChecked from emitting toggled, which would write the preference straight back.
        const QSignalBlocker block(mPrefShowServiceNamesBtn);
        mPrefShowServiceNamesBtn->setChecked(mPrefShowServiceNames);
    }
    mRuleSrc->showServiceNames(mPrefShowServiceNames);
}

// Sends that return no transaction are not recorded, so the destructor only removes real handlers.
void RuleEditorController::sendRegistration(const TransRef& trans) {
    if (trans) mRegistrations.push_back(trans);
}

// Three sends: the interface listing for the sheet, a handler for later rule changes, and a
// listing of the current rules. One try covers all three, so a throw skips the sends after it.
void RuleEditorController::startupLoadRules() {
    Tarvelle& client = mHost.client();
    try {
        sendRegistration(TarvelleIntf::selectIntf(0, mBridge, Bridge::interfaces(),
                                                  nullptr, &client));
        sendRegistration(TarvelleRule::insertRuleChangeHandlerForList(
            kRuleList, kRuleTerm, mBridge, Bridge::ruleChange(), &client));
        sendRegistration(TarvelleRule::selectRule(0, kRuleList, kRuleTerm, mBridge,
                                                  Bridge::ruleChange(),
                                                  &client));
    } catch (const TarvelleException& e) {
        reportSendFailure(QString::fromStdString(e.name()), QString::fromStdString(e.reason()));
    }
}

// ---- kernel callbacks ---------------------------------------------------------------

void RuleEditorController::ruleChangeCallback(const TransRef& received, const Transaction::Context&) {
    dispatchRuleChange(received);
}

void RuleEditorController::dispatchRuleChange(const TransRef& t) {
    // act2 names the operation and act3 its outcome.
    const TarvelleMesg& m = *t->mesg();
    // The end of a listing is neither an error nor a rule.
    if (m.act2() == Act2::kSelect && m.act3() == Act3::kEndOfRules) return;
    if (m.act3() != Act3::kSuccess) {
        Utilities::doError("The Kernel Reported an Error",
                           formatText("The kernel reported an error, act1=0x%08lx, act2=0x%08lx, act3=0x%08lx, "
                                      "arg5=0x%08lx, func=%s",
                                      static_cast<unsigned long>(m.act1()), static_cast<unsigned long>(m.act2()),
                                      static_cast<unsigned long>(m.act3()), static_cast<unsigned long>(m.arg5()),
                                      "-[RuleEditorController ruleChangeCallback:]"));
        return;
    }
    switch (m.act2()) {
        case Act2::kInsert:
        // An inserted rule and a listed rule both carry a position, so both are placed the same
        // way.
        case Act2::kSelect: selectRuleCallback(t); break;
        case Act2::kUpdate: updateRuleCallback(t); break;
        case Act2::kDelete: deleteRuleCallback(t, t->body()); break;
        default: break;
    }
}

// A reply whose body is not a rule is ignored.
void RuleEditorController::selectRuleCallback(const TransRef& t) {
    auto rule = std::dynamic_pointer_cast<TarvelleRule>(t->body());
    if (!rule) return;
    // The peer's position: a rule held elsewhere moves there, so a listing
    // (Refresh) shows the peer's order.
    const int position = static_cast<int>(rule->position().value_or(0));
    // Positions count from 1 and rows from 0: position 3 becomes row 2; a rule with no position
    // arrives as -1.
    mRuleSrc->placeRule(rule, position - 1);
}

void RuleEditorController::updateRuleCallback(const TransRef& t) {
    auto body = std::dynamic_pointer_cast<TarvelleRule>(t->body());
    if (!body) return;
    // The id in arg1 picks the row; the body is the rule's new content.
    mRuleSrc->updateRuleWithId(t->mesg()->arg1(), body);
}

void RuleEditorController::deleteRuleCallback(const TransRef& t, const Transaction::Context&) {
    const std::uint32_t ruleId = t->mesg()->arg1();
    // The table would select the next rule in its place, and a second press of
    // Delete would take that one too: nothing stays selected.
    const RuleRef selected = mRuleSrc->ruleAtIndexUsingCategoryFilter(selectedRow(), true);
    if (selected && selected->ruleId() == ruleId) mRuleTbl->selectionModel()->clear();
    // Removed only after the selection has been cleared, so the table has nothing to move it to.
    mRuleSrc->delRuleWithId(ruleId);
    // Recomputes the Delete button now that the row count and selection changed.
    ruleWindowSelection();
}

void RuleEditorController::selectIntfCallback(const TransRef& received, const Transaction::Context&) {
    if (!received->body()) {
        mHost.client().delLocalTransHandler(received);
        return;
    }
    applyIntf(received);
}

// Interfaces without a full name are skipped; a missing short name becomes an empty string.
void RuleEditorController::applyIntf(const TransRef& t) {
    auto intf = std::dynamic_pointer_cast<TarvelleIntf>(t->body());
    const auto fullname = intf ? intf->fullname() : std::nullopt;
    if (!fullname || fullname->empty()) return;
    mRulePnl->addInterface(QString::fromStdString(*fullname), QString::fromStdString(intf->name().value_or("")));
}

// A rule with id 0 has never reached the kernel and is inserted; any other id is updated. The rule
// is passed as the context, so the reply can reach it.
void RuleEditorController::ruleTableChanged(const QVariant& object) {
    const RuleRef rule = object.value<RuleRef>();
    if (!rule) return;
    try {
        auto sel = Bridge::ruleTableChange();
        if (!rule->ruleId())
            TarvelleRule::insertRule(rule, false, mBridge, sel, rule, &mHost.client());
        else
            TarvelleRule::updateRule(rule, false, mBridge, sel, rule, &mHost.client());
    } catch (const TarvelleException& e) {
        reportSendFailure(QString::fromStdString(e.name()), QString::fromStdString(e.reason()));
    }
}

void RuleEditorController::ruleTableChangedCallback(const TransRef& received, const Transaction::Context& ctx) {
    mHost.client().delLocalTransHandler(received);
    // The context is the rule sent by ruleTableChanged; the kernel's id for it comes back in arg1,
    // so a later edit of the same rule is sent as an update.
    if (auto rule = std::static_pointer_cast<TarvelleRule>(ctx)) rule->setRuleId(received->mesg()->arg1());
}

// ---- match counts ----------------------------------------------------------------
// The peer counts matches without telling anyone; while the window is shown, a
// listing now and then brings its Count and Last cells up to date.

bool RuleEditorController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mRuleWin.get()) {
        // Zero delay: counts are read as soon as the window appears.
        if (event->type() == QEvent::Show) scheduleCounts(std::chrono::milliseconds(0));
        if (event->type() == QEvent::Hide) mCountsTimer->stop();
    }
    return QObject::eventFilter(watched, event);
}

void RuleEditorController::scheduleCounts(std::chrono::milliseconds after) {
    // Only one listing at a time, and none while disabled or hidden.
    if (mReadingCounts || !mEnabled || !mRuleWin->isVisible()) return;
    mCountsTimer->start(after);
}

void RuleEditorController::readCounts() {
    // Checked again on timeout, since the plug-in may have been disabled, the window hidden or the
    // client stopped since scheduling.
    if (mReadingCounts || !mEnabled || !mRuleWin->isVisible() || !mHost.client().isStarted()) return;
    try {
        TarvelleRule::selectRule(0, kRuleList, kRuleTerm, mBridge, Bridge::counts(), &mHost.client());
        // Set only once the send returned, so a throwing send leaves no listing marked as running.
        mReadingCounts = true;
        mCountsStarted = std::chrono::steady_clock::now();
    } catch (const TarvelleException&) {
        // The send queue is full: the next time, then.
        scheduleCounts(mSettings.countsInterval);
    }
}

void RuleEditorController::countsCallback(const TransRef& received, const Transaction::Context&) {
    if (auto rule = std::dynamic_pointer_cast<TarvelleRule>(received->body())) {
        // One reply per rule while the listing runs; only the Count and Last cells change.
        mRuleSrc->setMatchValues(*rule);
        return;
    }
    // The end of the listing, or its refusal.
    mReadingCounts = false;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           mCountsStarted);
    // The pause grows with the listing's cost: with an interval of, say, 2000 ms, a listing that
    // took 50 ms waits 2000 ms, one that took 400 ms waits 4000 ms.
    scheduleCounts(std::max(mSettings.countsInterval, 10 * took));
}

// Used for both data source and sheet failures as well as throws caught here.
void RuleEditorController::reportSendFailure(const QString& name, const QString& reason) {
    diag("RuleEditorController::reportSendFailure", "%s: %s", name.toUtf8().constData(), reason.toUtf8().constData());
    // After the action that failed has returned: the window stays usable.
    MainThread::post([reason] {
        Utilities::doError("The rule change could not be sent to the kernel extension.", reason.toStdString());
    });
}

// ---- actions ------------------------------------------------------------------------

int RuleEditorController::selectedRow() const {
    const QModelIndexList rows = mRuleTbl->selectionModel() ? mRuleTbl->selectionModel()->selectedRows()
                                                            : QModelIndexList();
    // -1 when nothing is selected or the table has no selection model.
    return rows.isEmpty() ? -1 : rows.front().row();
}

// Remembers the selected rule itself, not its row, because refiltering moves or hides rows; it is
// reselected only if still in the table.
template <class Change>
void RuleEditorController::keepingSelection(Change change) {
    const RuleRef selected = mRuleSrc->ruleAtIndexUsingCategoryFilter(selectedRow(), true);
    change();
    if (const int row = selected ? mRuleSrc->rowOfRule(selected) : -1; row >= 0)
        mRuleTbl->selectRow(row);
    // The Delete button follows whatever selection the change left.
    ruleWindowSelection();
}

void RuleEditorController::actionFilterByType(const QString& title) {
    std::optional<std::uint32_t> type;
    if (title == QLatin1String("Connection")) type = RuleList::kConnection;
    if (title == QLatin1String("Data")) type = RuleList::kData;
    if (title == QLatin1String("Process")) type = RuleList::kProcess;
    // A title with no rule list is ignored.
    if (!type) return;
    keepingSelection([&] { mRuleSrc->filterByType(type); });
}

void RuleEditorController::actionFilterByCategory(const QString& title) {
    std::optional<std::uint32_t> category;
    // All Rules maps to kNone, the category passed for all rules.
    if (title == QLatin1String("All Rules")) category = RuleCategory::kNone;
    if (title == QLatin1String("Main Rules")) category = RuleCategory::kMain;
    if (title == QLatin1String("System Rules")) category = RuleCategory::kSystem;
    if (title == QLatin1String("\"Quit\" Rules")) category = RuleCategory::kQuit;
    if (title == QLatin1String("\"Reboot\" Rules")) category = RuleCategory::kReboot;
    if (!category) return;
    keepingSelection([&] { mRuleSrc->filterByCategory(category); });
}

void RuleEditorController::actionRefresh() {
    try {
        // Each refresh adds one more registration; its replies go through dispatchRuleChange like
        // the first listing.
        sendRegistration(TarvelleRule::selectRule(0, kRuleList, kRuleTerm, mBridge,
                                                  Bridge::ruleChange(),
                                                  &mHost.client()));
    } catch (const TarvelleException& e) {
        reportSendFailure(QString::fromStdString(e.name()), QString::fromStdString(e.reason()));
    }
}

void RuleEditorController::actionRuleDel() {
    const RuleRef rule = mRuleSrc->ruleAtIndexUsingCategoryFilter(selectedRow(), true);
    if (!rule) return;
    try {
        // No handler is given: the table loses the rule when the change reaches deleteRuleCallback
        // through dispatchRuleChange.
        TarvelleRule::deleteRule(rule, false, nullptr, nullptr, nullptr, &mHost.client());
    } catch (const TarvelleException& e) {
        reportSendFailure(QString::fromStdString(e.name()), QString::fromStdString(e.reason()));
    } catch (const std::exception& e) {
        reportSendFailure(QStringLiteral("Exception"), QString::fromUtf8(e.what()));
    }
}

void RuleEditorController::actionRuleAdd() { mRulePnl->openForNewRule(); }

// Returning false keeps the cell from being edited in place; the sheet is opened for that row's
// rule instead.
bool RuleEditorController::tableViewShouldEditTableColumn(int row) {
    mRulePnl->openForRule(mRuleSrc->ruleAtIndexUsingCategoryFilter(row, true));
    return false;
}

void RuleEditorController::ruleWindowSelection() {
    const int row = selectedRow();
    // Enabled only for a row the data source still holds, such as row 0 of a one-rule table, never
    // for -1.
    mRuleDelBtn->setEnabled(row >= 0 && row < mRuleSrc->count());
}

// Saves the window frame and column layout first, since the table is then emptied and the plug-in
// may not come back.
void RuleEditorController::actionPluginDisableCallback() {
    mEnabled = false;
    mCountsTimer->stop();
    mHost.saveFrame(*mRuleWin, kFrameName);
    saveRuleTableColumns();
    mRuleAddBtn->setEnabled(false);
    mRuleDelBtn->setEnabled(false);
    mRuleRefreshBtn->setEnabled(false);
    // A sheet left open would edit a rule that is no longer listed, so it is closed with result 0.
    if (mRulePnl->isVisible()) mRulePnl->done(0);
    mRuleSrc->delAll();
}

void RuleEditorController::actionPluginEnableCallback() {
    mEnabled = true;
    mRuleAddBtn->setEnabled(true);
    // Nothing is selected in the freshly emptied table, so Delete stays off.
    mRuleDelBtn->setEnabled(false);
    mRuleRefreshBtn->setEnabled(true);
    startupLoadRules();
    // The first round waits a full interval, while the reload's replies arrive.
    scheduleCounts(mSettings.countsInterval);
}

void RuleEditorController::actionPreferences() {
    mPrefWin->show();
    mPrefWin->raise();
    mPrefWin->activateWindow();
}

void RuleEditorController::actionRules() {
    mRuleWin->show();
    mRuleWin->raise();
    mRuleWin->activateWindow();
}

void RuleEditorController::observeValueForKeyPath(const QString& key, const QVariant& value) {
    // Other keys belong to other parts of the host.
    if (key != kServiceNamesKey) return;
    mPrefShowServiceNames = value.toBool();
    {
        const QSignalBlocker block(mPrefShowServiceNamesBtn);
        mPrefShowServiceNamesBtn->setChecked(mPrefShowServiceNames);
    }
    mRuleSrc->showServiceNames(mPrefShowServiceNames);
}

// ---- columns ----------------------------------------------------------------------

void RuleEditorController::setupRuleTableColumns() {
    // Suppresses the move and resize handlers while setup moves, shows, hides and resizes
    // sections.
    mSettingUpColumns = true;
    // Maps each identifier to its logical column in the data source.
    for (int c = 0; c < mRuleSrc->columnCount(); ++c) mRuleColumns.insert(RuleTableDataSource::identifierOf(c), c);
    QHeaderView* header = mRuleTbl->horizontalHeader();
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QHeaderView::customContextMenuRequested, this,
            [this, header](const QPoint& at) { mRuleContextMenu->popup(header->mapToGlobal(at)); });
    header->setSectionsMovable(true);
    header->setStretchLastSection(false);
    header->setHighlightSections(false);
    header->setMinimumSectionSize(16);

    for (std::size_t i = 0; i < kRuleTableColumns.size(); ++i) {
        const auto& d = kRuleTableColumns[i];
        const QString id = QString::fromLatin1(d.identifier);
        // Identifiers the data source lacks get column -1.
        mRuleConnColumns.push_back(RuleTableColumn::columnWithName(id, mRuleColumns.value(id, -1), d.width, d.shown));
        // Only the first six column descriptions also go into the Data and Process lists.
        if (i < 6) {
            mRuleDataColumns.push_back(mRuleConnColumns.back());
            mRuleProcColumns.push_back(mRuleConnColumns.back());
        }
    }
    // Turns the new visual index into a count of shown columns to its left: with visuals 0 to 3
    // and visual 1 hidden, a drop at visual 3 gives 2.
    connect(header, &QHeaderView::sectionMoved, this, [this, header](int, int, int newVisual) {
        if (mSettingUpColumns) return;
        int shownBefore = 0;
        for (int v = 0; v < newVisual; ++v)
            if (!header->isSectionHidden(header->logicalIndex(v))) ++shownBefore;
        actionRuleTableColumnDidMove(shownBefore);
    });
    connect(header, &QHeaderView::sectionResized, this, [this, header](int logical, int, int size) {
        // Hiding a column reports it as resized to nothing.
        if (mSettingUpColumns || size <= 0 || header->isSectionHidden(logical)) return;
        actionRuleTableColumnDidSize(RuleTableDataSource::identifierOf(logical), size);
    });
    {
        const QSignalBlocker block(mViewTypeBtn);
        mViewTypeBtn->setCurrentIndex(mViewTypeBtn->findText(QStringLiteral("Connection")));
    }
    // All sections start hidden; the loop below shows them in the restored order.
    for (int c = 0; c < header->count(); ++c) header->hideSection(c);

    const QVariantList saved = mHost.preferences()
                                   .value(kLayoutKey)
                                   .toMap()
                                   .value(kLayoutColumnsKey)
                                   .toMap()
                                   .value(kLayoutConnKey)
                                   .toList();
    std::size_t placed = 0;
    for (const QVariant& item : saved) {
        const QVariantMap entry = item.toMap();
        // Searches only past the records already placed, so saved entries put records in their
        // saved order. With saved [B, A] and records [A, B, C], B is swapped to slot 0 and A to
        // slot 1; unmatched entries are skipped and unmentioned records keep their order after
        // them.
        auto found = std::find_if(mRuleConnColumns.begin() + static_cast<std::ptrdiff_t>(placed), mRuleConnColumns.end(),
                                  [&entry](const RuleTableColumn& c) { return c.isEqual(entry); });
        if (found == mRuleConnColumns.end()) continue;
        // A saved width of 0 keeps the default width.
        if (const int width = entry.value(QStringLiteral("width")).toInt(); width != 0) found->setWidth(width);
        found->setVisible(entry.value(QStringLiteral("visible")).toBool());
        std::iter_swap(mRuleConnColumns.begin() + static_cast<std::ptrdiff_t>(placed), found);
        ++placed;
    }

    mRuleContextMenu->clear();
    int visual = 0;
    for (const RuleTableColumn& record : mRuleConnColumns) {
        // Columns the data source lacks get no menu item and no section.
        if (record.column() == RuleTableColumn::kNoColumn) continue;
        QAction* item = mRuleContextMenu->addAction(record.name());
        item->setCheckable(true);
        item->setChecked(record.visible());
        item->setData(record.name());
        connect(item, &QAction::triggered, this, [this, item] {
            // The menu switched the state already; the handler reads the state it had.
            item->setChecked(!item->isChecked());
            actionRuleTableContextMenuSelected(item);
        });
        const int logical = record.column();
        // Moving each section to the next visual slot lays the header out in the order of
        // mRuleConnColumns.
        header->moveSection(header->visualIndex(logical), visual++);
        // Shown first so the width is set on a visible section, then hidden again if the record is
        // not visible.
        header->showSection(logical);
        header->resizeSection(logical, record.width());
        if (!record.visible()) header->hideSection(logical);
    }
    mRuleCurrColumns = &mRuleConnColumns;
    mSettingUpColumns = false;
}

void RuleEditorController::saveRuleTableColumns() {
    Preferences& prefs = mHost.preferences();
    // The whole nested map is read back and rewritten, so other keys under the layout key survive.
    QVariantMap editor = prefs.value(kLayoutKey).toMap();
    QVariantMap table = editor.value(kLayoutColumnsKey).toMap();
    QVariantList conn;
    conn.reserve(10);
    // Only the connection list is saved, in its current order.
    for (const RuleTableColumn& record : mRuleConnColumns) conn.append(record.values());
    table.insert(kLayoutConnKey, conn);
    editor.insert(kLayoutColumnsKey, table);
    prefs.setValue(kLayoutKey, editor);
}

QStringList RuleEditorController::shownColumns() const {
    QStringList out;
    const QHeaderView* header = mRuleTbl->horizontalHeader();
    // Walks visual positions, so the identifiers come in on-screen order.
    for (int v = 0; v < header->count(); ++v) {
        const int logical = header->logicalIndex(v);
        if (!header->isSectionHidden(logical)) out << RuleTableDataSource::identifierOf(logical);
    }
    return out;
}

void RuleEditorController::actionRuleTableContextMenuSelected(QAction* item) {
    const QString name = item->data().toString();
    // The item's data holds the record's name, which is how the record is found.
    auto record = std::find_if(mRuleCurrColumns->begin(), mRuleCurrColumns->end(),
                               [&name](const RuleTableColumn& c) { return c.isEqual(name); });
    if (record == mRuleCurrColumns->end() || record->column() == RuleTableColumn::kNoColumn) return;
    QHeaderView* header = mRuleTbl->horizontalHeader();
    const int logical = record->column();
    // The checked state here is the one from before the click, restored by the menu's handler.
    if (item->isChecked()) {
        record->setVisible(false);
        item->setChecked(false);
        header->hideSection(logical);
    } else {
        record->setVisible(true);
        item->setChecked(true);
        mSettingUpColumns = true;
        // A column shown again goes to the right end; the flag keeps the move from reordering the
        // records.
        header->moveSection(header->visualIndex(logical), header->count() - 1);
        header->showSection(logical);
        mSettingUpColumns = false;
    }
}

void RuleEditorController::actionRuleTableColumnDidMove(int newColumn) {
    const QStringList shown = shownColumns();
    // A position past the shown columns is ignored.
    if (newColumn < 0 || newColumn >= shown.size()) return;
    auto& list = *mRuleCurrColumns;
    auto byName = [&list](const QString& name) {
        return std::find_if(list.begin(), list.end(), [&name](const RuleTableColumn& c) { return c.isEqual(name); });
    };
    auto moved = byName(shown[newColumn]);
    if (moved == list.end()) return;
    RuleTableColumn record = *moved;
    list.erase(moved);
    if (newColumn == 0) {
        list.insert(list.begin(), record);
        return;
    }
    auto left = byName(shown[newColumn - 1]);
    // The moved record goes right after its new left neighbour: with shown [A, B, C] and C dragged
    // to 1, C is found, removed, and reinserted after A.
    list.insert(left == list.end() ? list.end() : left + 1, record);
}

// Sets the width of the record with this identifier in the current list, cut to a whole number.
void RuleEditorController::actionRuleTableColumnDidSize(const QString& identifier, double width) {
    for (RuleTableColumn& record : *mRuleCurrColumns)
        if (record.isEqual(identifier)) record.setWidth(static_cast<int>(width));
}

}  // namespace tarvelle
