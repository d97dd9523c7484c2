// The agent's controls outside the alert: the icon kept in step with the main
// application over the bus, activate at start-up, and the preference window.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QComboBox>
#include <QSettings>
#include <QTemporaryDir>
#include <set>
#include <sstream>

#include "support/BusTestSupport.h"
#include "support/TestSupport.h"
#include "client/Paths.h"
#include "client/PlistFile.h"
#include "client/Utilities.h"
#include "support/Waits.h"
#include "client/Privileged.h"
#include "client/Tarvelle.h"
#include "menubar/MenubarController.h"
#include "ui/AppBus.h"
#include "ui/Preferences.h"

using namespace tarvelle;
using namespace tarvelle::menubar;
using namespace tarvelle::test;
using namespace std::chrono_literals;

namespace {

// No kernel peer here: the start-up's connection failure is only noted.
class QuietAlerts : public Alerts {
public:
    void showError(const std::string&, const std::string&) override {}
    void showErrorAndQuit(const std::string&, const std::string&) override {}
};

class AgentControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mSettingsDir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, mSettingsDir.path());
        mSaved = PrivilegedExec::settings();
        PrivilegedSettings direct;
        direct.mode = PrivilegedSettings::Mode::Direct;
        PrivilegedExec::setSettings(direct);
        tarvelle::test::installTool(TARVELLE_RUNFLAG_BIN, Paths::runflagProgram());
        writeLists(false, false);
        Utilities::setAlerts(std::make_shared<QuietAlerts>());
        mAgent = std::make_unique<MenubarController>(mClient);
    }
    void TearDown() override {
        mAgent.reset();
        PrivilegedExec::setSettings(mSaved);
        Utilities::setAlerts(nullptr);
    }
    static bool runAtLoad(const std::string& path) { return PlistFile::read(path)->boolReading("RunAtLoad"); }
    static void writeLists(bool daemon, bool whichprocd) {
        for (const auto& [p, on] : {std::pair{Paths::daemonPlist(), daemon}, std::pair{Paths::whichprocdPlist(), whichprocd}}) {
            std::filesystem::create_directories(std::filesystem::path(p).parent_path());
            std::ofstream(p) << tarvelle::test::launchPlist("vantorial.tarvelle.test", {"/bin/true"}, on);
        }
    }
    template <class T>
    T* control(const char* name) {
        return mAgent->prefWindow()->findChild<T*>(QString::fromLatin1(name));
    }

    tarvelle::test::TempRoot mRoot;
    QTemporaryDir mSettingsDir;
    PrivilegedSettings mSaved;
    Tarvelle mClient{tarvelle::test::fastSettings()};
    std::unique_ptr<MenubarController> mAgent;
};

// What the stand-in shell said, without its diagnostics.
std::string said(const BusPeer& shell) {
    std::istringstream in(shell.output());
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("got ", 0) == 0 || line.rfind("posted ", 0) == 0) out += line + "\n";
    return out;
}

}  // namespace

// The user's click goes on or off; mixed (the two lists disagree) is only
// shown, and a click from it goes on. Both lists follow and the shell is told.
TEST_F(AgentControlsTest, ActivateAtStartUpClickGoesOnOrOff) {
    // The agent's own post counts from its bus name, as main claims it.
    ASSERT_TRUE(AppBus::instance().registerApplication(QStringLiteral("TarvelleMB")));
    const struct {
        const char* what;
        bool daemon, whichprocd;
        Qt::CheckState shown;
        bool runAtLoad;
        const char* post;
    } cases[] = {
        {"off", false, false, Qt::Unchecked, true, "actionDoAutoActivateAtStartup:TarvelleShell"},
        {"on", true, true, Qt::Checked, false, "actionNoAutoActivateAtStartup:TarvelleShell"},
        {"mixed", true, false, Qt::PartiallyChecked, true, "actionDoAutoActivateAtStartup:TarvelleShell"},
    };
    QStringList posted;
    // The observers end with this test, not with the agents it makes.
    QObject observing;
    for (const char* name : {"actionDoAutoActivateAtStartup", "actionNoAutoActivateAtStartup"})
        AppBus::instance().observe(QString::fromLatin1(name), {}, &observing,
                                   [&posted, name](const QString& object) { posted << (name + (":" + object)); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mAgent.reset();
        writeLists(c.daemon, c.whichprocd);
        mAgent = std::make_unique<MenubarController>(mClient);
        mAgent->awakeFromNib();
        auto* box = control<QCheckBox>("mPrefActivateBtn");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->checkState(), c.shown);
        serveFor();
        posted.clear();
        box->click();
        EXPECT_EQ(runAtLoad(Paths::daemonPlist()), c.runAtLoad);
        EXPECT_EQ(runAtLoad(Paths::whichprocdPlist()), c.runAtLoad);
        ASSERT_TRUE(serveUntil([&] { return !posted.isEmpty(); }));
        EXPECT_EQ(posted, QStringList{QString::fromLatin1(c.post)});
        // The observer sets the box by the post, the agent's own included.
        EXPECT_EQ(box->checkState(), c.runAtLoad ? Qt::Checked : Qt::Unchecked);
        // A second click goes back, never through mixed.
        posted.clear();
        box->click();
        EXPECT_EQ(box->checkState(), c.runAtLoad ? Qt::Unchecked : Qt::Checked);
        EXPECT_EQ(runAtLoad(Paths::daemonPlist()), !c.runAtLoad);
        ASSERT_TRUE(serveUntil([&] { return !posted.isEmpty(); }));
    }
}

// The main application hides the icon; the echo ends after one round.
TEST_F(AgentControlsTest, IconEchoWithTheShellEnds) {
    // The shell hears only the agent's own name.
    ASSERT_TRUE(AppBus::instance().registerApplication(QStringLiteral("TarvelleMB")));
    mAgent->awakeFromNib();
    ASSERT_TRUE(mAgent->iconShown());
    BusPeer shell({"shell-echo", "hideIconInMenubar"});
    ASSERT_TRUE(shell.waitFor("posted hideIconInMenubar"));
    ASSERT_TRUE(serveUntil([&] { return !mAgent->iconShown(); }));
    ASSERT_TRUE(shell.waitFor("got hideIconInMenubar"));
    serveFor(500ms);
    EXPECT_FALSE(mAgent->iconShown());
    EXPECT_FALSE(mAgent->preferences().value(PrefKey::kShowIcon).toBool());
    EXPECT_EQ(said(shell), "posted hideIconInMenubar\ngot hideIconInMenubar\nposted hideIconInMenubar\n");
    EXPECT_FALSE(control<QCheckBox>("showIconInMenubarTrans")->isChecked());

    // The box in the preference window shows it again and tells the shell.
    control<QCheckBox>("showIconInMenubarTrans")->click();
    ASSERT_TRUE(serveUntil([&] { return shell.said("posted showIconInMenubar"); }));
    serveFor(300ms);
    EXPECT_TRUE(mAgent->iconShown());
    const std::string out = said(shell);
    EXPECT_EQ(out.find("got showIconInMenubar"), out.rfind("got showIconInMenubar"));
    ::kill(shell.pid(), SIGTERM);
}

TEST_F(AgentControlsTest, AutoAnswerControlsFollowThePreferences) {
    mAgent->awakeFromNib();
    auto* enabled = control<QCheckBox>("autoAnswerEnabledTrans");
    auto* remember = control<QCheckBox>("mPrefAutoRememberBtn");
    auto* rememberList = control<QComboBox>("mPrefAutoRememberLst");
    ASSERT_TRUE(enabled && remember && rememberList);
    if (!enabled->isChecked()) enabled->click();
    EXPECT_TRUE(control<QComboBox>("mPrefAutoLst")->isEnabled());
    EXPECT_TRUE(remember->isEnabled());
    remember->click();
    EXPECT_TRUE(mAgent->preferences().value(PrefKey::kAutoRememberEnabled).toBool());
    EXPECT_TRUE(rememberList->isEnabled());
    // Answering by itself off: remembering goes off and is written so.
    enabled->click();
    EXPECT_FALSE(mAgent->preferences().value(PrefKey::kAutoEnabled).toBool());
    EXPECT_FALSE(mAgent->preferences().value(PrefKey::kAutoRememberEnabled).toBool());
    EXPECT_FALSE(remember->isChecked());
    EXPECT_FALSE(remember->isEnabled());
    EXPECT_FALSE(rememberList->isEnabled());
    EXPECT_FALSE(mAgent->prefValues().autoRememberEnabled);
}

// About and Preferences open their windows without blocking; a second About
// brings the same box forward.
TEST_F(AgentControlsTest, StatusMenuOpensAboutAndPreferences) {
    mAgent->awakeFromNib();
    QStringList names;
    for (QAction* a : mAgent->statusMenu()->actions())
        if (!a->isSeparator()) names << a->objectName();
    EXPECT_EQ(names, (QStringList{"mStatusShowAlertItem", "mStatusDisableItem", "actionShowAboutBox", "actionShowPrefs",
                                  "actionQuit"}));
    auto item = [&](const char* name) { return mAgent->statusMenu()->findChild<QAction*>(QString::fromLatin1(name)); };
    auto aboutBoxes = [] {
        QList<QWidget*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "mAboutBox" && w->isVisible()) found << w;
        return found;
    };
    item("actionShowAboutBox")->trigger();
    item("actionShowAboutBox")->trigger();
    ASSERT_EQ(aboutBoxes().size(), 1);
    EXPECT_FALSE(aboutBoxes().front()->isModal());
    EXPECT_TRUE(qobject_cast<QMessageBox*>(aboutBoxes().front())->text().startsWith("TarvelleMB"));
    item("actionShowPrefs")->trigger();
    EXPECT_TRUE(mAgent->prefWindow()->isVisible());
    qobject_cast<QMessageBox*>(aboutBoxes().front())->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(serveUntil([&] { return aboutBoxes().isEmpty(); }));
}

// The status item: a drawn image (no flat square), highlighted while its menu
// is open, sharp at twice the size; a left click opens the menu, as tray items
// do on Linux desktops.
TEST_F(AgentControlsTest, StatusItemImageAndLeftClick) {
    const QIcon icon = MenubarController::statusItemImage();
    auto colours = [](const QImage& image) {
        std::set<QRgb> seen;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
        return seen.size();
    };
    for (const int ratio : {1, 2}) {
        SCOPED_TRACE(ratio);
        const int size = 16 * ratio;
        const QImage normal = icon.pixmap(QSize(16, 16), ratio, QIcon::Normal).toImage();
        const QImage highlighted = icon.pixmap(QSize(16, 16), ratio, QIcon::Selected).toImage();
        EXPECT_EQ(normal.size(), QSize(size, size));
        EXPECT_GT(colours(normal), 3u);
        // Transparent around the shape, so the panel shows through.
        EXPECT_EQ(qAlpha(normal.pixel(0, size - 1)), 0);
        EXPECT_NE(normal, highlighted);
    }

    mAgent->awakeFromNib();
    QMenu* menu = mAgent->statusMenu();
    mAgent->statusItemActivated(QSystemTrayIcon::Context);  // the tray's own menu
    EXPECT_FALSE(menu->isVisible());
    mAgent->statusItemActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(serveUntil([&] { return menu->isVisible(); }));
    menu->hide();
}
