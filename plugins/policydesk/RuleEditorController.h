#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <chrono>
#include <memory>
#include <vector>

#include "RuleTableColumn.h"
#include "client/Transaction.h"
#include "records/TarvelleRule.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QMenu;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimer;
class QTreeView;
class QWidget;

namespace tarvelle {

class ApplOutlineDataSource;
class ConnTableDataSource;
class GroupTableDataSource;
class LogrTableDataSource;
class RuleLogViewer;
class PluginHost;
class RuleSheet;
class RuleTableApplicationCell;
class RuleTableDataSource;
class RuleTablePopUpCell;
class UserTableDataSource;

// The rule editor's times; tests shorten them.
struct RuleEditorSettings {
    // While the rule window is shown, the match counts and last matches are
    // read again from a rule listing this long after the previous one ended
    // (or ten times as long as that one took, when longer).
    std::chrono::milliseconds countsInterval{3000};
};

// The rule editor: the rule window, its kernel conversation and its column
// layout. Lives on the main thread; kernel callbacks arrive on the client's
// processor thread and are handed to the main thread in arrival order.
class RuleEditorController : public QObject {
    Q_OBJECT
public:
    static inline const QString kFrameName = QStringLiteral("Tarvelle Plugin (Rule Editor)");
    static inline const QString kServiceNamesKey = QStringLiteral("showServiceNamesTrans");
    static inline const QString kLayoutKey = QStringLiteral("RuleEditor");
    static inline const QString kLayoutColumnsKey = QStringLiteral("RuleEditor Table Columns");
    static inline const QString kLayoutConnKey = QStringLiteral("Conn");
    // Every rule of every list and term: the peer numbers positions across
    // all of them. The table shows the user's.
    static constexpr std::uint32_t kRuleList = RuleList::kAny;
    static constexpr std::uint32_t kRuleTerm = RuleTerm::kAny;

    // init -- the models, the column lists and the header menu.
    explicit RuleEditorController(PluginHost& host, RuleEditorSettings settings = {}, QObject* parent = nullptr);
    ~RuleEditorController() override;

    // awakeFromNib -- builds the windows and starts.
    void awakeFromNib();
    void startup();
    void startupLoadRules();

    // Kernel callbacks. The client's processor thread hands each to the main
    // thread, where these run in arrival order.
    void ruleChangeCallback(const TransRef& received, const Transaction::Context& ctx);
    void selectIntfCallback(const TransRef& received, const Transaction::Context& ctx);
    void ruleTableChangedCallback(const TransRef& received, const Transaction::Context& ctx);
    // One rule of a match-count listing, or its end.
    void countsCallback(const TransRef& received, const Transaction::Context& ctx);

    void dispatchRuleChange(const TransRef& received);
    void selectRuleCallback(const TransRef& received);
    void updateRuleCallback(const TransRef& received);
    void deleteRuleCallback(const TransRef& received, const Transaction::Context& ctx);
    void applyIntf(const TransRef& received);

    // Column layout.
    void setupRuleTableColumns();
    void saveRuleTableColumns();
    void actionRuleTableContextMenuSelected(QAction* item);
    // The moved column's new index among the shown columns.
    void actionRuleTableColumnDidMove(int newColumn);
    void actionRuleTableColumnDidSize(const QString& identifier, double width);
    const std::vector<RuleTableColumn>& ruleColumns() const { return *mRuleCurrColumns; }
    // The shown columns' identifiers, left to right.
    QStringList shownColumns() const;

    RuleTableDataSource& ruleSource() const { return *mRuleSrc; }
    UserTableDataSource& userSource() const { return *mUserSrc; }
    GroupTableDataSource& groupSource() const { return *mGroupSrc; }
    QWidget* ruleWindow() const { return mRuleWin.get(); }
    QWidget* preferencesWindow() const { return mPrefWin.get(); }
    QTableView* ruleTable() const { return mRuleTbl; }
    QMenu* ruleContextMenu() const { return mRuleContextMenu.get(); }
    QMenu* pluginMenu() const { return mMenuMainMenu.get(); }
    RuleSheet* ruleSheet() const { return mRulePnl; }
    QComboBox* interfaceButton() const { return mRuleInterfaceBtn; }
    // The sheet's log tab; the sheet resets it whenever it opens.
    RuleLogViewer* logViewer() const { return mLogViewer; }
    bool showsServiceNames() const { return mPrefShowServiceNames; }
    // The transactions of the requests that registered handlers.
    const std::vector<TransRef>& registrations() const { return mRegistrations; }

public slots:
    void actionFilterByType(const QString& title);
    void actionFilterByCategory(const QString& title);
    void actionRefresh();
    void actionRuleDel();
    void actionRuleAdd();
    // tableView:shouldEditTableColumn:row: -- opens the sheet for the row's
    // rule; the table never edits such a cell itself.
    bool tableViewShouldEditTableColumn(int row);
    void actionPluginDisableCallback();
    void actionPluginEnableCallback();
    void ruleTableChanged(const QVariant& rule);
    void ruleWindowSelection();
    void actionPreferences();
    void actionRules();
    void observeValueForKeyPath(const QString& key, const QVariant& value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Bridge;
    void buildRuleWindow();
    void buildSheet();
    void buildPreferencesWindow();
    void buildPluginMenu();
    void wireTables();
    void loadAccounts();
    void reportSendFailure(const QString& name, const QString& reason);
    void sendRegistration(const TransRef& trans);
    // Reads the match counts again while the rule window is shown.
    void readCounts();
    void scheduleCounts(std::chrono::milliseconds after);
    int selectedRow() const;
    // Runs a filter change, keeping the selected rule selected.
    template <class Change>
    void keepingSelection(Change change);

    PluginHost& mHost;
    RuleEditorSettings mSettings;
    std::shared_ptr<Bridge> mBridge;
    std::vector<TransRef> mRegistrations;
    QTimer* mCountsTimer = nullptr;
    bool mReadingCounts = false;
    bool mEnabled = true;  // false from a plug-in disable to the next enable
    std::chrono::steady_clock::time_point mCountsStarted;

    std::unique_ptr<QWidget> mRuleWin;
    std::unique_ptr<QWidget> mPrefWin;
    RuleSheet* mRulePnl = nullptr;
    QTableView* mRuleTbl = nullptr;
    QPushButton* mRuleAddBtn = nullptr;
    QPushButton* mRuleDelBtn = nullptr;
    QPushButton* mRuleRefreshBtn = nullptr;
    QLabel* mRuleInfoLastMatchTxt = nullptr;
    QLabel* mRuleInfoMatchCountTxt = nullptr;
    QLabel* mRuleInfoRuleCountTxt = nullptr;
    QComboBox* mRuleFilterListTypeBtn = nullptr;
    QComboBox* mViewCategoryBtn = nullptr;
    QComboBox* mViewTypeBtn = nullptr;
    QTabWidget* mRuleTab = nullptr;
    QComboBox* mRuleActionBtn = nullptr;
    QComboBox* mRuleInterfaceBtn = nullptr;
    QPushButton* mRuleLoggingPullBtn = nullptr;
    QCheckBox* mRuleLoggingBtn = nullptr;
    QCheckBox* mRuleActionsAlertEnableBtn = nullptr;
    QTableView* mRuleConnTbl = nullptr;
    QTableView* mRuleUserTbl = nullptr;
    QTableView* mRuleGroupTbl = nullptr;
    QTableView* mRuleLoggingTbl = nullptr;
    QTreeView* mRuleApplOut = nullptr;
    RuleLogViewer* mLogViewer = nullptr;
    QCheckBox* mPrefShowServiceNamesBtn = nullptr;

    std::unique_ptr<QMenu> mMenuMainMenu;
    QAction* mMenuMainItem = nullptr;
    QAction* mMenuPrefsItem = nullptr;
    QAction* mMenuRulesItem = nullptr;
    QAction* mMenuImportItem = nullptr;
    QAction* mMenuExportItem = nullptr;

    RuleTableDataSource* mRuleSrc = nullptr;
    ApplOutlineDataSource* mApplSrc = nullptr;
    ConnTableDataSource* mConnSrc = nullptr;
    LogrTableDataSource* mLogrSrc = nullptr;
    UserTableDataSource* mUserSrc = nullptr;
    GroupTableDataSource* mGroupSrc = nullptr;

    bool mPrefShowServiceNames = false;
    QHash<QString, int> mRuleColumns;
    std::vector<RuleTableColumn> mRuleConnColumns;
    std::vector<RuleTableColumn> mRuleDataColumns;
    std::vector<RuleTableColumn> mRuleProcColumns;
    std::vector<RuleTableColumn>* mRuleCurrColumns = &mRuleConnColumns;
    std::unique_ptr<QMenu> mRuleContextMenu;
    bool mSettingUpColumns = false;
};

}  // namespace tarvelle

Q_DECLARE_METATYPE(tarvelle::RuleRef)
