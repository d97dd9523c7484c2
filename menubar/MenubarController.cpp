/*
 * Runs the tray agent: it starts the helper daemons and the kernel client, registers handler rules
 * whose replies arrive on client threads through a Bridge, and queues the held connections those
 * rules report. Queued requests are shown one at a time in the AlertWindow; an answer sends a
 * verdict, may insert a remembering rule and moves the position on. Three threads wait on
 * semaphores, one opening the alert and two attaching host names and locations to queued records,
 * while a fourth posts automatic answers. Loops and callbacks reach widgets through postToMain.
 */
#include "menubar/MenubarController.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <QSystemTrayIcon>
#include <QButtonGroup>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>

#include "base/Diagnostics.h"
#include "client/Geocode.h"
#include "client/Paths.h"
#include "client/Privileged.h"
#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "menubar/AlertWindow.h"
#include "menubar/HandlerRules.h"
#include "records/TarvelleSyst.h"
#include "ui/ActivateCheckBox.h"
#include "ui/AppBus.h"
#include "ui/LoginItems.h"
#include "ui/Preferences.h"

namespace tarvelle::menubar {

namespace {

constexpr const char* kAppName = "TarvelleMB";
constexpr const char* kDisableTitle = "Disable Tarvelle FW";
constexpr const char* kEnableTitle = "Enable Tarvelle FW";
// While a switch runs; neither starts with "Disable" nor "Enable".
const QString kDisablingTitle = QStringLiteral("Disabling Tarvelle FW...");
const QString kEnablingTitle = QStringLiteral("Enabling Tarvelle FW...");
constexpr const char* kLoadRight = "vantorial.tarvelle.load";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The geolocation service's host name and port as the agent's allow rule names them.
std::optional<std::pair<std::string, std::uint32_t>> geocodeEndpoint(std::string host) {
    std::uint32_t port = 80;
    if (const auto sep = host.find("://"); sep != std::string::npos) {
        const std::string scheme = host.substr(0, sep);
        if (scheme == "https") port = 443;
        else if (scheme != "http") return std::nullopt;
        host = host.substr(sep + 3);
    }
    host = host.substr(0, host.find('/'));
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        host = host.substr(0, colon);
        // Checking for one to five digits before stoul means stoul cannot throw and the value is
        // at most 99999, so the range test below only has 0 and values above 65535 to reject.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        port = static_cast<std::uint32_t>(std::stoul(digits));
        if (port == 0 || port > 65535) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    return std::make_pair(host, port);
}

// Reads the running binary's path through the proc filesystem's self/exe link; any error gives an
// empty path. The result names the application of the geolocation allow rule.
std::string ownExecutable() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink(Paths::procDir() + "/self/exe", ec);
    return ec ? std::string() : path.string();
}

// Joins the entry's parts with commas, using an empty text for a missing city or country: city
// "Lyon", no state and country "France" give "Lyon, France"; a state goes between the two.
std::string location(const GeocodeEntry& e) {
    const std::string city = e.city().value_or("");
    const std::string country = e.country().value_or("");
    if (e.state()) return city + ", " + *e.state() + ", " + country;
    return city + ", " + country;
}

// The system resolver: the host's official name for an IPv4 address.
std::optional<std::string> systemResolve(std::uint32_t address) {
    // The address is stored as given, so it must already be in network byte order, as sin_addr
    // expects.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes getnameinfo fail when the address has no name instead of returning its
    // numeric form, so a dotted address never comes back as a host name.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return std::nullopt;
    return std::string(host);
}

}  // namespace

// Kernel callbacks reach the controller through this, so a callback that
// arrives while the controller goes away finds no controller instead of a
// dangling one.
struct MenubarController::Bridge {
    // Callbacks hold the lock shared and may run at once on several client threads; the destructor
    // takes it exclusively, which waits for every running callback to return before owner is
    // cleared.
    std::shared_mutex lock;
    MenubarController* owner = nullptr;

    // Turns a member-function pointer into the client's Selector, whose object argument is the
    // Bridge itself. Exceptions from the method are logged under name and stopped here, so none
    // propagates into the client's thread.
    static Transaction::Selector sel(void (MenubarController::*method)(const TransRef&, const Transaction::Context&),
                                     const char* name) {
        return [method, name](void* obj, const TransRef& received, const Transaction::Context& ctx) {
            auto* bridge = static_cast<Bridge*>(obj);
            std::shared_lock guard(bridge->lock);
            if (!bridge->owner) return;
            try {
                (bridge->owner->*method)(received, ctx);
            } catch (const std::exception& e) {
                diag(name, "%s", e.what());
            } catch (...) {
                diag(name, "unknown exception");
            }
        };
    }
};

// Stringizes the method name so each callback's diagnostics carry its qualified name.
#define BRIDGED(method) Bridge::sel(&MenubarController::method, "MenubarController::" #method)

MenubarController::MenubarController(Tarvelle& client, MenubarSettings settings, QObject* parent)
    : QObject(parent),
      mClient(client),
      mSettings(std::move(settings)),
      mBridge(std::make_shared<Bridge>()),
      mPrefs(new Preferences(QString::fromLatin1(kAppName), this)) {
    // Set before any rule is inserted or thread started, so every bridged callback that can arrive
    // finds the controller.
    mBridge->owner = this;
    mSwitch = std::make_unique<SwitchWorker>();
    mAuthTransList.reserve(100);
    mPrefValues = readPreferences(*mPrefs);
    buildWindows();
    // The requests of a connection that ended are no longer held by the peer.
    // Handed on untouched: the thread that ended it may be in one of our callbacks.
    mClient.onConnectionEnded([receiver = mMainThread, this](std::uint64_t connection) {
        // The queue is changed only after the hop to the main thread. Every request whose
        // connection number is at or below the ended one is withdrawn, the one on screen included,
        // which moves the alert on to the next request.
        receiver->post([this, connection] {
            withdrawRequests([connection](const Request& r) { return r.connection <= connection; });
        });
    });
    // The tick only refreshes the countdown text; the automatic answer itself is decided by
    // autoAnswerLoop.
    mAutoAnswerTick = new QTimer(this);
    mAutoAnswerTick->setInterval(mSettings.autoAnswerPass);
    connect(mAutoAnswerTick, &QTimer::timeout, this, [this] { updateAutoAnswerText(); });
    // The windows exist before the loops start, since each loop may post work that touches
    // mAlertWin. Only the auto-answer thread takes a stop token; the semaphore loops end through
    // mHault and a release.
    mAuthThread = std::jthread([this] { authLoop(); });
    mGeoThread = std::jthread([this] { geocodeLoop(); });
    mDnsThread = std::jthread([this] { reverseDnsLoop(); });
    mAutoThread = std::jthread([this](std::stop_token stop) { autoAnswerLoop(stop); });
}

MenubarController::~MenubarController() {
    // Closing the main-thread queue first means work posted from here on is not run on a
    // controller being torn down.
    mMainThread->close();
    // The switch's steps use the client and the locks below.
    mSwitch.reset();
    stopThreads();
    // The exclusive lock waits out any callback still running; once owner is null, callbacks that
    // arrive return at once.
    std::unique_lock guard(mBridge->lock);
    mBridge->owner = nullptr;
}

void MenubarController::stopThreads() {
    // Each loop blocks in acquire, so one release per semaphore wakes it to see mHault and return;
    // the auto-answer thread is woken through its stop token instead. mStartThread is joined too,
    // and startupTail checks mHault between its blocking steps.
    mHault = true;
    mAuthQueueAuthSem.release();
    mAuthQueueGeoSem.release();
    mAuthQueueDnsSem.release();
    mAutoThread.request_stop();
    for (std::jthread* t : {&mStartThread, &mAuthThread, &mGeoThread, &mDnsThread, &mAutoThread})
        if (t->joinable()) t->join();
}

void MenubarController::setSounds(std::shared_ptr<SoundPlayer> sounds) { mSounds = std::move(sounds); }

void MenubarController::setNotifier(std::shared_ptr<Notifier> notifier) {
    // Guarded by mLock because ruleActionCallback reads the notifier on a client thread.
    std::lock_guard guard(mLock);
    mNotifier = std::move(notifier);
}

void MenubarController::buildWindows() {
    // Top-level with no parent. With WA_DeleteOnClose off, closing only hides the window, so
    // mAlertWin stays valid; the destroyed connection deletes it with the controller.
    mAlertWin = new AlertWindow;
    mAlertWin->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(this, &QObject::destroyed, mAlertWin.data(), &QObject::deleteLater);
    AlertWindow* w = mAlertWin;
    // Clicks pass fromUser true; the same handlers are called with false from start-up and
    // automatic answers, where the code itself must set the controls.
    connect(w->mAlertAllowBtn, &QPushButton::clicked, this, [this] { actionAlertAllow(true); });
    connect(w->mAlertDenyBtn, &QPushButton::clicked, this, [this] { actionAlertDeny(true); });
    connect(w->mAlertDetailsBtn, &QPushButton::clicked, this, [this] { actionAlertDetails(); });
    connect(w->mAlertRememberForeverBtn, &QRadioButton::clicked, this, [this] { actionAlertRememberForever(true); });
    connect(w->mAlertRememberQuitBtn, &QRadioButton::clicked, this, [this] { actionAlertRememberQuit(true); });
    connect(w->mAlertRememberRebootBtn, &QRadioButton::clicked, this, [this] { actionAlertRememberReboot(true); });
    connect(w->mAlertRememberOnceBtn, &QRadioButton::clicked, this, [this] { actionAlertRememberOnce(true); });
    connect(w->mAlertRememberApplBtn, &QCheckBox::clicked, this, [this] { actionAlertRememberAppl(true); });
    connect(w->mAlertRememberAddrBtn, &QCheckBox::clicked, this, [this] { actionAlertRememberAddr(true); });
    connect(w->mAlertRememberPortBtn, &QCheckBox::clicked, this, [this] { actionAlertRememberPort(true); });

    // The preference window's auto-answer and start-up controls.
    auto* pref = new QWidget(nullptr, Qt::Window);
    // A parentless window, deleted with the controller through its destroyed signal like the
    // alert.
    mPrefWin = pref;
    connect(this, &QObject::destroyed, pref, &QObject::deleteLater);
    pref->setObjectName(QStringLiteral("mPrefWin"));
    pref->setWindowTitle(QStringLiteral("Tarvelle FW Preferences"));
    auto* form = new QFormLayout(pref);
    mPrefAutoLst = new QComboBox(pref);
    mPrefAutoLst->setObjectName(QStringLiteral("mPrefAutoLst"));
    mPrefAutoLst->addItems({QStringLiteral("Allow"), QStringLiteral("Deny")});
    mPrefAutoTxt = new QLineEdit(pref);
    mPrefAutoTxt->setObjectName(QStringLiteral("mPrefAutoTxt"));
    mPrefAutoRememberBtn = new QCheckBox(QStringLiteral("Remember automatic answers"), pref);
    mPrefAutoRememberBtn->setObjectName(QStringLiteral("mPrefAutoRememberBtn"));
    mPrefAutoRememberLst = new QComboBox(pref);
    mPrefAutoRememberLst->setObjectName(QStringLiteral("mPrefAutoRememberLst"));
    mPrefAutoRememberLst->addItems(
        {QStringLiteral("Forever"), QStringLiteral("Until appl quits"), QStringLiteral("Until reboot")});
    mPrefLoginBtn = new QCheckBox(QStringLiteral("Open at login"), pref);
    mPrefLoginBtn->setObjectName(QStringLiteral("mPrefLoginBtn"));
    mPrefActivateBtn = new QCheckBox(QStringLiteral("Activate the firewall at system start-up"), pref);
    mPrefActivateBtn->setObjectName(QStringLiteral("mPrefActivateBtn"));
    // The other preferences, one checkbox each, named by their keys.
    auto bindCheck = [this, pref, form](const QString& label, const QString& key, bool PrefValues::*field) {
        // Each checkbox writes its key on click; the store's changed signal then reaches
        // onPreferenceChanged, which refreshes mPrefValues and, through updatePrefControls, sets
        // every box from the member pointer kept in mPrefChecks.
        auto* box = new QCheckBox(label, pref);
        box->setObjectName(key);
        connect(box, &QCheckBox::clicked, this, [this, key](bool on) { mPrefs->setValue(key, on); });
        form->addRow(box);
        mPrefChecks.emplace_back(box, field);
    };
    bindCheck(QStringLiteral("Show the icon in the menu bar"), PrefKey::kShowIcon, &PrefValues::showIcon);
    bindCheck(QStringLiteral("Play a sound for each connection"), PrefKey::kConnSound, &PrefValues::connSound);
    bindCheck(QStringLiteral("Play a sound for each question"), PrefKey::kAuthSound, &PrefValues::authSound);
    bindCheck(QStringLiteral("Look up the location of addresses"), PrefKey::kGeocode, &PrefValues::geocode);
    bindCheck(QStringLiteral("Look up host names"), PrefKey::kReverseDns, &PrefValues::reverseDns);
    bindCheck(QStringLiteral("Answer automatically"), PrefKey::kAutoEnabled, &PrefValues::autoEnabled);
    connect(mPrefAutoLst, &QComboBox::textActivated, this,
            [this](const QString& text) { mPrefs->setValue(PrefKey::kAutoAction, text); });
    connect(mPrefAutoTxt, &QLineEdit::editingFinished, this, [this] {
        bool ok = false;
        // Only a whole non-negative number is stored; anything else puts the last stored value
        // back into the field, so the text never shows an unsaved timeout.
        const int seconds = mPrefAutoTxt->text().trimmed().toInt(&ok);
        if (ok && seconds >= 0)
            mPrefs->setValue(PrefKey::kAutoTimeout, seconds);
        else
            mPrefAutoTxt->setText(QString::number(prefValues().autoTimeout));
    });
    connect(mPrefAutoRememberBtn, &QCheckBox::clicked, this,
            [this](bool on) { mPrefs->setValue(PrefKey::kAutoRememberEnabled, on); });
    connect(mPrefAutoRememberLst, &QComboBox::textActivated, this,
            [this](const QString& text) { mPrefs->setValue(PrefKey::kAutoRememberAction, text); });
    connect(mPrefLoginBtn, &QCheckBox::clicked, this, [this] { actionPrefLoginToggle(); });
    connect(mPrefActivateBtn, &QCheckBox::clicked, this, [this] { actionAutoActivate(); });
    form->addRow(QStringLiteral("Automatic answer:"), mPrefAutoLst);
    form->addRow(QStringLiteral("After (seconds):"), mPrefAutoTxt);
    form->addRow(mPrefAutoRememberBtn, mPrefAutoRememberLst);
    form->addRow(mPrefLoginBtn);
    form->addRow(mPrefActivateBtn);

    // The tray icon's setContextMenu does not take ownership, so the menu is parentless and
    // deleted through the destroyed connection.
    auto* menu = new QMenu;
    mStatusMenu = menu;
    connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
    menu->setObjectName(QStringLiteral("mStatusMenu"));
    mStatusShowAlertItem = menu->addAction(QStringLiteral("Show Alert"), this, [this] { actionShowAlertWin(); });
    mStatusShowAlertItem->setObjectName(QStringLiteral("mStatusShowAlertItem"));
    // Enabled only while a request waits to be shown, which actionShowAlertWin and showRequested
    // rely on.
    mStatusShowAlertItem->setEnabled(false);
    mStatusDisableItem = menu->addAction(QString::fromLatin1(kDisableTitle));
    mStatusDisableItem->setObjectName(QStringLiteral("mStatusDisableItem"));
    // Stays disabled until showSwitchState runs after a start, so no switch can begin before the
    // agent knows its state.
    mStatusDisableItem->setEnabled(false);
    connect(mStatusDisableItem, &QAction::triggered, this, [this] { actionDisableVtfw(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("About TarvelleMB"), this, [this] { actionShowAboutBox(); })
        ->setObjectName(QStringLiteral("actionShowAboutBox"));
    menu->addAction(QStringLiteral("Preferences..."), this, [this] { actionShowPrefs(); })
        ->setObjectName(QStringLiteral("actionShowPrefs"));
    menu->addAction(QStringLiteral("Quit"), this, [this] { actionQuit(); })->setObjectName(QStringLiteral("actionQuit"));
    // mPrefValues was already read in the constructor, so the controls show stored values from the
    // start.
    updatePrefControls();
}

void MenubarController::actionShowPrefs() {
    mPrefWin->show();
    mPrefWin->raise();
    mPrefWin->activateWindow();
}

void MenubarController::actionShowAboutBox() {
    // Not modal: the agent's loops and alerts go on while it is open; a
    // second request brings the same box forward.
    if (!mAboutBox) {
        // Created on first use and reused while it exists; WA_DeleteOnClose frees it when it is
        // closed, and the destroyed connection frees it if the controller goes first.
        QString text = QStringLiteral("TarvelleMB");
        if (!QCoreApplication::applicationVersion().isEmpty())
            text += QStringLiteral(" ") + QCoreApplication::applicationVersion();
        auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About TarvelleMB"), text, QMessageBox::Ok);
        box->setObjectName(QStringLiteral("mAboutBox"));
        box->setTextFormat(Qt::PlainText);
        box->setInformativeText(QStringLiteral("The Tarvelle firewall's menu-bar agent."));
        // Wide enough for the line above not to wrap.
        box->setStyleSheet(QStringLiteral("QLabel { min-width: 22em; }"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        connect(this, &QObject::destroyed, box, &QObject::deleteLater);
        mAboutBox = box;
    }
    mAboutBox->show();
    mAboutBox->raise();
    mAboutBox->activateWindow();
}

void MenubarController::awakeFromNib() {
    // Centers the alert on the primary screen's available area so it appears there when first
    // shown; without a screen the window keeps its position.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = mAlertWin->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        mAlertWin->move(frame.topLeft());
    }
    mAlertWin->hide();
    mStatusDisableItem->setText(QString::fromLatin1(kDisableTitle));
    startup();
}

// ---- start-up ---------------------------------------------------------------

void MenubarController::startup() {
    // Leaves mChoice as Once with appl, addr and port all true: selectOption disables the three
    // boxes, then each rememberPart call with false checks its box and sets its part.
    actionAlertRememberOnce(false);
    actionAlertRememberAppl(true);
    actionAlertRememberAddr(true);
    actionAlertRememberPort(true);

    observeNotifications();
    connect(mPrefs, &Preferences::changed, this, &MenubarController::onPreferenceChanged);
    // Written before mPrefValues is read below, so every key the store lacked has a value stored
    // by then.
    writeMissingDefaults(*mPrefs);
    ActivateCheckBox::show(mPrefActivateBtn, activateAtStartupState(Paths::daemonPlist(), Paths::whichprocdPlist()));
    {
        std::lock_guard guard(mPrefLock);
        mPrefValues = readPreferences(*mPrefs);
    }
    // An empty service host turns geolocation off throughout: no allow rule is inserted for it,
    // the alert is filled as if lookups were off, and the geocode loop skips its passes unless the
    // settings bring their own geocoder.
    Geocode::getInstance().setServiceHost(mPrefs->value(PrefKey::kGeocodeHost).toString().toStdString());
    updatePrefControls();
    mPrefLoginBtn->setChecked(LoginItems::isRegistered(QCoreApplication::applicationFilePath()));
    // Called with false, so the stored preference is not written back.
    if (prefValues().showIcon)
        showIconInMenubarCallback(false);
    else
        hideIconInMenubarCallback(false);

    // The connection may take its retries: the windows stay live meanwhile.
    mStartThread = std::jthread([this] {
        try {
            // An exception here ends start-up the same way a failed connection does.
            startupTail();
        } catch (const std::exception& e) {
            diag("MenubarController::startup", "%s", e.what());
            postToMain([this] { kernelConnectionFailed(); });
        }
    });
}

void MenubarController::startupTail() {
    // A job that already runs is left alone; otherwise the results do not matter.
    startPid2Path();
    // mHault is checked after each blocking step, so a quit during start-up skips the rest.
    if (mHault) return;
    // Without a kernel connection nothing else can run, so start-up ends in
    // kernelConnectionFailed, which reports it and quits.
    if (!mClient.start()) {
        postToMain([this] { kernelConnectionFailed(); });
        return;
    }
    startDaemon();
    if (mHault) return;
    startupLoadRules();
    // Emitted on the main thread, after the rules are inserted.
    postToMain([this] { emit startupFinished(true); });
}

void MenubarController::observeNotifications() {
    AppBus& bus = AppBus::instance();
    const QStringList shell{QStringLiteral("TarvelleShell")};
    bus.observe(QStringLiteral("showIconInMenubar"), shell, this, [this](const QString&) { showIconInMenubarCallback(true); });
    bus.observe(QStringLiteral("hideIconInMenubar"), shell, this, [this](const QString&) { hideIconInMenubarCallback(true); });
    bus.observe(QStringLiteral("actionQuitMenubar"), shell, this, [this](const QString&) { actionQuit(); });
    // Only the main application's post switches the agent on.
    bus.observe(QStringLiteral("actionEnableVtfw"), shell, this, [this](const QString& object) { enableVtfwCallback(object); });
    // Both applications post these, the agent's own post included.
    const QStringList both{QStringLiteral("TarvelleShell"), QString::fromLatin1(kAppName)};
    bus.observe(QStringLiteral("actionDoAutoActivateAtStartup"), both, this,
                [this](const QString&) { ActivateCheckBox::show(mPrefActivateBtn, 1); });
    bus.observe(QStringLiteral("actionNoAutoActivateAtStartup"), both, this,
                [this](const QString&) { ActivateCheckBox::show(mPrefActivateBtn, 0); });
}

void MenubarController::showIconInMenubarCallback(bool fromNotification) {
    // Nothing to change ends the echo between the two applications.
    if (mIconShown) return;
    mIconShown = true;
    {
        std::lock_guard guard(mPrefLock);
        mPrefValues.showIcon = true;
    }
    showStatusItem(true);
    // A change announced by another application is written to the agent's own store; a call that
    // came from the store itself passes false and writes nothing.
    if (fromNotification) mPrefs->setValue(PrefKey::kShowIcon, true);
}

void MenubarController::hideIconInMenubarCallback(bool fromNotification) {
    if (!mIconShown) return;
    mIconShown = false;
    {
        std::lock_guard guard(mPrefLock);
        mPrefValues.showIcon = false;
    }
    showStatusItem(false);
    if (fromNotification) mPrefs->setValue(PrefKey::kShowIcon, false);
}

void MenubarController::actionAutoActivate() {
    // Both launch daemon entries follow the box's new state, and a notification tells the main
    // application.
    const bool on = ActivateCheckBox::clicked(mPrefActivateBtn);
    PrivilegedExec::setLaunchDaemon(Paths::daemonPlist(), on);
    PrivilegedExec::setLaunchDaemon(Paths::whichprocdPlist(), on);
    AppBus::instance().post(on ? QStringLiteral("actionDoAutoActivateAtStartup")
                               : QStringLiteral("actionNoAutoActivateAtStartup"),
                            QStringLiteral("TarvelleShell"));
}

void MenubarController::actionPrefLoginToggle() {
    // The box is then set from the actual registration, so a failed change reverts it instead of
    // showing a state that was not reached.
    const bool ok = mPrefLoginBtn->isChecked() ? LoginItems::registerItem(QCoreApplication::applicationFilePath())
                                               : LoginItems::unregisterItem();
    if (!ok) diag("MenubarController::actionPrefLoginToggle", "cannot change the login item");
    mPrefLoginBtn->setChecked(LoginItems::isRegistered(QCoreApplication::applicationFilePath()));
}

void MenubarController::enableVtfwCallback(const QString& object) {
    // The agent's own post.
    if (object == QLatin1String(kAppName)) return;
    // The start may load the peer and wait for it: on the worker, like the switch.
    mSwitch->run(
        [this] {
            // Both steps run on the switch worker; startupLoadRules returns at once if an earlier
            // start already inserted the rules.
            mClient.start();
            startupLoadRules();
        },
        [this](const std::string&) { showSwitchState(); });
    // The busy title is stored even if the worker has already ended; showSwitchState then shows
    // the finished state rather than the busy one.
    showSwitchState(kEnablingTitle);
}

// ---- the firewall switch ------------------------------------------------------

PrivilegedExec::Outcome MenubarController::startDaemon() { return PrivilegedExec::loadLaunchDaemon(Paths::daemonPlist()); }
PrivilegedExec::Outcome MenubarController::stopDaemon() { return PrivilegedExec::unloadLaunchDaemon(Paths::daemonPlist()); }
PrivilegedExec::Outcome MenubarController::startPid2Path() {
    return PrivilegedExec::loadLaunchDaemon(Paths::whichprocdPlist());
}
PrivilegedExec::Outcome MenubarController::stopPid2Path() {
    return PrivilegedExec::unloadLaunchDaemon(Paths::whichprocdPlist());
}
PrivilegedExec::Outcome MenubarController::stopKernelPeer() { return PrivilegedExec::run({"kpeer", "unload"}); }

void MenubarController::actionDisableVtfw() {
    if (mSwitch->busy()) return;
    // The action is chosen from the item's text, so a busy title starts nothing.
    const QString title = mStatusDisableItem->text();
    if (title.startsWith(QLatin1String("Disable"))) {
        {
            // The agent's own handler then ignores the hang-up it is about to cause.
            std::lock_guard guard(mLock);
            mVtfwEnabled = false;
        }
        // Shared between the work, run on the worker, and the completion, so the completion sees
        // what the stops achieved.
        auto outcome = std::make_shared<FirewallStops>();
        mSwitch->run([this, outcome] { *outcome = disableVtfw(); },
                     [this, outcome](const std::string& failure) { disableFinished(*outcome, failure); });
        showSwitchState(kDisablingTitle);
    } else if (title.startsWith(QLatin1String("Enable"))) {
        auto failures = std::make_shared<std::string>();
        // An empty text means every step started; only then, and only if the worker reported no
        // failure, is the main application told that the firewall is on.
        mSwitch->run([this, failures] { *failures = enableVtfw(); },
                     [this, failures](const std::string& failure) {
                         if (!failures->empty())
                             showError("Startup Error", *failures);
                         else if (failure.empty())
                             AppBus::instance().post(QStringLiteral("actionEnableVtfw"), QString::fromLatin1(kAppName));
                         showSwitchState();
                     });
        showSwitchState(kEnablingTitle);
    }
}

FirewallStops MenubarController::disableVtfw() {
    // The hang-up goes out while the connection is still open; the wait gives the peer time to act
    // on it before the client disconnects.
    TarvelleSyst::systHangup(nullptr, {}, nullptr, &mClient);
    std::this_thread::sleep_for(mSettings.hangupWait);
    {
        std::lock_guard guard(mLock);
        // Cleared so that a later startupLoadRules runs again and inserts the rules afresh.
        mIsStarted = false;
    }
    mClient.disconnect();
    // The closed connection has already stopped the client from its own
    // reader, so a stop that unloads would find nothing to do: the client's
    // threads are ended and the peer is stopped as a step of its own.
    FirewallStops done = FirewallStops::run(
        mClient, [this] { return stopDaemon(); }, [this] { return stopPid2Path(); }, [this] { return stopKernelPeer(); });
    // Nothing answers the old connection's handlers any more.
    if (done.peer) mClient.delAllLocalTransHandlers();
    return done;
}

void MenubarController::disableFinished(const FirewallStops& outcome, const std::string& failure) {
    // Stop failures are reported first. With the peer stopped and no worker failure the item just
    // shows the new state; any other outcome goes on to the restart below.
    if (!outcome.failures.empty()) showError("System Shutdown Error", outcome.failures);
    if (outcome.peer && failure.empty()) return showSwitchState();
    // The peer still decides, so the firewall is on: the agent serves it again,
    // with what this disable stopped, and the main application follows.
    mSwitch->run(
        [this, outcome] {
            // Only what this disable stopped is started again; startupLoadRules(false) skips the
            // installation step and inserts the rules afresh, since mIsStarted was cleared.
            if (outcome.pid2Path) startPid2Path();
            if (mClient.start()) {
                if (outcome.daemon) startDaemon();
                startupLoadRules(false);
            }
        },
        [this](const std::string&) {
            // The main application is told only when the restart got the rules in.
            if (isStarted()) AppBus::instance().post(QStringLiteral("actionEnableVtfw"), QString::fromLatin1(kAppName));
            showSwitchState();
        });
}

std::string MenubarController::enableVtfw() {
    // A failure ends the sequence; what was started stays started.
    PrivilegedSequence steps;
    // Each failing step returns its text at once, so later steps do not run; the client's start
    // carries the authorisation for the load right, and the rules are loaded last.
    if (!steps.step([this] { return startPid2Path(); }, "Failed to start whichprocd.")) return steps.failureText();
    if (!mClient.start(PrivilegedExec::getAuthorization(kLoadRight))) return "Failed to start Tarvelle.framework.";
    if (!steps.step([this] { return startDaemon(); }, "Failed to start tarvelled.")) return steps.failureText();
    startupLoadRules();
    return {};
}

void MenubarController::showSwitchState(const QString& busyTitle) {
    // While a switch runs its end decides; after it the item tells what the
    // agent serves: a firewall it is registered with, or none.
    if (!busyTitle.isEmpty()) mSwitchBusyTitle = busyTitle;
    // While the worker runs, the item shows the stored busy title and cannot be clicked.
    if (mSwitch->busy()) {
        mStatusDisableItem->setText(mSwitchBusyTitle);
        mStatusDisableItem->setEnabled(false);
        return;
    }
    bool on = false;
    {
        std::lock_guard guard(mLock);
        on = mVtfwEnabled;
    }
    // With no switch running the title follows mVtfwEnabled: the disable title while the agent
    // serves a firewall, the enable title otherwise.
    mStatusDisableItem->setText(QString::fromLatin1(on ? kDisableTitle : kEnableTitle));
    mStatusDisableItem->setEnabled(true);
}

void MenubarController::kernelConnectionFailed() {
    // Observers learn of the failure before the error is shown.
    emit startupFinished(false);
    // Its "Quit" ends the agent through the alerts' orderly quit.
    Utilities::doErrorAndQuit("Kernel connection failed.",
                              "An error occurred and we could not connect to the kernel extension. Sorry.");
}

void MenubarController::startupLoadRules(bool checkInstallation) {
    {
        // Checked and set under one lock, so of several callers (start-up, an enable from the main
        // application, the restart after a failed disable) only the first inserts the rules;
        // mIsStarted must be cleared before they can be inserted again.
        std::lock_guard guard(mLock);
        if (mIsStarted) return;
        mIsStarted = true;
        mVtfwEnabled = true;
    }
    // Runs the installation's authorize step as root with the agent's own process id.
    if (checkInstallation)
        PrivilegedExec::runAsRoot({"authorize", formatText("%d", static_cast<int>(::getpid())), "auth"});

    Tarvelle* client = &mClient;
    // The Bridge, not the controller, is handed to the client as the callback object, so a
    // callback arriving after the destructor finds owner null.
    auto bridge = std::static_pointer_cast<void>(mBridge);
    TarvelleSyst::systInsertName("menubar", nullptr, {}, client);

    // With no geolocation service there are no lookups to let through.
    if (auto geo = geocodeEndpoint(Geocode::getInstance().serviceHost())) {
        // Lets this executable's outgoing TCP connections to the geolocation host and port
        // through, as a system filter rule at the end of the list; its reply handling only removes
        // the handler.
        auto conn = std::make_shared<TarvelleConn>();
        conn->setEnabled(RuleFlag::kOn);
        conn->setEndpoint(ConnEndpoint::kRemote);
        conn->setDirection(ConnDirection::kOutgoing);
        conn->setProtocol(ConnProtocol::kTcp);
        auto addr = std::make_shared<TarvelleAddr>();
        addr->setAddr(geo->first);
        conn->setAddr(std::move(addr));
        conn->setPort(std::make_shared<TarvellePort>(geo->second, geo->second));
        auto rule = TarvelleRule::build({.term = RuleTerm::kSystem,
                                         .type = RuleType::kFilter,
                                         .call = RuleCall::kInfo,
                                         .action = RuleAction::kAllow,
                                         .stats = RuleFlag::kSystemStats,
                                         .position = RulePosition::kEnd,
                                         .connection = List{ListItem{CodableRef(std::move(conn))}},
                                         .application = ownExecutable()});
        TarvelleRule::insertRule(rule, false, bridge, BRIDGED(errorCallback), nullptr, client);
    }
    auto beeps = connectionInfoHandlerRule();
    {
        std::lock_guard guard(mLock);
        // Kept so connActionConnectCallback can store the id the kernel gives this rule when the
        // insert is confirmed.
        mRuleBeeps = beeps;
    }
    TarvelleRule::insertRule(beeps, false, bridge, BRIDGED(connActionConnectCallback), nullptr, client);
    auto auth = authorisationHandlerRule();
    TarvelleRule::insertRule(auth, false, bridge, BRIDGED(connAuthCallback), nullptr, client);

    // The hang-up handler lets the agent notice another application switching the firewall off;
    // the rule-action handler takes every rule's notification, of any list and term.
    TarvelleSyst::systInsertHangupHandler(bridge, BRIDGED(systHangupCallback), client);
    TarvelleRule::insertRuleHandler(RuleList::kAny, RuleTerm::kAny, HandlerType::kRuleAction, bridge,
                                    BRIDGED(ruleActionCallback), nullptr, client);
    // Each list is asked for only when not yet held, so a restart keeps those already received.
    if (!mLists.localUsers()) TarvelleSyst::systSelectUserList(bridge, BRIDGED(systSelectUserListCallback), nullptr, client);
    if (!mLists.localGroups())
        TarvelleSyst::systSelectGroupList(bridge, BRIDGED(systSelectGroupListCallback), nullptr, client);

    postToMain([this] { showSwitchState(); });
}

// ---- preferences -------------------------------------------------------------

void MenubarController::onPreferenceChanged(const QString& key, const QVariant& value) {
    // The whole set is read again and only then is the changed key applied; when applyPreference
    // rejects it, mPrefValues keeps its old values and nothing else happens.
    bool showIcon = false;
    {
        std::lock_guard guard(mPrefLock);
        // A removed key reads as its default again.
        PrefValues fresh = readPreferences(*mPrefs);
        if (!applyPreference(fresh, key, value.isValid() ? value : mPrefs->value(key))) return;
        mPrefValues = fresh;
        showIcon = mPrefValues.showIcon;
    }
    // Remembering automatic answers goes off with them.
    if (key == PrefKey::kAutoEnabled && !prefValues().autoEnabled && prefValues().autoRememberEnabled)
        mPrefs->setValue(PrefKey::kAutoRememberEnabled, false);
    // Controls follow the new values, whichever key changed.
    updatePrefControls();
    if (key == PrefKey::kShowIcon) {
        if (showIcon)
            showIconInMenubarCallback(false);
        else
            hideIconInMenubarCallback(false);
        // The main application hears the new icon state; its echo stops at the mIconShown check.
        AppBus::instance().post(showIcon ? QStringLiteral("showIconInMenubar") : QStringLiteral("hideIconInMenubar"),
                                QString::fromLatin1(kAppName));
    }
}

void MenubarController::updatePrefControls() {
    const PrefValues v = prefValues();
    // Each bound box takes its value from the field its member pointer names.
    for (const auto& [box, field] : mPrefChecks) box->setChecked(v.*field);
    mPrefAutoLst->setEnabled(v.autoEnabled);
    mPrefAutoTxt->setEnabled(v.autoEnabled);
    mPrefAutoRememberBtn->setEnabled(v.autoEnabled);
    mPrefAutoRememberBtn->setChecked(v.autoRememberEnabled);
    // Follows the checkbox as just set, so the box and the list agree on screen.
    mPrefAutoRememberLst->setEnabled(mPrefAutoRememberBtn->isChecked());
    mPrefAutoLst->setCurrentText(v.autoAction);
    mPrefAutoTxt->setText(QString::number(v.autoTimeout));
    mPrefAutoRememberLst->setCurrentText(v.autoRememberAction);
}

void MenubarController::showStatusItem(bool show) {
    // Nothing to do when the wanted state already matches whether a tray item exists.
    if (show == !mStatusItem.isNull()) return;
    if (!show) {
        // Deleting the item leaves mStatusItem null, which is what the check above reads next
        // time.
        delete mStatusItem.data();
        return;
    }
    // Where no tray exists the agent still works; only the icon is missing.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    auto* item = new QSystemTrayIcon(this);
    item->setObjectName(QStringLiteral("mStatusItem"));
    item->setIcon(statusItemImage());
    item->setToolTip(QStringLiteral("Tarvelle FW"));
    item->setContextMenu(mStatusMenu);
    connect(item, &QSystemTrayIcon::activated, this, &MenubarController::statusItemActivated);
    item->show();
    mStatusItem = item;
}

void MenubarController::statusItemActivated(QSystemTrayIcon::ActivationReason reason) {
    // A left click opens the menu, as tray items do on Linux desktops (the
    // right click's menu is the tray's own).
    if (reason == QSystemTrayIcon::Trigger) mStatusMenu->popup(QCursor::pos());
}

QIcon MenubarController::statusItemImage() {
    // Normal-mode images at 16 and 32 pixels let the tray pick the sharper one on high-density
    // screens; the highlighted pair serves the Active and Selected modes.
    const QString base = QStringLiteral(":/tarvelle/icons/Tarvelle_16");
    QIcon icon;
    icon.addFile(base + QStringLiteral(".png"), QSize(16, 16), QIcon::Normal);
    icon.addFile(base + QStringLiteral("@2x.png"), QSize(32, 32), QIcon::Normal);
    // Highlighted while its menu is open, where the tray draws that state.
    for (const QIcon::Mode mode : {QIcon::Active, QIcon::Selected}) {
        icon.addFile(base + QStringLiteral("_highlighted.png"), QSize(16, 16), mode);
        icon.addFile(base + QStringLiteral("_highlighted@2x.png"), QSize(32, 32), mode);
    }
    return icon;
}

PrefValues MenubarController::prefValues() const {
    // A copy taken under the lock, so the threads read one consistent set of values.
    std::lock_guard guard(mPrefLock);
    return mPrefValues;
}

// ---- state ---------------------------------------------------------------------

bool MenubarController::isStarted() const {
    std::lock_guard guard(mLock);
    return mIsStarted;
}

int MenubarController::authTransPos() const {
    std::lock_guard guard(mAlertLock);
    return mAuthTransPos;
}

int MenubarController::authTransTot() const {
    std::lock_guard guard(mAlertLock);
    return mAuthTransTot;
}

std::size_t MenubarController::queuedCount() const {
    std::lock_guard guard(mListLock);
    return mAuthTransList.size();
}

bool MenubarController::autoAnswerPending() const {
    std::lock_guard guard(mPrefLock);
    return mAutoAnswerTime.has_value();
}

RuleRef MenubarController::ruleBeeps() const {
    std::lock_guard guard(mLock);
    return mRuleBeeps;
}

// ---- hand-offs -------------------------------------------------------------------

void MenubarController::postToMain(std::function<void()> work) {
    // Dropped, never run, once the controller is gone.
    mMainThread->post([w = std::move(work)] {
        // An exception from the work is logged and stopped here, so one failing task does not end
        // the event loop.
        try {
            w();
        } catch (const std::exception& e) {
            diag("MenubarController", "%s", e.what());
        }
    });
}

bool MenubarController::runOnMainAndWait(std::function<void()> work) {
    // The promise is shared with the posted task, so it outlives this call if the wait gives up
    // early.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    postToMain([w = std::move(work), done] {
        w();
        done->set_value();
    });
    // Waits in handOffPoll slices so a quit ends the wait even when the main thread never runs the
    // work.
    while (finished.wait_for(mSettings.handOffPoll) != std::future_status::ready)
        if (mHault) return false;
    // If the work throws, postToMain's catch logs it, set_value is skipped and the task's promise
    // is destroyed, so get reports a broken promise and this returns false; true means the work
    // ran to its end.
    try {
        finished.get();  // a broken promise: the work was dropped unrun
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

void MenubarController::showError(const std::string& message, const std::string& informative) {
    // The desktop's alerts return at once: no processor thread waits for the user.
    Utilities::doError(message, informative);
}

void MenubarController::playSound(const QString& name) {
    // A burst of events gives one sound.
    if (mSounds && !mSounds->isPlaying(name)) mSounds->play(name);
}

// ---- kernel callbacks ------------------------------------------------------------

void MenubarController::connAuthCallback(const TransRef& received, const Transaction::Context&) {
    // Two kinds of message are handled: the peer withdrawing a held connection, and a new held
    // connection whose body is a socket record; anything else is dropped.
    const MesgRef m = received ? received->mesg() : nullptr;
    if (!m) return;
    // Read now, so each request stays tied to the client connection it came on; onConnectionEnded
    // withdraws requests by this number.
    const std::uint64_t connection = mClient.connectionNumber();
    // The peer decided it without us (time-out, the program gone, ...): the
    // question goes, so no late answer is given to it.
    if (m->act2() == Act2::kDelete && m->act3() == Act3::kHeldEnded) {
        // The withdrawal matches the transaction number and held id against each queued request's
        // own message, and only for requests from this same client connection.
        const std::uint32_t tran = m->tran(), held = m->arg1();
        diag("MenubarController::connAuthCallback", "held connection %u ended without an answer (reason %u)", held,
             m->arg2());
        postToMain([this, connection, tran, held] {
            withdrawRequests([&](const Request& r) {
                const TarvelleMesg& asked = *r.trans->mesg();
                return r.connection == connection && asked.tran() == tran && asked.arg1() == held;
            });
        });
        return;
    }
    const auto sock = std::dynamic_pointer_cast<TarvelleSock>(received->body());
    if (!sock) return;
    // Before the alert's threads share the record.
    sock->resolveApplication();
    {
        // Total and list grow together under both locks, in the order the rest of the controller
        // takes them, so no reader sees one grown without the other.
        std::lock_guard alert(mAlertLock);
        ++mAuthTransTot;
        if (prefValues().authSound) playSound(QStringLiteral("Pop"));
        std::lock_guard list(mListLock);
        mAuthTransList.push_back(Request{received, connection});
    }
    // One release each: the lookup loops make a pass over the queue, and the auth loop opens the
    // alert if it is hidden.
    mAuthQueueDnsSem.release();
    mAuthQueueGeoSem.release();
    mAuthQueueAuthSem.release();
    // A visible alert only gets its count updated; the new request waits until those before it are
    // answered.
    postToMain([this] {
        if (!mAlertWin->isVisible()) return;
        std::lock_guard alert(mAlertLock);
        mAlertWin->mAlertCountTxt->setText(QStringLiteral("%1 of %2").arg(mAuthTransPos + 1).arg(mAuthTransTot));
    });
}

void MenubarController::errorCallback(const TransRef& received, const Transaction::Context&) {
    // The geolocation rule's reply needs nothing but its handler removed.
    mClient.delLocalTransHandler(received);
}

void MenubarController::connActionConnectCallback(const TransRef& received, const Transaction::Context&) {
    const MesgRef& m = received->mesg();
    if (!m) return;
    // Any failure is shown with the message's codes; the rule id and the sound are handled only on
    // success.
    if (m->act3() != Act3::kSuccess) {
        showError("The Kernel Reported an Error",
                  formatText("The kernel reported an error, act1=0x%08lx, act2=0x%08lx, act3=0x%08lx, arg5=0x%08lx, "
                             "func=%s",
                             static_cast<unsigned long>(m->act1()), static_cast<unsigned long>(m->act2()),
                             static_cast<unsigned long>(m->act3()), static_cast<unsigned long>(m->arg5()),
                             "MenubarController::connActionConnectCallback"));
        return;
    }
    // The reply to the insert carries the rule's kernel id in arg1, stored on the rule kept in
    // mRuleBeeps.
    if (m->act2() == Act2::kInsert) {
        std::lock_guard guard(mLock);
        if (mRuleBeeps) mRuleBeeps->setRuleId(m->arg1());
    }
    if (prefValues().connSound) playSound(QStringLiteral("Tink"));
}

void MenubarController::ruleActionCallback(const TransRef& received, const Transaction::Context&) {
    const MesgRef& m = received->mesg();
    // Only actions flagged to alert produce a message.
    if (!m || !(m->arg4() & kRuleActionAlert)) return;
    const auto sock = std::dynamic_pointer_cast<TarvelleSock>(received->body());
    if (sock) sock->resolveApplication();
    std::optional<std::string> format;
    // The rule's format text arrives as the message's data bytes; without data the format pointer
    // passed on is null.
    if (const Data* bytes = m->data()) format.emplace(bytes->begin(), bytes->end());
    const QString text = qs(ruleActionMessage(sock.get(), m->arg2(), format ? &*format : nullptr));
    std::shared_ptr<Notifier> notifier;
    {
        std::lock_guard guard(mLock);
        notifier = mNotifier;
    }
    // A running notifier takes the text; otherwise it goes to the list window on the main thread.
    if (notifier && notifier->isRunning())
        notifier->notify(QStringLiteral("Rule action notification"), text);
    else
        postToMain([this, text] { showRuleActionAlert(text); });
}

void MenubarController::showRuleActionAlert(const QString& text) {
    // One window lists them all, rather than one alert each piling up.
    if (!mRuleActionWin) {
        // Built once and reused; later texts are appended to the same list.
        auto* win = new QWidget(nullptr, Qt::Window);
        mRuleActionWin = win;
        connect(this, &QObject::destroyed, win, &QObject::deleteLater);
        win->setObjectName(QStringLiteral("mRuleActionWin"));
        win->setWindowTitle(QStringLiteral("Rule action notification"));
        win->setWindowFlag(Qt::WindowStaysOnTopHint);
        auto* layout = new QVBoxLayout(win);
        auto* list = new QListWidget(win);
        list->setObjectName(QStringLiteral("mRuleActionLst"));
        list->setWordWrap(true);
        layout->addWidget(list);
        auto* ok = new QPushButton(QStringLiteral("OK"), win);
        ok->setObjectName(QStringLiteral("mRuleActionOkBtn"));
        ok->setDefault(true);
        layout->addWidget(ok, 0, Qt::AlignRight);
        // OK empties the list as well as hiding it, so the next notification opens a window
        // holding only new texts.
        connect(ok, &QPushButton::clicked, win, [win, list] {
            list->clear();
            win->hide();
        });
        win->resize(460, 220);
    }
    // Items are plain text: the rule's text and the addresses stay as they are.
    auto* list = mRuleActionWin->findChild<QListWidget*>(QStringLiteral("mRuleActionLst"));
    list->addItem(text);
    list->scrollToBottom();
    mRuleActionWin->show();
    mRuleActionWin->raise();
}

void MenubarController::systHangupCallback(const TransRef& received, const Transaction::Context&) {
    const MesgRef& m = received->mesg();
    // Insert replies confirm the handler's registration and are not hang-ups.
    if (!m || m->act2() == Act2::kInsert) return;
    {
        std::lock_guard guard(mLock);
        // A disable from the menu has already cleared mVtfwEnabled, so the agent's own hang-up
        // ends here.
        if (!mVtfwEnabled) return;
        mIsStarted = false;
        mVtfwEnabled = false;
    }
    // Another application switched the firewall off: the agent keeps running.
    mClient.setUnloadKextOnStop(false);
    // With setUnloadKextOnStop(false) set just before, stopping the client leaves the peer loaded.
    mClient.stop();
    postToMain([this] { showSwitchState(); });
}

namespace {

// One list reply: an empty list when the daemon has none, the list on success,
// the kernel's error otherwise.
void takeListReply(const TransRef& received, bool users, const std::function<void(AccountList)>& keep,
                   const std::function<void(const std::string&)>& report) {
    // A kNoList reply stores an empty map, so the caller's check finds a list and does not ask
    // again; a successful reply without a list body keeps nothing and reports nothing.
    const MesgRef& m = received->mesg();
    if (!m) return;
    if (m->act3() == Act3::kNoList) {
        keep(std::make_shared<const AccountMap>());
    } else if (m->act3() == Act3::kSuccess) {
        auto syst = std::dynamic_pointer_cast<TarvelleSyst>(received->body());
        if (AccountList list = syst ? (users ? syst->userList() : syst->groupList()) : nullptr) keep(std::move(list));
    } else {
        report(formatText("The kernel reported an error, act1=0x%08lx, act2=0x%08lx, act3=0x%08lx, func=%s",
                          static_cast<unsigned long>(m->act1()), static_cast<unsigned long>(m->act2()),
                          static_cast<unsigned long>(m->act3()),
                          users ? "MenubarController::systSelectUserListCallback"
                                : "MenubarController::systSelectGroupListCallback"));
    }
}

}  // namespace

void MenubarController::systSelectUserListCallback(const TransRef& received, const Transaction::Context&) {
    takeListReply(
        received, true, [this](AccountList list) { mLists.setLocalUserList(std::move(list)); },
        [this](const std::string& text) { showError("Failed to get user list.", text); });
}

void MenubarController::systSelectGroupListCallback(const TransRef& received, const Transaction::Context&) {
    takeListReply(
        received, false, [this](AccountList list) { mLists.setLocalGroupList(std::move(list)); },
        [this](const std::string& text) { showError("Failed to get group list.", text); });
}

// ---- the alert ---------------------------------------------------------------------

std::pair<TransRef, std::shared_ptr<TarvelleSock>> MenubarController::requestAt(int pos) const {
    std::lock_guard list(mListLock);
    // Out of range gives two null pointers, which every caller tests before use.
    if (pos < 0 || static_cast<std::size_t>(pos) >= mAuthTransList.size()) return {};
    TransRef t = mAuthTransList[static_cast<std::size_t>(pos)].trans;
    auto sock = std::dynamic_pointer_cast<TarvelleSock>(t->body());
    // The lookup loops attach to the record: the window works on a copy.
    return {t, sock ? std::dynamic_pointer_cast<TarvelleSock>(sock->clone()) : nullptr};
}

void MenubarController::showNextAuthTrans() {
    std::lock_guard alert(mAlertLock);
    showNextAuthTransLocked();
}

void MenubarController::showNextAuthTransLocked() {
    // Runs with mAlertLock held by the caller. A request inside the queue is shown and its
    // countdown starts; once the position reaches the total, everything answered is cleared and
    // the window hides.
    if (mAuthTransPos < mAuthTransTot && mAuthTransTot > 0) {
        auto [trans, sock] = requestAt(mAuthTransPos);
        if (trans && sock) {
            PrefValues prefs = prefValues();
            // Geolocation counts as on only with a service host, so without one the alert is
            // filled as if lookups were off.
            LookupPrefs lookups{prefs.geocode && !Geocode::getInstance().serviceHost().empty(), prefs.reverseDns};
            // A location attached while lookups were off is looked up again by
            // the geolocation loop, never here on the main thread.
            if (lookups.geocode && sock->getDirection() == SockDir::kOutgoing &&
                sock->getLocation() == std::optional<std::string>(AlertText::kDisabled)) {
                {
                    std::lock_guard list(mListLock);
                    if (auto live = std::dynamic_pointer_cast<TarvelleSock>(trans->body())) live->setLocation(std::nullopt);
                }
                sock->setLocation(std::nullopt);
                mAuthQueueGeoSem.release();
            }
            // The copy's fields fill the window, so lookups writing the live record meanwhile
            // cannot change what is filled in.
            fillAlert(alertView(*sock, mLists.localUsers(), lookups, mAuthTransPos, mAuthTransTot));
            {
                std::lock_guard guard(mPrefLock);
                // The countdown restarts from now for each shown request, and mShown records which
                // one, for autoAnswer and showLookupLater to compare against.
                mAutoAnswerTime = mSettings.now();
                mShown = Shown{mAuthTransPos, trans};
            }
            refreshRememberControls();
            actionAlertRememberGenerateDescription();
            updateAutoAnswerText();
            mAutoAnswerTick->start();
            mAlertWin->show();
            mAlertWin->raise();
            mAlertWin->activateWindow();
            mStatusShowAlertItem->setEnabled(true);
            return;
        }
    }
    std::lock_guard list(mListLock);
    if (mAuthTransPos >= mAuthTransTot) {
        mAlertWin->hide();
        mAuthTransPos = 0;
        mAuthTransTot = 0;
        mAuthTransList.clear();
        mStatusShowAlertItem->setEnabled(false);
        mAutoAnswerTick->stop();
        std::lock_guard guard(mPrefLock);
        mAutoAnswerTime.reset();
        mShown = Shown{};
    }
}

void MenubarController::withdrawRequests(const std::function<bool(const Request&)>& ended) {
    // Example: list [a, b, c, d] with a answered, b shown at position 1 and total 4; if b and d
    // ended, stable_partition over b..d gives [a, c, b, d], erasing the tail leaves [a, c], the
    // total drops to 2, and c, now at position 1, is shown.
    bool shownEnded = false;
    {
        std::lock_guard alert(mAlertLock);
        std::lock_guard list(mListLock);
        const std::size_t pos = static_cast<std::size_t>(mAuthTransPos);
        // With the position at or past the end nothing is pending, so there is nothing to
        // withdraw.
        if (pos >= mAuthTransList.size()) return;
        shownEnded = ended(mAuthTransList[pos]);
        // Answered requests (before the position) stay until the queue empties.
        const auto from = mAuthTransList.begin() + static_cast<std::ptrdiff_t>(pos);
        const auto kept = std::stable_partition(from, mAuthTransList.end(), [&](const Request& r) { return !ended(r); });
        const auto gone = mAuthTransList.end() - kept;
        if (gone == 0) return;
        mAuthTransList.erase(kept, mAuthTransList.end());
        // Total and list shrink by the same count, so the position keeps pointing at the first
        // unanswered request.
        mAuthTransTot -= static_cast<int>(gone);
    }
    // The lookup passes count positions: a fresh pass reaches every request left.
    mAuthQueueDnsSem.release();
    mAuthQueueGeoSem.release();
    // When the ended request was on screen its countdown is dropped and the request now at the
    // same position is shown; otherwise only the count text changes.
    if (shownEnded) {
        {
            std::lock_guard guard(mPrefLock);
            mAutoAnswerTime.reset();
            mShown = Shown{};
        }
        showNextAuthTrans();
    } else if (mAlertWin->isVisible()) {
        std::lock_guard alert(mAlertLock);
        mAlertWin->mAlertCountTxt->setText(QStringLiteral("%1 of %2").arg(mAuthTransPos + 1).arg(mAuthTransTot));
    }
}

void MenubarController::fillAlert(const AlertView& v) {
    // Writes every field of the view; the caller refreshes the remember controls and the countdown
    // separately.
    AlertWindow* w = mAlertWin;
    w->mAlertRememberQuitBtn->setText(qs(v.quitTitle));
    w->mAlertApplicationTxt->setText(qs(v.application));
    w->mAlertProcessTxt->setText(qs(v.process));
    w->mAlertPortTxt->setText(qs(v.port));
    w->mAlertAddressTxt->setText(qs(v.address));
    w->mAlertInterfaceTxt->setText(qs(v.interface));
    w->mAlertOwnerTxt->setText(qs(v.owner));
    w->mAlertHostTxt->clear();
    w->mAlertHostTxt->setText(qs(v.host));
    w->mAlertLocationTxt->setText(qs(v.location));
    w->mAlertMessageTxt->setText(qs(v.message));
    w->mAlertCountTxt->setText(qs(v.count));
}

void MenubarController::actionAlertDetails() {
    AlertWindow* w = mAlertWin;
    // One height step covers both boxes, so showing and hiding them move the bottom edge by the
    // same amount.
    const int delta = w->mAlertDetailsBox->sizeHint().height() + w->mAlertDescBox->sizeHint().height() + 8;
    const QRect g = w->geometry();
    // The top edge stays; the window grows or shrinks at the bottom.
    if (w->mAlertDetailsBox->isHidden()) {
        w->setGeometry(g.x(), g.y(), g.width(), g.height() + delta);
        w->mAlertDetailsBox->show();
        w->mAlertDescBox->show();
    } else {
        w->mAlertDetailsBox->hide();
        w->mAlertDescBox->hide();
        // Shrinking stops at the minimum size hint, so a window the user already made smaller is
        // not cut below its content.
        w->setGeometry(g.x(), g.y(), g.width(), std::max(g.height() - delta, w->minimumSizeHint().height()));
    }
}

void MenubarController::actionShowAlertWin() {
    // An empty alert left on screen would keep the next request from being
    // shown: the window comes up only while it has a request.
    if (!mStatusShowAlertItem->isEnabled()) return;
    mAlertWin->show();
    mAlertWin->raise();
    mAlertWin->activateWindow();
}

void MenubarController::showRequested() {
    // Shows the alert while a request waits, the preferences otherwise.
    if (mStatusShowAlertItem->isEnabled())
        actionShowAlertWin();
    else
        actionShowPrefs();
}

void MenubarController::actionAlertAllow(bool fromUser) { answer(true, fromUser); }

void MenubarController::actionAlertDeny(bool fromUser) { answer(false, fromUser); }

void MenubarController::answer(bool allow, bool fromUser) {
    // The answer goes to the request at the current position, read again here; with none there,
    // nothing happens.
    auto [trans, sock] = requestAt(mAuthTransPos);
    if (!trans || !sock) return;
    {
        std::lock_guard guard(mPrefLock);
        mAutoAnswerTime.reset();
    }
    // An automatic answer first sets all three parts and the duration from the preferences; a
    // stored duration matching none of the three texts leaves the option as it was.
    if (!fromUser) {
        actionAlertRememberAppl(false);
        actionAlertRememberAddr(false);
        actionAlertRememberPort(false);
        const PrefValues prefs = prefValues();
        if (!prefs.autoRememberEnabled)
            actionAlertRememberOnce(false);
        else if (prefs.autoRememberAction == QLatin1String("Forever"))
            actionAlertRememberForever(false);
        else if (prefs.autoRememberAction == QLatin1String("Until appl quits"))
            actionAlertRememberQuit(false);
        else if (prefs.autoRememberAction == QLatin1String("Until reboot"))
            actionAlertRememberReboot(false);
    }
    // An automatic answer is remembered only when the rule names all of what
    // the alert shows: nobody read the sentence to see it name less.
    const bool remember = fromUser || rememberable(*sock).all();
    // A rule is inserted only when the choice, cut to what this request can name, still remembers
    // something; the verdict follows in every case.
    if (remember && rememberedChoice(mChoice, rememberable(*sock)).option != Option::Once)
        createRememberRuleWithSock(*sock, allow ? RuleAction::kAllow : RuleAction::kDeny);
    sendVerdict(trans, allow);
    {
        std::lock_guard alert(mAlertLock);
        std::lock_guard list(mListLock);
        // The answered request stays in the list behind the position until the queue empties.
        ++mAuthTransPos;
    }
    showNextAuthTrans();
}

void MenubarController::autoAnswer(bool allow, const Shown& identity) {
    // Only the request that timed out, and only while it is still the one shown.
    {
        // Both locks are held because position, total and list are compared together.
        std::lock_guard alert(mAlertLock);
        std::lock_guard list(mListLock);
        const bool same = identity.pos == mAuthTransPos && identity.pos < mAuthTransTot &&
                          static_cast<std::size_t>(identity.pos) < mAuthTransList.size() &&
                          mAuthTransList[static_cast<std::size_t>(identity.pos)].trans == identity.trans;
        if (!same) {
            diag("MenubarController::autoAnswer", "request %d was answered meanwhile; nothing to do", identity.pos);
            return;
        }
    }
    answer(allow, false);
}

void MenubarController::sendVerdict(const TransRef& request, bool allow) {
    try {
        // The reply is built from the held request's message with allow or deny in act3 and queued
        // on the client; an exception is logged, and then no reply goes out from here.
        auto reply = TarvelleSock::connAuthReply(request->mesg(), allow ? Act3::kAllow : Act3::kDeny);
        if (reply) mClient.addTransToSendQueue(reply);
    } catch (const std::exception& e) {
        diag("MenubarController::sendVerdict", "%s", e.what());
    }
}

bool MenubarController::createRememberRuleWithSock(const TarvelleSock& sock, std::uint32_t action) {
    // The choice is cut to what the request can name before the rule is built; a refusal or a
    // failed insert is logged and returns false.
    RememberedRule r = rememberRuleFor(sock, rememberedChoice(mChoice, rememberable(sock)), action);
    if (!r.rule) {
        diag("MenubarController::createRememberRuleWithSock", "no rule remembered: %s", r.refusal.c_str());
        return false;
    }
    try {
        TarvelleRule::insertRule(r.rule, false, nullptr, {}, nullptr, &mClient);
    } catch (const std::exception& e) {
        diag("MenubarController::createRememberRuleWithSock", "%s", e.what());
        return false;
    }
    return true;
}

void MenubarController::actionAlertRememberForever(bool fromUser) { selectOption(Option::Forever, fromUser); }
void MenubarController::actionAlertRememberQuit(bool fromUser) { selectOption(Option::Quit, fromUser); }
void MenubarController::actionAlertRememberReboot(bool fromUser) { selectOption(Option::Reboot, fromUser); }
void MenubarController::actionAlertRememberOnce(bool fromUser) { selectOption(Option::Once, fromUser); }

void MenubarController::selectOption(Option option, bool fromUser) {
    AlertWindow* w = mAlertWin;
    // A click has already checked its own button, so only calls from code set it.
    if (!fromUser) w->mAlertRememberGroup->button(static_cast<int>(option))->setChecked(true);
    const bool wasOnce = mChoice.option == Option::Once;
    switch (option) {
        case Option::Forever:
        case Option::Reboot:
            // Leaving Once starts from every part named; moving between remembering options keeps
            // the parts as they were.
            if (wasOnce) {
                for (QCheckBox* b : {w->mAlertRememberApplBtn, w->mAlertRememberAddrBtn, w->mAlertRememberPortBtn}) {
                    b->setEnabled(true);
                    b->setChecked(true);
                }
                mChoice.appl = mChoice.addr = mChoice.port = true;
            }
            mChoice.option = option;
            w->mAlertRememberApplBtn->setEnabled(true);
            break;
        // Until quit always names the application, so its box is checked and locked while the
        // address and port boxes stay free.
        case Option::Quit:
            if (wasOnce) {
                for (QCheckBox* b : {w->mAlertRememberAddrBtn, w->mAlertRememberPortBtn}) {
                    b->setEnabled(true);
                    b->setChecked(true);
                }
                mChoice.addr = mChoice.port = true;
            }
            mChoice.option = option;
            w->mAlertRememberApplBtn->setEnabled(false);
            w->mAlertRememberApplBtn->setChecked(true);
            mChoice.appl = true;
            break;
        // Once disables the boxes without unchecking them, and mChoice keeps its parts for the
        // description.
        case Option::Once:
            mChoice.option = option;
            for (QCheckBox* b : {w->mAlertRememberApplBtn, w->mAlertRememberAddrBtn, w->mAlertRememberPortBtn})
                b->setEnabled(false);
            break;
    }
    refreshRememberControls();
    actionAlertRememberGenerateDescription();
}

void MenubarController::actionAlertRememberAppl(bool fromUser) {
    rememberPart(mAlertWin->mAlertRememberApplBtn, &RememberChoice::appl, fromUser);
}
void MenubarController::actionAlertRememberAddr(bool fromUser) {
    rememberPart(mAlertWin->mAlertRememberAddrBtn, &RememberChoice::addr, fromUser);
}
void MenubarController::actionAlertRememberPort(bool fromUser) {
    rememberPart(mAlertWin->mAlertRememberPortBtn, &RememberChoice::port, fromUser);
}

void MenubarController::rememberPart(QCheckBox* box, bool RememberChoice::*flag, bool fromUser) {
    // A click reads the box's new state; a call from code always sets the part.
    if (fromUser) {
        mChoice.*flag = box->isChecked();
    } else {
        box->setChecked(true);
        mChoice.*flag = true;
    }
    // With no part named there is nothing to remember: the choice falls back to Once and all boxes
    // clear and disable. Example: Forever with only the address checked, then the address
    // unchecked, ends as Once.
    if (!mChoice.appl && !mChoice.addr && !mChoice.port) {
        AlertWindow* w = mAlertWin;
        w->mAlertRememberOnceBtn->setChecked(true);
        mChoice.option = Option::Once;
        for (QCheckBox* b : {w->mAlertRememberApplBtn, w->mAlertRememberAddrBtn, w->mAlertRememberPortBtn}) {
            b->setChecked(false);
            b->setEnabled(false);
        }
    }
    refreshRememberControls();
    actionAlertRememberGenerateDescription();
}

Rememberable MenubarController::shownLimits() const {
    auto [trans, sock] = requestAt(mAuthTransPos);
    return trans && sock ? rememberable(*sock) : Rememberable{};
}

void MenubarController::refreshRememberControls() {
    // The choice itself stays for the next request; only what this one
    // cannot name is shown off and disabled.
    AlertWindow* w = mAlertWin;
    // Limits of the request on screen; with no request every part counts as nameable.
    const Rememberable limits = shownLimits();
    for (QRadioButton* b : {w->mAlertRememberForeverBtn, w->mAlertRememberQuitBtn, w->mAlertRememberRebootBtn})
        b->setEnabled(limits.any());
    // When nothing can be named Once is shown, but mChoice.option is kept for the next request.
    const Option shown = limits.any() ? mChoice.option : Option::Once;
    w->mAlertRememberGroup->button(static_cast<int>(shown))->setChecked(true);
    const bool naming = shown != Option::Once;
    // A box is enabled only when the option remembers and the request can name that part; the
    // application box is also disabled under Until quit.
    w->mAlertRememberApplBtn->setEnabled(naming && limits.appl && shown != Option::Quit);
    w->mAlertRememberApplBtn->setChecked(mChoice.appl && limits.appl);
    w->mAlertRememberAddrBtn->setEnabled(naming && limits.addr);
    w->mAlertRememberAddrBtn->setChecked(mChoice.addr && limits.addr);
    w->mAlertRememberPortBtn->setEnabled(naming && limits.port);
    w->mAlertRememberPortBtn->setChecked(mChoice.port && limits.port);
    w->mAlertRememberNoteTxt->setText(qs(limits.reason));
    w->mAlertRememberNoteTxt->setVisible(!limits.reason.empty());
}

void MenubarController::actionAlertRememberGenerateDescription() {
    auto [trans, sock] = requestAt(mAuthTransPos);
    if (!trans || !sock) return;
    // The sentence says what the rule will name, never more; when nothing is
    // kept, it says so about the connection as the boxes name it.
    RememberChoice applied = rememberedChoice(mChoice, rememberable(*sock));
    if (applied.option == Option::Once) {
        applied = mChoice;
        applied.option = Option::Once;
    }
    mAlertWin->mAlertRememberDescTxt->setText(qs(rememberDescription(*sock, applied)));
}

void MenubarController::updateAutoAnswerText() {
    QLabel* text = mAlertWin->mAlertAutoAnswerTxt;
    const PrefValues v = prefValues();
    std::optional<MenubarSettings::Clock::time_point> since;
    {
        std::lock_guard guard(mPrefLock);
        since = mAutoAnswerTime;
    }
    // The countdown shows only under the conditions in which autoAnswerLoop would answer.
    const bool answers = v.autoEnabled && v.autoTimeout > MenubarSettings::kAutoAnswerMinTimeout &&
                         (v.autoAction == QLatin1String("Allow") || v.autoAction == QLatin1String("Deny"));
    if (!answers || !since) {
        text->hide();
        return;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(mSettings.now() - *since).count();
    // Example: a 30-second timeout with 12 seconds waited shows 18; past 30 it shows 0 until the
    // answer arrives.
    const long left = std::max<long>(0, v.autoTimeout - static_cast<long>(waited));
    text->setText(QStringLiteral("Automatic answer (%1) in %2 s").arg(v.autoAction).arg(left));
    text->show();
}

void MenubarController::actionQuit() {
    // Wakes and stops the loops as stopThreads does but joins nothing here; the joins happen in
    // the destructor.
    mHault = true;
    mAuthQueueAuthSem.release();
    mAuthQueueGeoSem.release();
    mAuthQueueDnsSem.release();
    mAutoThread.request_stop();
    QCoreApplication::quit();
}

// ---- loops -----------------------------------------------------------------------------

void MenubarController::authLoop() {
    try {
        // Each release brings one pass; a visible alert is left alone, since answering it moves on
        // to the next request by itself.
        while (!mHault) {
            mAuthQueueAuthSem.acquire();
            if (mHault) break;
            // The loop waits for the main thread to act before taking the next release, so
            // releases are handled one at a time.
            runOnMainAndWait([this] {
                if (!mAlertWin->isVisible()) showNextAuthTrans();
            });
        }
    } catch (const std::exception& e) {
        diag("MenubarController::authLoop", "%s", e.what());
    }
}

void MenubarController::geocodeLoop() {
    try {
        while (true) {
            mAuthQueueGeoSem.acquire();
            if (mHault) return;
            // No service host: the framework's lookups are off; a geocoder of the settings is used as it is.
            if (!prefValues().geocode || (!mSettings.geocode && Geocode::getInstance().serviceHost().empty())) continue;
            // One pass walks the queue from the current position; the lock is held only to read an
            // entry and to store the result, never during a lookup.
            for (std::size_t i = 0;; ++i) {
                TransRef trans;
                std::shared_ptr<TarvelleSock> sock;
                std::string address;
                int p = 0;
                {
                    std::lock_guard list(mListLock);
                    p = mAuthTransPos;
                    // If answers moved the position past i, the pass jumps forward to it and skips
                    // answered requests.
                    if (i < static_cast<std::size_t>(p)) i = static_cast<std::size_t>(p);
                    if (i >= mAuthTransList.size()) break;
                    trans = mAuthTransList[i].trans;
                    sock = std::dynamic_pointer_cast<TarvelleSock>(trans->body());
                    if (!sock) continue;
                    address = sock->getRemoteAddrReadable();
                }
                // A lookup that finds nothing, or preferences turned off meanwhile, leaves the
                // disabled text as the location.
                std::string text = AlertText::kDisabled;
                if (prefValues().geocode) {
                    auto entry = mSettings.geocode ? mSettings.geocode(address) : Geocode::getInstance().geocode(address);
                    if (entry) text = location(*entry);
                }
                {
                    std::lock_guard list(mListLock);
                    // A location already attached is not overwritten, so the first result stands.
                    if (!sock->getLocation()) sock->setLocation(text);
                }
                // Only the request that was at the position when read gets its field updated,
                // later and subject to showLookupLater's check.
                if (i == static_cast<std::size_t>(p))
                    showLookupLater([this, text] { mAlertWin->mAlertLocationTxt->setText(qs(text)); }, trans);
                if (mHault) return;
            }
        }
    } catch (const std::exception& e) {
        diag("MenubarController::geocodeLoop", "%s", e.what());
    }
}

void MenubarController::reverseDnsLoop() {
    try {
        while (true) {
            mAuthQueueDnsSem.acquire();
            if (mHault) return;
            if (!prefValues().reverseDns) continue;
            // The same pass structure as the geolocation loop, for host names.
            for (std::size_t i = 0;; ++i) {
                TransRef trans;
                std::shared_ptr<TarvelleSock> sock;
                std::optional<TarvelleSock> copy;
                std::uint32_t dir = 0;
                bool named = false;
                int p = 0;
                {
                    std::lock_guard list(mListLock);
                    p = mAuthTransPos;
                    if (i < static_cast<std::size_t>(p)) i = static_cast<std::size_t>(p);
                    if (i >= mAuthTransList.size()) break;
                    trans = mAuthTransList[i].trans;
                    sock = std::dynamic_pointer_cast<TarvelleSock>(trans->body());
                    if (!sock) continue;
                    dir = sock->getDirection().value_or(0);
                    const auto remote = sock->getRemoteName();
                    named = remote && !remote->empty();
                    // Read outside the lock: the lookup threads attach fields under it.
                    copy = *sock;
                }
                // The record names the host already.
                if (dir == SockDir::kOutgoing && named) continue;
                // A resolver from the settings replaces the system one.
                const Resolver& resolve = mSettings.resolve ? mSettings.resolve : Resolver(systemResolve);
                std::string result = prefValues().reverseDns ? hostLookup(*copy, resolve) : AlertText::kDisabled;
                {
                    std::lock_guard list(mListLock);
                    // Stored only if no name was attached meanwhile and the record has no remote
                    // name.
                    if (!sock->getReverseDns() && !named) sock->setReverseDns(result);
                }
                if (i == static_cast<std::size_t>(p))
                    showLookupLater(
                        [this, trans] {
                            // The live record is read again on the main thread, so the host and
                            // the message use whatever name it carries by then.
                            auto [t, record] = requestAt(mAuthTransPos);
                            if (t != trans || !record) return;
                            const auto host = knownHost(*record);
                            if (host) mAlertWin->mAlertHostTxt->setText(qs(*host));
                            mAlertWin->mAlertMessageTxt->setText(qs(messageText(*record)));
                        },
                        trans);
                if (mHault) return;
            }
        }
    } catch (const std::exception& e) {
        diag("MenubarController::reverseDnsLoop", "%s", e.what());
    }
}

void MenubarController::showLookupLater(std::function<void()> update, const TransRef& trans) {
    // The wait runs on the main thread's timer, holding no lock; the field
    // changes only if the same request is still on screen by then.
    postToMain([this, update = std::move(update), trans] {
        QTimer::singleShot(mSettings.lookupFieldDelay, this, [this, update, trans] {
            {
                std::lock_guard guard(mPrefLock);
                if (mShown.trans != trans) return;
            }
            // A hidden window is not updated; the next showing fills its fields from the record.
            if (!mAlertWin->isVisible()) return;
            update();
        });
    });
}

void MenubarController::autoAnswerLoop(std::stop_token stop) {
    // The condition variable is local and never notified; it only gives a sleep that request_stop
    // can cut short.
    std::mutex sleepLock;
    std::condition_variable_any sleeper;
    while (!mHault && !stop.stop_requested()) {
        try {
            std::optional<bool> allow;
            Shown identity;
            {
                std::lock_guard guard(mPrefLock);
                const PrefValues& v = mPrefValues;
                // Checked and acted on under mPrefLock, the lock that also guards mAutoAnswerTime
                // and mShown.
                if (v.autoEnabled && mAutoAnswerTime && v.autoTimeout > MenubarSettings::kAutoAnswerMinTimeout) {
                    const auto waited =
                        std::chrono::duration_cast<std::chrono::seconds>(mSettings.now() - *mAutoAnswerTime).count();
                    if (waited >= v.autoTimeout) {
                        // Cleared at once so one timeout gives at most one answer; an action other
                        // than Allow or Deny clears it without answering.
                        mAutoAnswerTime.reset();
                        identity = mShown;
                        if (v.autoAction == QLatin1String("Allow")) allow = true;
                        else if (v.autoAction == QLatin1String("Deny")) allow = false;
                    }
                }
            }
            if (allow) postToMain([this, a = *allow, identity] { autoAnswer(a, identity); });
        } catch (const std::exception& e) {
            diag("MenubarController::autoAnswerLoop", "%s", e.what());
        }
        std::unique_lock guard(sleepLock);
        // The predicate is always false, so the sleep lasts autoAnswerPass unless a stop is
        // requested.
        sleeper.wait_for(guard, stop, mSettings.autoAnswerPass, [] { return false; });
    }
}

}  // namespace tarvelle::menubar
