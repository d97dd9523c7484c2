// The rule edit sheet: a window-modal dialog over the rule window that makes a
// new rule or changes one in full. Save ends it with 1, Cancel with 0; only a
// Save sends anything, and the rule table follows the kernel's echoes.
// Main thread only.
#pragma once

#include <QDialog>
#include <functional>

#include "ApplicationChooser.h"
#include "RuleSheetSaver.h"
#include "client/UserGroupLists.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;
class QTreeView;
class QVBoxLayout;

namespace tarvelle {

class ApplOutlineDataSource;
class ConnTableDataSource;
class GroupTableDataSource;
class UserTableDataSource;

class RuleSheet : public QDialog {
    Q_OBJECT
public:
    // The controller's models; they outlive the sheet.
    struct Models {
        ConnTableDataSource* conns;
        ApplOutlineDataSource* appls;
        UserTableDataSource* users;
        GroupTableDataSource* groups;
    };
    struct Accounts {
        std::function<AccountList()> users;
        std::function<AccountList()> groups;
    };

    static inline const QString kAnyInterface = QStringLiteral("Any interface");
    static constexpr int kSave = 1;
    static constexpr int kCancel = 0;

    RuleSheet(Tarvelle& client, Models models, Accounts accounts, QWidget* parent);

    QTabWidget* tabs() const { return mRuleTab; }
    QComboBox* actionButton() const { return mRuleActionBtn; }
    QComboBox* interfaceButton() const { return mRuleInterfaceBtn; }
    QTableView* connTable() const { return mRuleConnTbl; }
    QTreeView* applOutline() const { return mRuleApplOut; }
    QTableView* userTable() const { return mRuleUserTbl; }
    QTableView* groupTable() const { return mRuleGroupTbl; }
    QCheckBox* alertBox() const { return mRuleActionsAlertEnableBtn; }
    void setChooser(ApplicationChooser chooser) { mChooser = std::move(chooser); }

    // The interface pop-up: the three "Any" items and a separator, then this
    // machine's interfaces as the listing reports them (the latest first).
    void resetInterfaces();
    void addInterface(const QString& fullName, const QString& name);

    // The sheet's own copy of the rule under edit, none for a new rule or
    // while no sheet is open.
    const RuleRef& ruleUnderEdit() const { return mCurRule; }
    // What the controls hold now.
    RuleSheetState state() const;

    // actionRuleAdd:
    void openForNewRule();
    // tableView:shouldEditTableColumn:row: with the rule the row shows (none:
    // an empty rule, saved as a new one). The sheet edits a copy.
    void openForRule(const RuleRef& tableRule);

    // The sheet's buttons and boxes.
    void actionRuleActionChange();
    void actionRuleStatsToggle();
    void actionRuleActionsSoundToggle();
    void actionRuleActionsScriptToggle();
    void actionRuleActionsEmailToggle();
    void actionRuleActionsAlertToggle();
    void actionConnAdd();
    void actionConnDel();
    void actionApplAdd();
    // applAddDidEnd:returnCode:contextInfo: with the chosen file.
    void applAddDidEnd(const QString& chosen);
    void actionApplDel();
    void connWindowSelection();
    void applWindowSelection();

signals:
    // Before the sheet shows; none for a new rule.
    void sheetOpened(const tarvelle::RuleRef& rule);
    // A request could not be queued; what was queued before it stays sent.
    void sendFailed(const QString& name, const QString& reason);

private:
    void build();
    void ruleEditDidEnd(int returnCode);
    void showMessage(QLabel* label, const QString& text);
    void loadInformation(const TarvelleRule* rule);
    void loadAccounts(const TarvelleRule* rule);
    void loadActions(const TarvelleRule* rule);
    void selectInterface(const std::string* stored);
    // "Session" for a rule that lasts until reboot, "Permanent" otherwise.
    void showTermOfCategory();
    QCheckBox* loggingBox() const;
    void begin(const RuleRef& context);

    Tarvelle& mClient;
    Models mModels;
    Accounts mAccounts;
    ApplicationChooser mChooser;
    RuleRef mCurRule;
    bool mOpen = false;

    QTabWidget* mRuleTab = nullptr;
    QComboBox* mRuleListTypeBtn = nullptr;
    QComboBox* mRuleActionBtn = nullptr;
    QComboBox* mRuleTermBtn = nullptr;
    QComboBox* mRuleCatBtn = nullptr;
    QComboBox* mRuleInterfaceBtn = nullptr;
    QCheckBox* mRuleEnabledBtn = nullptr;
    QCheckBox* mRulePcktsBtn = nullptr;
    QCheckBox* mRuleStatsBtn = nullptr;
    QLineEdit* mRuleStatsTxt = nullptr;
    QCheckBox* mRuleMagicWhiteListBtn = nullptr;
    QCheckBox* mRuleMagicBlackListBtn = nullptr;
    QLabel* mRuleCreatedTxt = nullptr;
    QLabel* mRuleMatchesTxt = nullptr;
    QLabel* mRuleLastMatchTxt = nullptr;
    QLabel* mRuleIdTxt = nullptr;
    QLabel* mRuleModifiedTxt = nullptr;
    QTableView* mRuleConnTbl = nullptr;
    QPushButton* mRuleConnAddBtn = nullptr;
    QPushButton* mRuleConnDelBtn = nullptr;
    QLabel* mRuleConnErrorTxt = nullptr;
    QTreeView* mRuleApplOut = nullptr;
    QPushButton* mRuleApplAddBtn = nullptr;
    QPushButton* mRuleApplDelBtn = nullptr;
    QLabel* mRuleApplErrorTxt = nullptr;
    QTableView* mRuleUserTbl = nullptr;
    QTableView* mRuleGroupTbl = nullptr;
    QCheckBox* mRuleActionsSoundEnableBtn = nullptr;
    QComboBox* mRuleActionsSoundListBtn = nullptr;
    QCheckBox* mRuleActionsScriptEnableBtn = nullptr;
    QLineEdit* mRuleActionsScriptTxt = nullptr;
    QPushButton* mRuleActionsScriptChooseBtn = nullptr;
    QCheckBox* mRuleActionsEmailEnableBtn = nullptr;
    QLineEdit* mRuleActionsEmailTxt = nullptr;
    QCheckBox* mRuleActionsAlertEnableBtn = nullptr;
    QLineEdit* mRuleActionsAlertTxt = nullptr;
    QPushButton* mRuleSaveBtn = nullptr;
    QPushButton* mRuleCancelBtn = nullptr;
};

}  // namespace tarvelle
