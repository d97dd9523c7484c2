/*
 * Builds and runs the modal rule edit dialog: five tabs over the models it is given, plus a log
 * tab that it finds by object name. openForNewRule fills every control with defaults. openForRule
 * fills them from RuleSheetSaver::load of the object that editCopy returns for the table's rule.
 * Both end in begin, which records the rule, emits sheetOpened and opens the dialog. While the
 * dialog is open, the sound and alert toggles write straight into that rule object, and the other
 * controls only update one another. When the dialog finishes, ruleEditDidEnd runs once per
 * opening; on Save it hands state() and the rule to RuleSheetSaver::save.
 */
#include "RuleSheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

#include "RuleTableCells.h"
#include "SheetModels.h"
#include "base/Diagnostics.h"
#include "client/TarvelleException.h"
#include "client/Utilities.h"

namespace tarvelle {

namespace {

// Pairs the title shown in a pop-up with the numeric code stored as that item's data; state()
// reads the code back with toUInt.
struct CodeTitle {
    const char* title;
    std::uint32_t code;
};
constexpr CodeTitle kListItems[] = {
    {"Connection", RuleList::kConnection}, {"Data", RuleList::kData}, {"Process", RuleList::kProcess}};
// Every rule of the user's has the term 1, which the table shows and the daemon
// keeps. "Session" is a lifetime: until the machine restarts, which is the
// category Reboot; the two pop-ups show it together.
constexpr CodeTitle kTermItems[] = {{"Permanent", RuleTerm::kUser}, {"Session", RuleTerm::kUser}};
// Both term items carry kUser, so they can only be told apart by title; findData(kUser) always
// finds Permanent first, and showTermOfCategory then picks the title.
const QString kSessionTitle = QStringLiteral("Session");
const QString kPermanentTitle = QStringLiteral("Permanent");
// All Rules carries kNone. showTermOfCategory and the term pop-up's handler treat only kReboot
// specially.
constexpr CodeTitle kCategoryItems[] = {{"Main Rules", RuleCategory::kMain},
                                        {"System Rules", RuleCategory::kSystem},
                                        {"\"Quit\" Rules", RuleCategory::kQuit},
                                        {"\"Reboot\" Rules", RuleCategory::kReboot},
                                        {"All Rules", RuleCategory::kNone}};
// The sound pop-up lists these titles without data; a rule's sound outside this list is shown as a
// kept item.
constexpr const char* kSounds[] = {"Pop", "Tink"};
// The title shown for a wildcard interface and the string a rule stores for it. The three
// wildcards head the interface pop-up at indexes 0 to 2, followed by a separator.
struct AnyInterface {
    const char* title;
    const char* stored;
};
constexpr AnyInterface kAnyInterfaces[] = {
    {"Any interface", "#any"}, {"Any wired", "#wired"}, {"Any wireless", "#wireless"}};

// Items added only to show a value the pop-up lacks; dropped at the next open.
constexpr int kKeptRole = Qt::UserRole + 1;

// Object names let findChild locate widgets by name, as loggingBox does for the checkbox built on
// the log tab.
template <class W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The labels show plain, selectable text, so rule data is never read as rich text.
QLabel* plainLabel(const char* name) {
    auto* l = named(new QLabel, name);
    l->setTextFormat(Qt::PlainText);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// Items keep the order of the array, and each item's data is its code.
template <std::size_t N>
QComboBox* codePopup(const char* name, const CodeTitle (&items)[N]) {
    auto* box = named(new QComboBox, name);
    for (const CodeTitle& i : items) box->addItem(QString::fromLatin1(i.title), i.code);
    return box;
}

// Walks backwards so that removing an item does not shift the items still to be checked.
void dropKeptItems(QComboBox* box) {
    for (int i = box->count() - 1; i >= 0; --i)
        if (box->itemData(i, kKeptRole).toBool()) box->removeItem(i);
}

// Selects the item standing for data; one the pop-up lacks is added, so a
// Save keeps the rule's value instead of another one.
void selectData(QComboBox* box, const QVariant& data, const QString& keptTitle) {
    // For example, a rule whose list code is 7, which is not among the items, gets "List 7"
    // appended, marked kept and selected, so state() reads 7 back on Save.
    int at = box->findData(data);
    if (at < 0) {
        box->addItem(keptTitle, data);
        at = box->count() - 1;
        box->setItemData(at, true, kKeptRole);
    }
    box->setCurrentIndex(at);
}

// A missing date and a date that formats to an empty string both show as Unknown.
QString dateText(std::optional<Utilities::Clock::time_point> date) {
    if (!date) return QStringLiteral("Unknown");
    const QString text = QString::fromStdString(Utilities::dateToString(*date));
    return text.isEmpty() ? QStringLiteral("Unknown") : text;
}

}  // namespace

// The chooser comes from fileDialogChooser; actionApplAdd does nothing when it is empty.
RuleSheet::RuleSheet(Tarvelle& client, Models models, Accounts accounts, QWidget* parent)
    : QDialog(parent), mClient(client), mModels(models), mAccounts(std::move(accounts)),
      mChooser(fileDialogChooser()) {
    setObjectName(QStringLiteral("mRulePnl"));
    setWindowTitle(QStringLiteral("Rule"));
    // Window-modal: the dialog blocks only its parent window, not the whole application.
    setWindowModality(Qt::WindowModal);
    build();
    // Every way the dialog can finish, including closing it without either button, reaches
    // ruleEditDidEnd with its result code.
    connect(this, &QDialog::finished, this, &RuleSheet::ruleEditDidEnd);
}

void RuleSheet::build() {
    auto* layout = new QVBoxLayout(this);
    mRuleTab = named(new QTabWidget, "mRuleTab");
    layout->addWidget(mRuleTab);
    // Adds a named tab and returns a vertical layout installed on that tab's page.
    auto page = [this](const char* name, const QString& title) {
        auto* w = named(new QWidget, name);
        mRuleTab->addTab(w, title);
        return new QVBoxLayout(w);
    };

    // Options.
    QVBoxLayout* opt = page("mRuleTabOpt", QStringLiteral("Options"));
    auto* form = new QFormLayout;
    mRuleListTypeBtn = codePopup("mRuleListTypeBtn", kListItems);
    mRuleActionBtn = named(new QComboBox, "mRuleActionBtn");
    mRuleTermBtn = codePopup("mRuleTermBtn", kTermItems);
    mRuleCatBtn = codePopup("mRuleCatBtn", kCategoryItems);
    mRuleInterfaceBtn = named(new QComboBox, "mRuleInterfaceBtn");
    form->addRow(QStringLiteral("List:"), mRuleListTypeBtn);
    form->addRow(QStringLiteral("Action:"), mRuleActionBtn);
    form->addRow(QStringLiteral("Term:"), mRuleTermBtn);
    form->addRow(QStringLiteral("Category:"), mRuleCatBtn);
    form->addRow(QStringLiteral("Interface:"), mRuleInterfaceBtn);
    opt->addLayout(form);
    mRuleEnabledBtn = named(new QCheckBox(QStringLiteral("Rule enabled")), "mRuleEnabledBtn");
    mRulePcktsBtn = named(new QCheckBox(QStringLiteral("Capture packets")), "mRulePcktsBtn");
    mRuleStatsBtn = named(new QCheckBox(QStringLiteral("Statistics every")), "mRuleStatsBtn");
    // state() passes this text on unparsed as statFreqText.
    mRuleStatsTxt = named(new QLineEdit, "mRuleStatsTxt");
    mRuleStatsTxt->setMaximumWidth(80);
    auto* stats = new QHBoxLayout;
    stats->addWidget(mRuleStatsBtn);
    stats->addWidget(mRuleStatsTxt);
    stats->addWidget(new QLabel(QStringLiteral("seconds")));
    stats->addStretch();
    mRuleMagicWhiteListBtn =
        named(new QCheckBox(QStringLiteral("Also make an Allow rule for answers to remember")), "mRuleMagicWhiteListBtn");
    mRuleMagicBlackListBtn =
        named(new QCheckBox(QStringLiteral("Also make a Deny rule for answers to remember")), "mRuleMagicBlackListBtn");
    opt->addWidget(mRuleEnabledBtn);
    opt->addWidget(mRulePcktsBtn);
    opt->addLayout(stats);
    opt->addWidget(mRuleMagicWhiteListBtn);
    opt->addWidget(mRuleMagicBlackListBtn);
    auto* info = new QGroupBox(QStringLiteral("Information"));
    auto* infoForm = new QFormLayout(info);
    mRuleCreatedTxt = plainLabel("mRuleCreatedTxt");
    mRuleModifiedTxt = plainLabel("mRuleModifiedTxt");
    mRuleMatchesTxt = plainLabel("mRuleMatchesTxt");
    mRuleLastMatchTxt = plainLabel("mRuleLastMatchTxt");
    mRuleIdTxt = plainLabel("mRuleIdTxt");
    infoForm->addRow(QStringLiteral("Created:"), mRuleCreatedTxt);
    infoForm->addRow(QStringLiteral("Modified:"), mRuleModifiedTxt);
    infoForm->addRow(QStringLiteral("Matches:"), mRuleMatchesTxt);
    infoForm->addRow(QStringLiteral("Last match:"), mRuleLastMatchTxt);
    infoForm->addRow(QStringLiteral("Rule id:"), mRuleIdTxt);
    opt->addWidget(info);
    opt->addStretch();

    // Connections.
    QVBoxLayout* conn = page("mRuleTabConn", QStringLiteral("Connections"));
    mRuleConnTbl = named(new QTableView, "mRuleConnTbl");
    mRuleConnTbl->setModel(mModels.conns);
    mRuleConnTbl->setSelectionBehavior(QAbstractItemView::SelectRows);
    mRuleConnTbl->setSelectionMode(QAbstractItemView::SingleSelection);
    // Connection cells can be edited in place by double-clicking, by clicking a selected cell or
    // with the edit key.
    mRuleConnTbl->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                                  QAbstractItemView::EditKeyPressed);
    reorderRowsByDragging(mRuleConnTbl);
    mRuleConnTbl->verticalHeader()->hide();
    mRuleConnTbl->verticalHeader()->setDefaultSectionSize(22);
    mRuleConnTbl->horizontalHeader()->setStretchLastSection(true);
    // These three columns edit through pop-up cells whose choices come from the model's titles for
    // that column.
    for (int col : {ConnTableDataSource::kDirection, ConnTableDataSource::kProtocol, ConnTableDataSource::kEndpoint})
        mRuleConnTbl->setItemDelegateForColumn(
            col, new RuleTablePopUpCell(ConnTableDataSource::popupTitles(col), mRuleConnTbl));
    // The error label stays hidden until the connection model rejects an entry.
    mRuleConnErrorTxt = plainLabel("mRuleConnErrorTxt");
    mRuleConnErrorTxt->setStyleSheet(QStringLiteral("color: #b00020"));
    mRuleConnErrorTxt->hide();
    mRuleConnAddBtn = named(new QPushButton(QStringLiteral("+")), "mRuleConnAddBtn");
    mRuleConnDelBtn = named(new QPushButton(QStringLiteral("-")), "mRuleConnDelBtn");
    // The on/off column is set to a fixed starting width of 50.
    mRuleConnTbl->horizontalHeader()->resizeSection(ConnTableDataSource::kOnOff, 50);
    auto* connBar = new QHBoxLayout;
    connBar->addWidget(mRuleConnAddBtn);
    connBar->addWidget(mRuleConnDelBtn);
    connBar->addWidget(mRuleConnErrorTxt, 1);
    connBar->addStretch();
    conn->addWidget(mRuleConnTbl);
    conn->addLayout(connBar);

    // Applications.
    QVBoxLayout* appl = page("mRuleTabAppl", QStringLiteral("Applications"));
    mRuleApplOut = named(new QTreeView, "mRuleApplOut");
    mRuleApplOut->setModel(mModels.appls);
    mRuleApplOut->setSelectionMode(QAbstractItemView::SingleSelection);
    mRuleApplOut->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The first column of the application outline starts 70 wide.
    mRuleApplOut->header()->resizeSection(0, 70);
    mRuleApplErrorTxt = plainLabel("mRuleApplErrorTxt");
    mRuleApplErrorTxt->setStyleSheet(QStringLiteral("color: #b00020"));
    mRuleApplErrorTxt->setWordWrap(true);
    mRuleApplErrorTxt->hide();
    mRuleApplAddBtn = named(new QPushButton(QStringLiteral("+")), "mRuleApplAddBtn");
    mRuleApplDelBtn = named(new QPushButton(QStringLiteral("-")), "mRuleApplDelBtn");
    auto* applBar = new QHBoxLayout;
    applBar->addWidget(mRuleApplAddBtn);
    applBar->addWidget(mRuleApplDelBtn);
    applBar->addWidget(mRuleApplErrorTxt, 1);
    applBar->addStretch();
    appl->addWidget(mRuleApplOut);
    appl->addLayout(applBar);

    // Users and groups.
    QVBoxLayout* user = page("mRuleTabUser", QStringLiteral("Users"));
    mRuleUserTbl = named(new QTableView, "mRuleUserTbl");
    mRuleGroupTbl = named(new QTableView, "mRuleGroupTbl");
    // Both account tables get the same setup: single rows, drag to reorder, no row header.
    for (auto [table, model] : {std::pair<QTableView*, QAbstractItemModel*>{mRuleUserTbl, mModels.users},
                                {mRuleGroupTbl, mModels.groups}}) {
        table->setModel(model);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(QAbstractItemView::SingleSelection);
        reorderRowsByDragging(table);
        table->verticalHeader()->hide();
        table->verticalHeader()->setDefaultSectionSize(22);
        table->horizontalHeader()->setStretchLastSection(true);
    }
    user->addWidget(new QLabel(QStringLiteral("Users:")));
    user->addWidget(mRuleUserTbl);
    user->addWidget(new QLabel(QStringLiteral("Groups:")));
    user->addWidget(mRuleGroupTbl);

    // Extra actions.
    QVBoxLayout* act = page("mRuleTabAct", QStringLiteral("Actions"));
    auto* acts = new QGridLayout;
    mRuleActionsSoundEnableBtn = named(new QCheckBox(QStringLiteral("Play sound")), "mRuleActionsSoundEnableBtn");
    mRuleActionsSoundListBtn = named(new QComboBox, "mRuleActionsSoundListBtn");
    for (const char* s : kSounds) mRuleActionsSoundListBtn->addItem(QString::fromLatin1(s));
    mRuleActionsScriptEnableBtn = named(new QCheckBox(QStringLiteral("Run script")), "mRuleActionsScriptEnableBtn");
    mRuleActionsScriptTxt = named(new QLineEdit, "mRuleActionsScriptTxt");
    mRuleActionsScriptChooseBtn = named(new QPushButton(QStringLiteral("Choose...")), "mRuleActionsScriptChooseBtn");
    mRuleActionsEmailEnableBtn = named(new QCheckBox(QStringLiteral("Send e-mail")), "mRuleActionsEmailEnableBtn");
    mRuleActionsEmailTxt = named(new QLineEdit, "mRuleActionsEmailTxt");
    mRuleActionsAlertEnableBtn = named(new QCheckBox(QStringLiteral("Show alert")), "mRuleActionsAlertEnableBtn");
    mRuleActionsAlertTxt = named(new QLineEdit, "mRuleActionsAlertTxt");
    acts->addWidget(mRuleActionsSoundEnableBtn, 0, 0);
    acts->addWidget(mRuleActionsSoundListBtn, 0, 1);
    acts->addWidget(mRuleActionsScriptEnableBtn, 1, 0);
    acts->addWidget(mRuleActionsScriptTxt, 1, 1);
    acts->addWidget(mRuleActionsScriptChooseBtn, 1, 2);
    acts->addWidget(mRuleActionsEmailEnableBtn, 2, 0);
    acts->addWidget(mRuleActionsEmailTxt, 2, 1);
    acts->addWidget(mRuleActionsAlertEnableBtn, 3, 0);
    // The alert text spans two grid columns, taking the place that the Choose button has in the
    // script row.
    acts->addWidget(mRuleActionsAlertTxt, 3, 1, 1, 2);
    acts->setColumnStretch(1, 1);
    act->addLayout(acts);
    act->addStretch();
    // Nothing stores a script yet.
    mRuleActionsScriptChooseBtn->setEnabled(false);

    // The tooltip is chosen from the button text, so a button labelled "+" reads Add and any other
    // reads Delete.
    for (QPushButton* b : {mRuleConnAddBtn, mRuleConnDelBtn, mRuleApplAddBtn, mRuleApplDelBtn}) {
        b->setFixedWidth(32);
        b->setToolTip(b->text() == QLatin1String("+") ? QStringLiteral("Add") : QStringLiteral("Delete"));
    }
    mRuleSaveBtn = named(new QPushButton(QStringLiteral("Save")), "mRuleSaveBtn");
    mRuleCancelBtn = named(new QPushButton(QStringLiteral("Cancel")), "mRuleCancelBtn");
    // Save is the default button, so Enter in a field saves the rule.
    mRuleSaveBtn->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(mRuleCancelBtn);
    buttons->addWidget(mRuleSaveBtn);
    layout->addLayout(buttons);
    resize(640, 480);

    // Both buttons end the dialog through done(), so the finished signal carries kSave or kCancel
    // to ruleEditDidEnd.
    connect(mRuleSaveBtn, &QPushButton::clicked, this, [this] { done(kSave); });
    connect(mRuleCancelBtn, &QPushButton::clicked, this, [this] { done(kCancel); });
    connect(mRuleActionBtn, &QComboBox::activated, this, &RuleSheet::actionRuleActionChange);
    // Keeps the term and the category consistent: choosing Session moves a non-Reboot category to
    // Reboot, and choosing Permanent moves a Reboot category to Main. Nothing changes when the two
    // already agree.
    connect(mRuleTermBtn, &QComboBox::activated, this, [this] {
        const bool session = mRuleTermBtn->currentText() == kSessionTitle;
        const bool reboot = mRuleCatBtn->currentData().toUInt() == RuleCategory::kReboot;
        if (session != reboot)
            mRuleCatBtn->setCurrentIndex(mRuleCatBtn->findData(session ? RuleCategory::kReboot : RuleCategory::kMain));
    });
    // The category handler does the reverse and sets the term title from the chosen category.
    connect(mRuleCatBtn, &QComboBox::activated, this, &RuleSheet::showTermOfCategory);
    connect(mRuleStatsBtn, &QCheckBox::clicked, this, &RuleSheet::actionRuleStatsToggle);
    connect(mRuleActionsSoundEnableBtn, &QCheckBox::clicked, this, &RuleSheet::actionRuleActionsSoundToggle);
    connect(mRuleActionsScriptEnableBtn, &QCheckBox::clicked, this, &RuleSheet::actionRuleActionsScriptToggle);
    connect(mRuleActionsEmailEnableBtn, &QCheckBox::clicked, this, &RuleSheet::actionRuleActionsEmailToggle);
    connect(mRuleActionsAlertEnableBtn, &QCheckBox::clicked, this, &RuleSheet::actionRuleActionsAlertToggle);
    connect(mRuleConnAddBtn, &QPushButton::clicked, this, &RuleSheet::actionConnAdd);
    connect(mRuleConnDelBtn, &QPushButton::clicked, this, &RuleSheet::actionConnDel);
    connect(mRuleApplAddBtn, &QPushButton::clicked, this, &RuleSheet::actionApplAdd);
    connect(mRuleApplDelBtn, &QPushButton::clicked, this, &RuleSheet::actionApplDel);
    // The Delete buttons follow the current selection in their views.
    connect(mRuleConnTbl->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RuleSheet::connWindowSelection);
    connect(mRuleApplOut->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RuleSheet::applWindowSelection);
    // A model reset drops the selection without telling the observers.
    connect(mModels.conns, &QAbstractItemModel::modelReset, this, &RuleSheet::connWindowSelection);
    // A removed row can take the selection with it, so the Delete button is checked again after
    // each removal.
    connect(mModels.conns, &QAbstractItemModel::rowsRemoved, this, &RuleSheet::connWindowSelection);
    connect(mModels.appls, &QAbstractItemModel::modelReset, this, &RuleSheet::applWindowSelection);
    // A rejected entry shows its message under the table; the next change to the data hides it
    // again.
    connect(mModels.conns, &ConnTableDataSource::entryRejected, this,
            [this](int, int, const QString& message) { showMessage(mRuleConnErrorTxt, message); });
    connect(mModels.conns, &QAbstractItemModel::dataChanged, this, [this] { showMessage(mRuleConnErrorTxt, {}); });
    // Delete starts disabled until something is selected.
    mRuleConnDelBtn->setEnabled(false);
    mRuleApplDelBtn->setEnabled(false);
    resetInterfaces();
}

void RuleSheet::showMessage(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

// ---- interfaces ------------------------------------------------------------------

void RuleSheet::resetInterfaces() {
    // After the reset, the three wildcards sit at indexes 0 to 2 and the separator at index 3;
    // real interfaces go after it.
    mRuleInterfaceBtn->clear();
    for (const AnyInterface& a : kAnyInterfaces)
        mRuleInterfaceBtn->addItem(QString::fromLatin1(a.title), QString::fromLatin1(a.stored));
    mRuleInterfaceBtn->insertSeparator(mRuleInterfaceBtn->count());
}

void RuleSheet::addInterface(const QString& fullName, const QString& name) {
    if (fullName.isEmpty()) return;
    // A rule names the interface as the kernel reports it on an event.
    const QString stored = name.isEmpty() ? fullName : name;
    // Each title once.
    for (int i = mRuleInterfaceBtn->count() - 1; i > static_cast<int>(std::size(kAnyInterfaces)); --i)
        if (mRuleInterfaceBtn->itemText(i) == fullName) mRuleInterfaceBtn->removeItem(i);
    // The newest interface is inserted at index 4, just below the separator. An interface added
    // again moves there, and its earlier copy is removed by the loop above.
    mRuleInterfaceBtn->insertItem(static_cast<int>(std::size(kAnyInterfaces)) + 1, fullName, stored);
}

void RuleSheet::showTermOfCategory() {
    // Only the user's term has the two titles; another one stays as shown.
    if (mRuleTermBtn->currentData().toUInt() != RuleTerm::kUser) return;
    // A Reboot category shows Session; any other category shows Permanent.
    const bool reboot = mRuleCatBtn->currentData().toUInt() == RuleCategory::kReboot;
    mRuleTermBtn->setCurrentIndex(mRuleTermBtn->findText(reboot ? kSessionTitle : kPermanentTitle));
}

void RuleSheet::selectInterface(const std::string* stored) {
    // A null or empty value means the rule applies to any interface and selects the first
    // wildcard.
    const QString text = stored && !stored->empty() ? QString::fromStdString(*stored) : QStringLiteral("#any");
    int at = mRuleInterfaceBtn->findData(text);
    // A full name as older sheets stored it.
    if (at < 0) at = mRuleInterfaceBtn->findText(text);
    if (at >= 0) {
        mRuleInterfaceBtn->setCurrentIndex(at);
        return;
    }
    // A value found neither as data nor as a title is added as a kept item, with the value as its
    // title, so Save writes it back unchanged.
    selectData(mRuleInterfaceBtn, text, text);
}

// ---- state ----------------------------------------------------------------------------

QCheckBox* RuleSheet::loggingBox() const {
    // Lives on the log tab, which the log viewer builds.
    return findChild<QCheckBox*>(QStringLiteral("mRuleLoggingBtn"));
}

// Reads the controls and the four models as they stand. Nothing here validates the values;
// RuleSheetSaver::save receives them as they are.
RuleSheetState RuleSheet::state() const {
    RuleSheetState s;
    s.list = mRuleListTypeBtn->currentData().toUInt();
    s.term = mRuleTermBtn->currentData().toUInt();
    s.category = mRuleCatBtn->currentData().toUInt();
    s.actionTitle = mRuleActionBtn->currentText();
    // Items with no string data fall back to their title.
    s.interfaceTitle = mRuleInterfaceBtn->currentData().toString();
    if (s.interfaceTitle.isEmpty()) s.interfaceTitle = mRuleInterfaceBtn->currentText();
    s.enabled = mRuleEnabledBtn->isChecked();
    const QCheckBox* logging = loggingBox();
    // When the log tab's checkbox cannot be found, logging counts as off.
    s.logging = logging && logging->isChecked();
    s.pckts = mRulePcktsBtn->isChecked();
    s.stats = mRuleStatsBtn->isChecked();
    s.statFreqText = mRuleStatsTxt->text();
    s.whiteList = mRuleMagicWhiteListBtn->isChecked();
    s.blackList = mRuleMagicBlackListBtn->isChecked();
    s.alert = mRuleActionsAlertEnableBtn->isChecked();
    s.alertText = mRuleActionsAlertTxt->text();
    s.connections = mModels.conns->entries();
    s.applications = mModels.appls->appls();
    s.users = mModels.users->users();
    s.groups = mModels.groups->groups();
    return s;
}

void RuleSheet::loadAccounts(const TarvelleRule* rule) {
    // Filled the first time only; later openings just set the flags.
    if (mModels.users->count() == 0 && mAccounts.users) mModels.users->addLocalAccounts(mAccounts.users());
    if (mModels.groups->count() == 0 && mAccounts.groups) mModels.groups->addLocalAccounts(mAccounts.groups());
    // On every opening, the rule's own user and group entries are marked; nullptr marks none,
    // which is what a new rule gets.
    mModels.users->showRuleEntries(rule ? rule->user() : nullptr);
    mModels.groups->showRuleEntries(rule ? rule->group() : nullptr);
    // Selections are cleared on every opening, so none carries over from the previous rule.
    mRuleUserTbl->clearSelection();
    mRuleGroupTbl->clearSelection();
}

void RuleSheet::loadInformation(const TarvelleRule* rule) {
    // A default rule stands in for a null one, so a new rule shows zeros and Unknown.
    TarvelleRule empty;
    const TarvelleRule& r = rule ? *rule : empty;
    std::optional<Utilities::Clock::time_point> created;
    // An absent or zero created value shows Unknown; any other value counts as seconds from the
    // clock's epoch.
    if (r.created().value_or(0) != 0)
        created = Utilities::Clock::time_point{} + std::chrono::seconds(*r.created());
    mRuleCreatedTxt->setText(dateText(created));
    mRuleMatchesTxt->setText(QString::number(r.matchCount().value_or(0)));
    const auto last = r.lastMatch();
    // A last match equal to the default time point counts as no match and shows Unknown.
    mRuleLastMatchTxt->setText(dateText(last == Utilities::Clock::time_point{} ? std::nullopt : std::optional(last)));
    // The modified field is cleared on every opening.
    mRuleModifiedTxt->clear();
    mRuleIdTxt->setText(QString::number(r.ruleId().value_or(0)));
}

void RuleSheet::loadActions(const TarvelleRule* rule) {
    const auto sound = rule ? rule->ruleActionByType(TarvelleRuleAction::kTypeSound) : nullptr;
    // Kept sound items from the previous rule are dropped before the new rule's sound is selected.
    dropKeptItems(mRuleActionsSoundListBtn);
    if (sound) {
        const bool on = sound->enabled().value_or(0) != 0;
        mRuleActionsSoundEnableBtn->setEnabled(true);
        mRuleActionsSoundEnableBtn->setChecked(on);
        mRuleActionsSoundListBtn->setEnabled(on);
        const QString title = sound->data() ? QString::fromStdString(*sound->data()) : QString();
        const int at = mRuleActionsSoundListBtn->findText(title);
        // An empty title with no matching item sets index -1 and leaves the pop-up blank; an
        // unknown nonempty title is added as a kept item.
        if (at >= 0 || title.isEmpty())
            mRuleActionsSoundListBtn->setCurrentIndex(at);
        else
            selectData(mRuleActionsSoundListBtn, title, title);
    } else {
        // No operation makes a sound action, so there is nothing to switch.
        mRuleActionsSoundEnableBtn->setChecked(false);
        mRuleActionsSoundEnableBtn->setEnabled(false);
        mRuleActionsSoundListBtn->setEnabled(false);
    }
    // On every opening, the script and e-mail boxes are unchecked and their fields disabled,
    // whatever the rule holds.
    for (auto [box, text] : {std::pair{mRuleActionsScriptEnableBtn, mRuleActionsScriptTxt},
                             {mRuleActionsEmailEnableBtn, mRuleActionsEmailTxt}}) {
        box->setChecked(false);
        text->setEnabled(false);
    }
}

void RuleSheet::begin(const RuleRef& context) {
    // mCurRule and mOpen are set before sheetOpened is emitted, so any listener already sees the
    // sheet as open on this rule.
    mCurRule = context;
    mOpen = true;
    showMessage(mRuleConnErrorTxt, {});
    showMessage(mRuleApplErrorTxt, {});
    // Emitted before open(), so anything connected to it can prepare for this rule before the
    // dialog shows.
    emit sheetOpened(context);
    open();
}

void RuleSheet::openForNewRule() {
    dropKeptItems(mRuleListTypeBtn);
    dropKeptItems(mRuleTermBtn);
    dropKeptItems(mRuleCatBtn);
    dropKeptItems(mRuleInterfaceBtn);
    // A new rule starts as a Connection rule with Allow, Permanent and the first wildcard
    // interface.
    mRuleListTypeBtn->setCurrentIndex(mRuleListTypeBtn->findData(RuleList::kConnection));
    mRuleActionBtn->setCurrentIndex(mRuleActionBtn->findText(QStringLiteral("Allow")));
    mRuleTermBtn->setCurrentIndex(mRuleTermBtn->findText(kPermanentTitle));
    mRuleInterfaceBtn->setCurrentIndex(mRuleInterfaceBtn->findText(kAnyInterface));
    // The category pop-up keeps its item, and the term shows it.
    showTermOfCategory();
    // A new rule starts enabled, with packets, statistics and both remember boxes off.
    mRuleEnabledBtn->setChecked(true);
    mRulePcktsBtn->setChecked(false);
    mRuleStatsBtn->setChecked(false);
    mRuleStatsTxt->setReadOnly(true);
    mRuleStatsTxt->setEnabled(false);
    mRuleStatsTxt->clear();
    mRuleMagicWhiteListBtn->setChecked(false);
    mRuleMagicBlackListBtn->setChecked(false);
    // Brings the remember boxes in line with the Allow action just selected.
    actionRuleActionChange();
    mModels.appls->delAll();
    mRuleApplAddBtn->setEnabled(true);
    mModels.conns->delAll();
    mRuleConnAddBtn->setEnabled(true);
    loadAccounts(nullptr);
    mRuleActionsAlertEnableBtn->setChecked(false);
    mRuleActionsAlertTxt->setEnabled(false);
    mRuleActionsAlertTxt->clear();
    if (QCheckBox* logging = loggingBox()) logging->setChecked(false);
    loadInformation(nullptr);
    loadActions(nullptr);
    mRuleTab->setCurrentIndex(0);
    // With no rule object here, the toggles that need mCurRule write nothing, and ruleEditDidEnd
    // hands the saver a null context.
    begin(nullptr);
}

void RuleSheet::openForRule(const RuleRef& tableRule) {
    // The sheet works on what editCopy returns: that object, not tableRule, becomes mCurRule and
    // goes to the saver on Save.
    const RuleRef r = RuleSheetSaver::editCopy(tableRule);
    const RuleSheetState s = RuleSheetSaver::load(r.get());
    dropKeptItems(mRuleListTypeBtn);
    dropKeptItems(mRuleTermBtn);
    dropKeptItems(mRuleCatBtn);
    dropKeptItems(mRuleInterfaceBtn);
    // selectData keeps codes that lie outside the pop-ups, so a Save stores them unchanged.
    selectData(mRuleListTypeBtn, s.list, QStringLiteral("List %1").arg(s.list));
    mRuleActionBtn->setCurrentIndex(mRuleActionBtn->findText(s.actionTitle));
    selectData(mRuleTermBtn, s.term, QStringLiteral("Term %1").arg(s.term));
    selectData(mRuleCatBtn, s.category, QStringLiteral("Category %1").arg(s.category));
    // Run after the category is selected, so a kUser rule shows Session exactly when its category
    // is Reboot.
    showTermOfCategory();
    selectInterface(r ? r->interface() : nullptr);

    mRuleEnabledBtn->setChecked(s.enabled);
    if (QCheckBox* logging = loggingBox()) logging->setChecked(s.logging);
    mRulePcktsBtn->setChecked(s.pckts);
    mRuleStatsBtn->setChecked(s.stats);
    mRuleStatsTxt->setReadOnly(!s.stats);
    mRuleStatsTxt->setEnabled(s.stats);
    mRuleStatsTxt->setText(s.statFreqText);
    // Runs before the saved remember flags are restored, so they show as stored; for an action
    // other than Ask they stay disabled.
    actionRuleActionChange();
    mRuleMagicWhiteListBtn->setChecked(s.whiteList);
    mRuleMagicBlackListBtn->setChecked(s.blackList);

    // The selection is cleared both before and after the refill, so no row of the previous rule
    // stays selected.
    mRuleConnTbl->clearSelection();
    mModels.conns->delAll();
    for (const auto& c : s.connections) mModels.conns->addConn(c);
    mRuleConnTbl->clearSelection();
    mRuleConnAddBtn->setEnabled(true);
    mModels.appls->delAll();
    for (const auto& a : s.applications) mModels.appls->addAppl(a);
    mRuleApplOut->clearSelection();
    mRuleApplAddBtn->setEnabled(true);
    loadAccounts(r.get());

    loadInformation(r.get());
    loadActions(r.get());
    // The alert box is checked only when the rule has an alert action and the loaded state has it
    // on; the text is shown whenever that action exists.
    const bool hasAlert = r && r->ruleActionByType(TarvelleRuleAction::kTypeAlert);
    mRuleActionsAlertEnableBtn->setChecked(hasAlert && s.alert);
    mRuleActionsAlertTxt->setEnabled(hasAlert && s.alert);
    mRuleActionsAlertTxt->setText(hasAlert ? s.alertText : QString());
    // The cursor goes to the start, so the beginning of a long alert text is visible.
    mRuleActionsAlertTxt->setCursorPosition(0);
    begin(r);
}

// ---- boxes and buttons ------------------------------------------------------------------

void RuleSheet::actionRuleActionChange() {
    // Only the Ask action enables the two remember boxes; any other action also clears them.
    const bool ask = mRuleActionBtn->currentText() == RuleSheetSaver::kAskTitle;
    if (!ask) {
        mRuleMagicWhiteListBtn->setChecked(false);
        mRuleMagicBlackListBtn->setChecked(false);
    }
    mRuleMagicWhiteListBtn->setEnabled(ask);
    mRuleMagicBlackListBtn->setEnabled(ask);
}

void RuleSheet::actionRuleStatsToggle() {
    const bool on = mRuleStatsBtn->isChecked();
    mRuleStatsTxt->setReadOnly(!on);
    mRuleStatsTxt->setEnabled(on);
}

void RuleSheet::actionRuleActionsSoundToggle() {
    // A new rule has no object to write into, so the toggle does nothing; loadActions keeps this
    // box disabled in that case anyway.
    if (!mCurRule) return;
    const bool on = mRuleActionsSoundEnableBtn->isChecked();
    mRuleActionsSoundListBtn->setEnabled(on);
    // The change is written into the edit copy at once, before any Save.
    RuleSheetSaver::setActionEnabled(*mCurRule, TarvelleRuleAction::kTypeSound, on);
}

// The script and e-mail boxes only enable their fields: no action type
// stores them.
void RuleSheet::actionRuleActionsScriptToggle() {
    if (!mCurRule) return;
    mRuleActionsScriptTxt->setEnabled(mRuleActionsScriptEnableBtn->isChecked());
}

void RuleSheet::actionRuleActionsEmailToggle() {
    if (!mCurRule) return;
    mRuleActionsEmailTxt->setEnabled(mRuleActionsEmailEnableBtn->isChecked());
}

// Also for a new rule: the alert it gets shows the template, never nothing.
void RuleSheet::actionRuleActionsAlertToggle() {
    const bool on = mRuleActionsAlertEnableBtn->isChecked();
    // Turning the alert on with an empty field fills in the default alert, so the field is never
    // left blank.
    if (on && mRuleActionsAlertTxt->text().isEmpty()) {
        mRuleActionsAlertTxt->setText(RuleSheetSaver::kDefaultAlert);
        mRuleActionsAlertTxt->setCursorPosition(0);
    }
    mRuleActionsAlertTxt->setEnabled(on);
    // For a new rule only the field changes; no action is written.
    if (mCurRule) RuleSheetSaver::setActionEnabled(*mCurRule, TarvelleRuleAction::kTypeAlert, on);
}

void RuleSheet::actionConnAdd() {
    mModels.conns->addConn(ConnTableDataSource::newConnection());
    mRuleConnAddBtn->setEnabled(true);
}

void RuleSheet::actionConnDel() {
    const QModelIndexList rows = mRuleConnTbl->selectionModel()->selectedRows();
    const int row = rows.isEmpty() ? -1 : rows.front().row();
    // Nothing happens when no row is selected or the selected row lies outside the model.
    if (row < 0 || row >= mModels.conns->count()) return;
    mModels.conns->delConnAtIndex(row);
    mRuleConnAddBtn->setEnabled(true);
}

void RuleSheet::actionApplAdd() {
    if (!mChooser) return;
    // The chooser may answer after the sheet is deleted; the QPointer is then null and the answer
    // is dropped.
    QPointer<RuleSheet> self(this);
    mChooser(this, [self](const QString& path) {
        if (self) self->applAddDidEnd(path);
    });
}

void RuleSheet::applAddDidEnd(const QString& chosen) {
    // A chooser left open past the sheet's end has nothing to add to.
    if (!mOpen) return;
    // The chosen path is resolved against PATH; on failure the error shows under the outline and
    // nothing is added.
    const ResolvedApplication resolved = resolveApplication(chosen.toStdString(), qEnvironmentVariable("PATH"));
    if (!resolved.path) {
        showMessage(mRuleApplErrorTxt, resolved.error);
        return;
    }
    showMessage(mRuleApplErrorTxt, {});
    const QModelIndexList selected = mRuleApplOut->selectionModel()->selectedIndexes();
    // The application is added relative to the selected item, or with no parent index when nothing
    // is selected.
    mModels.appls->addApplication(selected.isEmpty() ? QModelIndex() : selected.front(), *resolved.path);
    mRuleApplOut->expandAll();
    mRuleApplAddBtn->setEnabled(true);
}

void RuleSheet::actionApplDel() {
    const QModelIndexList selected = mRuleApplOut->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return;
    mModels.appls->deleteApplication(selected.front());
    mRuleApplOut->expandAll();
    mRuleApplAddBtn->setEnabled(true);
}

void RuleSheet::connWindowSelection() {
    const QModelIndexList rows = mRuleConnTbl->selectionModel()->selectedRows();
    const int row = rows.isEmpty() ? -1 : rows.front().row();
    // Delete is enabled only for a selected row that the model still holds.
    mRuleConnDelBtn->setEnabled(row >= 0 && row < mModels.conns->count());
}

void RuleSheet::applWindowSelection() {
    mRuleApplDelBtn->setEnabled(!mRuleApplOut->selectionModel()->selectedIndexes().isEmpty());
}

// ---- end --------------------------------------------------------------------------------

void RuleSheet::ruleEditDidEnd(int returnCode) {
    // Runs once per opening; a second finished signal for the same opening is ignored.
    if (!mOpen) return;
    mOpen = false;
    // The rule is taken out and mCurRule cleared before saving, so nothing refers to the closed
    // sheet's rule afterwards.
    const RuleRef context = std::move(mCurRule);
    mCurRule = nullptr;
    // Cancel, or any other result code, ends here without sending anything.
    if (returnCode != kSave) return;
    // The state is read before the selection is cleared, while the controls still hold the edited
    // values.
    const RuleSheetState s = state();
    mRuleConnTbl->clearSelection();
    // What was queued before a failure stays sent; the rest is reported.
    try {
        RuleSheetSaver::save(context, s, &mClient);
    } catch (const TarvelleException& e) {
        // Failures go out as sendFailed with a name and a reason; a TarvelleException gives its
        // own name, and any other exception is named Exception.
        emit sendFailed(QString::fromStdString(e.name()), QString::fromStdString(e.reason()));
    } catch (const std::exception& e) {
        emit sendFailed(QStringLiteral("Exception"), QString::fromUtf8(e.what()));
    }
}

}  // namespace tarvelle
