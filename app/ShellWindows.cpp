/*
 * Builds every window of the main application in code when ShellWindows is constructed. These are
 * the main window with its application and Plugins menus, the welcome window and the tabbed
 * preferences window. Each control the controller drives is kept in a field and given that field's
 * name as its objectName, so it can be reached by name as well as through the field. The three
 * top-level windows are held by unique_ptr, and the widgets, menus, actions and layouts below them
 * are owned through Qt's parent chain. Apart from the constructor, showPreferences is the one
 * method; connecting signals to actions is left to the owner.
 */
#include "ShellWindows.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QVBoxLayout>

namespace tarvelle {

namespace {

// Names a freshly created widget and hands it back, so creation, naming and assignment fit in one
// expression. The template keeps the exact type, so a QPushButton comes back as a QPushButton*,
// not a QWidget*.
template <class W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// The menu owns the action it adds, so the returned pointer stays valid as long as the menu does.
QAction* namedAction(QMenu* menu, const QString& text, const char* name) {
    QAction* action = menu->addAction(text);
    action->setObjectName(QLatin1String(name));
    return action;
}

}  // namespace

ShellWindows::ShellWindows() {
    // Main window with its menus.
    mMainWin = std::make_unique<QMainWindow>();
    mMainWin->setObjectName(QStringLiteral("mMainWin"));
    mMainWin->setWindowTitle(QStringLiteral("Tarvelle"));
    // The ampersand marks the following letter as the menu's keyboard mnemonic.
    QMenu* appMenu = mMainWin->menuBar()->addMenu(QStringLiteral("&Tarvelle"));
    appMenu->setObjectName(QStringLiteral("mAppMenu"));
    mAboutItem = namedAction(appMenu, QStringLiteral("About Tarvelle"), "mAboutItem");
    mPreferencesItem = namedAction(appMenu, QStringLiteral("Preferences..."), "mPreferencesItem");
    appMenu->addSeparator();
    mDisableItem = namedAction(appMenu, QStringLiteral("Disable Tarvelle FW"), "mDisableItem");
    appMenu->addSeparator();
    mQuitItem = namedAction(appMenu, QStringLiteral("Quit Tarvelle"), "mQuitItem");
    // QKeySequence::Quit maps to the platform's standard quit shortcut.
    mQuitItem->setShortcut(QKeySequence::Quit);
    mPluginsMenu = mMainWin->menuBar()->addMenu(QStringLiteral("&Plugins"));
    mPluginsMenu->setObjectName(QStringLiteral("mPluginsMenu"));
    mScanPluginsItem = namedAction(mPluginsMenu, QStringLiteral("Scan for Plugins"), "mScanPluginsItem");
    mAddPluginItem = namedAction(mPluginsMenu, QStringLiteral("Add Plugin..."), "mAddPluginItem");
    // The trailing separator sets the two fixed items apart from entries added later; the
    // controller hands this menu to the plug-ins through TarvellePlugin::setPluginsMenu.
    mPluginsMenu->addSeparator();

    // A layout constructed with central becomes central's layout, and widgets added to it are
    // reparented to central; setCentralWidget then makes the main window own central.
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    auto* title = named(new QLabel(QStringLiteral("Tarvelle FW")), "mTitleLabel");
    QFont big = title->font();
    // Six points above the label's default size, so a 13-point default becomes 19; the same bold
    // font is reused for the welcome heading below.
    big.setPointSize(big.pointSize() + 6);
    big.setBold(true);
    title->setFont(big);
    layout->addWidget(title);
    auto* hint = new QLabel(QStringLiteral("The application firewall's controls live in the Tarvelle menu; "
                                           "plug-ins add their windows to the Plugins menu."));
    hint->setWordWrap(true);
    // Plain text keeps Qt from ever interpreting the string as rich text.
    hint->setTextFormat(Qt::PlainText);
    layout->addWidget(hint);
    layout->addStretch(1);
    mMainWin->setCentralWidget(central);
    mMainWin->setMinimumSize(460, 180);

    // Welcome window, shown on the first start.
    mWelcomeWin = std::make_unique<QWidget>();
    mWelcomeWin->setObjectName(QStringLiteral("mWelcomeWin"));
    mWelcomeWin->setWindowTitle(QStringLiteral("Welcome to Tarvelle"));
    // The layout is installed directly on the welcome window, so no separate central widget is
    // needed.
    auto* welcome = new QVBoxLayout(mWelcomeWin.get());
    auto* heading = new QLabel(QStringLiteral("Welcome to Tarvelle FW"));
    heading->setFont(big);
    welcome->addWidget(heading);
    auto* body = new QLabel(QStringLiteral(
        "Tarvelle watches the connections of every program on this computer and asks you about the ones "
        "that no rule decides.\n\nThe rule editor opens from the Plugins menu; the menu-bar icon asks about "
        "new connections and switches the firewall off and on."));
    body->setWordWrap(true);
    body->setTextFormat(Qt::PlainText);
    welcome->addWidget(body);
    auto* welcomeButtons = new QHBoxLayout;
    welcomeButtons->addStretch(1);
    mWelcomeWebsiteBtn = named(new QPushButton(QStringLiteral("Visit the Web Site")), "mWelcomeWebsiteBtn");
    welcomeButtons->addWidget(mWelcomeWebsiteBtn);
    auto* close = named(new QPushButton(QStringLiteral("Close")), "mWelcomeCloseBtn");
    // Without WA_DeleteOnClose, QWidget::close only hides the window, so it can be shown again
    // while the unique_ptr keeps owning it.
    QObject::connect(close, &QPushButton::clicked, mWelcomeWin.get(), &QWidget::close);
    welcomeButtons->addWidget(close);
    welcome->addLayout(welcomeButtons);
    mWelcomeWin->setMinimumSize(480, 240);

    // Preferences.
    mPrefWin = std::make_unique<QWidget>();
    mPrefWin->setObjectName(QStringLiteral("mPrefWin"));
    mPrefWin->setWindowTitle(QStringLiteral("Tarvelle Preferences"));
    auto* prefLayout = new QVBoxLayout(mPrefWin.get());
    mPrefTab = named(new QTabWidget, "mPrefTab");
    prefLayout->addWidget(mPrefTab);

    // Each page's objectName equals its tab title, and showPreferences matches against the
    // objectName; renaming one without the other stops that tab from being opened by name.
    auto* general = named(new QWidget, "General");
    auto* generalLayout = new QVBoxLayout(general);
    mPrefActivateBtn = named(new QCheckBox(QStringLiteral("Activate the firewall at system start-up")), "mPrefActivateBtn");
    mPrefDisableOnQuitBtn = named(new QCheckBox(QStringLiteral("Disable the firewall when Tarvelle quits")), "mPrefDisableOnQuitBtn");
    mPrefShowIconBtn = named(new QCheckBox(QStringLiteral("Show the icon in the menu bar")), "mPrefShowIconBtn");
    mPrefConfirmQuitBtn = named(new QCheckBox(QStringLiteral("Confirm before quitting")), "mPrefConfirmQuitBtn");
    for (QWidget* w : {static_cast<QWidget*>(mPrefActivateBtn), static_cast<QWidget*>(mPrefDisableOnQuitBtn),
                       static_cast<QWidget*>(mPrefShowIconBtn), static_cast<QWidget*>(mPrefConfirmQuitBtn)})
        generalLayout->addWidget(w);
    generalLayout->addStretch(1);
    mPrefTab->addTab(general, QStringLiteral("General"));

    auto* updates = named(new QWidget, "Updates");
    auto* updatesLayout = new QGridLayout(updates);
    mPrefCheckForUpdateBtn = named(new QCheckBox(QStringLiteral("Check for updates automatically")), "mPrefCheckForUpdateBtn");
    // The checkbox spans both columns of row 0, and the label and combo box share row 1.
    updatesLayout->addWidget(mPrefCheckForUpdateBtn, 0, 0, 1, 2);
    updatesLayout->addWidget(new QLabel(QStringLiteral("Offer:")), 1, 0);
    mPrefUpdateLst = named(new QComboBox, "mPrefUpdateLst");
    mPrefUpdateLst->addItems({QStringLiteral("Stable Releases Only"), QStringLiteral("Stable and Beta Releases")});
    // Starts disabled; the controller enables it to follow the auto-check preference.
    mPrefUpdateLst->setEnabled(false);
    updatesLayout->addWidget(mPrefUpdateLst, 1, 1);
    // Stretch on the empty row 2 pushes the controls to the top of the page.
    updatesLayout->setRowStretch(2, 1);
    mPrefTab->addTab(updates, QStringLiteral("Updates"));

    auto* plugins = named(new QWidget, "Plugins");
    auto* pluginsLayout = new QVBoxLayout(plugins);
    mPrefPluginTbl = named(new QTableView, "mPrefPluginTbl");
    // Whole rows with a single selection: the controller takes the first selected row as the
    // plug-in its buttons act on.
    mPrefPluginTbl->setSelectionBehavior(QAbstractItemView::SelectRows);
    mPrefPluginTbl->setSelectionMode(QAbstractItemView::SingleSelection);
    mPrefPluginTbl->verticalHeader()->hide();
    mPrefPluginTbl->horizontalHeader()->setStretchLastSection(true);
    // Columns size to their contents, while the last one, Status, takes whatever width remains.
    mPrefPluginTbl->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    mPrefPluginTbl->setWordWrap(false);
    pluginsLayout->addWidget(mPrefPluginTbl);
    auto* pluginButtons = new QHBoxLayout;
    mPrefPluginEnableBtn = named(new QPushButton(QStringLiteral("Enable")), "mPrefPluginEnableBtn");
    mPrefPluginDelBtn = named(new QPushButton(QStringLiteral("Delete")), "mPrefPluginDelBtn");
    mPrefPluginAddBtn = named(new QPushButton(QStringLiteral("Add...")), "mPrefPluginAddBtn");
    mPrefPluginScanBtn = named(new QPushButton(QStringLiteral("Scan")), "mPrefPluginScanBtn");
    // Enable and Delete stay off until the controller sees a selected row whose status allows
    // them.
    mPrefPluginEnableBtn->setEnabled(false);
    mPrefPluginDelBtn->setEnabled(false);
    for (QPushButton* b : {mPrefPluginEnableBtn, mPrefPluginDelBtn, mPrefPluginAddBtn, mPrefPluginScanBtn})
        pluginButtons->addWidget(b);
    pluginButtons->addStretch(1);
    pluginsLayout->addLayout(pluginButtons);
    mPrefTab->addTab(plugins, QStringLiteral("Plugins"));
    mPrefWin->setMinimumSize(620, 360);
}

ShellWindows::~ShellWindows() = default;

// An unknown name leaves the current tab as it is and still shows the window. If two pages shared
// a name, the later one would win, because the loop does not stop at a match.
void ShellWindows::showPreferences(const QString& tab) {
    for (int i = 0; i < mPrefTab->count(); ++i)
        if (mPrefTab->widget(i)->objectName() == tab) mPrefTab->setCurrentIndex(i);
    mPrefWin->show();
    // raise and activateWindow bring a window that is already open to the front and give it focus;
    // show alone would leave it behind others.
    mPrefWin->raise();
    mPrefWin->activateWindow();
}

}  // namespace tarvelle
