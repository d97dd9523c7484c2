// The menu-bar agent's controller. Owner: the agent's main(). It owns the
// alert window, the request queue, the agent's preferences and its six
// threads (start-up, alert, geolocation, reverse DNS, auto-answer, the
// switch's worker), and
// registers the agent's rules and handlers on the kernel client it is given.
//
// Threads: kernel callbacks run on the client's processor thread and hand
// every window and sound change to the main thread; answers, options and the
// alert run on the main thread. Locks: the alert lock (counters, shown
// request) before the list lock (queue contents, socket records); the
// preference lock (preference values, auto-answer timer) is taken alone.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "client/FirewallStops.h"
#include "client/Privileged.h"
#include "client/Transaction.h"
#include "client/UserGroupLists.h"
#include "menubar/AgentPreferences.h"
#include "menubar/AlertTexts.h"
#include "menubar/MenubarSettings.h"
#include "menubar/AlertWindow.h"
#include "records/TarvelleRule.h"
#include "ui/DesktopNotifier.h"
#include "ui/MainThread.h"
#include "ui/SoundPlayer.h"
#include "ui/SwitchWorker.h"

class QAction;
class QCheckBox;
class QTimer;
class QComboBox;
class QLineEdit;
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

namespace tarvelle {
struct Authorization;
class Preferences;
class Tarvelle;
}  // namespace tarvelle

namespace tarvelle::menubar {

class AlertWindow;

class MenubarController : public QObject {
    Q_OBJECT
public:
    using Option = RememberChoice::Option;

    MenubarController(Tarvelle& client, MenubarSettings settings = {}, QObject* parent = nullptr);
    // Stops and joins every thread before the members go.
    ~MenubarController() override;

    // The player of "Pop" and "Tink"; none plays nothing.
    void setSounds(std::shared_ptr<SoundPlayer> sounds);
    // Where rule-action notifications go; without one, or while it is not
    // running, they are listed in one window of the agent.
    void setNotifier(std::shared_ptr<Notifier> notifier);

    // awakeFromNib: -- places the alert and runs startup.
    void awakeFromNib();
    // The start-up sequence. The kernel connection (up to its retries) is made
    // on the start-up thread, so the windows answer meanwhile; startupFinished
    // tells how it went.
    void startup();
    // Registers the agent's rules and handlers once per kernel connection,
    // after running the installation check unless told not to.
    void startupLoadRules(bool checkInstallation = true);

    // ---- kernel callbacks (processor thread)
    void connAuthCallback(const TransRef& received, const Transaction::Context& ctx);
    void errorCallback(const TransRef& received, const Transaction::Context& ctx);
    void connActionConnectCallback(const TransRef& received, const Transaction::Context& ctx);
    void ruleActionCallback(const TransRef& received, const Transaction::Context& ctx);
    void systHangupCallback(const TransRef& received, const Transaction::Context& ctx);
    void systSelectUserListCallback(const TransRef& received, const Transaction::Context& ctx);
    void systSelectGroupListCallback(const TransRef& received, const Transaction::Context& ctx);

    // ---- the alert (main thread)
    void showNextAuthTrans();
    void actionAlertDetails();
    void actionShowAlertWin();
    // A second start of the agent: the waiting request when one is shown,
    // otherwise the preference window (the way to it where no tray exists).
    void showRequested();
    // fromUser false: an auto-answer.
    void actionAlertAllow(bool fromUser = true);
    void actionAlertDeny(bool fromUser = true);
    // fromUser false: the program selects the option or checks the box.
    void actionAlertRememberForever(bool fromUser = false);
    void actionAlertRememberQuit(bool fromUser = false);
    void actionAlertRememberReboot(bool fromUser = false);
    void actionAlertRememberOnce(bool fromUser = false);
    void actionAlertRememberAppl(bool fromUser = false);
    void actionAlertRememberAddr(bool fromUser = false);
    void actionAlertRememberPort(bool fromUser = false);
    void actionAlertRememberGenerateDescription();
    // createRememberRuleWithSock:andAction: -- false when the answer cannot be
    // remembered without covering more than the alert showed.
    bool createRememberRuleWithSock(const TarvelleSock& sock, std::uint32_t action);

    // actionDisableVtfw: -- the status menu's switch: stops or starts the
    // firewall by the item's title. Its steps run on the switch's worker while
    // the item says so and is disabled; a failed step is reported, and the
    // item then tells the state the firewall is in: a disable that could not
    // stop the peer connects the agent again.
    void actionDisableVtfw();

    // actionAutoActivate: -- RunAtLoad of both launch daemons by the checkbox
    // (on: true; off or mixed: false), then tells the main application.
    void actionAutoActivate();
    // actionPrefLoginToggle:
    void actionPrefLoginToggle();
    // Whether the icon is wanted (shown where a tray exists).
    bool iconShown() const { return mIconShown; }
    // The status item's image "Tarvelle_16", with its highlighted form.
    static QIcon statusItemImage();
    // A click on the status item.
    void statusItemActivated(QSystemTrayIcon::ActivationReason reason);

    // actionShowPrefs: -- the preference window, in front.
    void actionShowPrefs();
    // actionShowAboutBox: -- the agent's name and version.
    void actionShowAboutBox();

    // actionQuit: -- ends the loops and the application.
    void actionQuit();

    // ---- state, for the status menu and tests
    AlertWindow* alertWindow() const { return mAlertWin; }
    QWidget* prefWindow() const { return mPrefWin; }
    QMenu* statusMenu() const { return mStatusMenu; }
    // The list of rule-action notifications no service took; none until the first.
    QWidget* ruleActionWindow() const { return mRuleActionWin; }
    Preferences& preferences() const { return *mPrefs; }
    bool isStarted() const;
    int authTransPos() const;
    int authTransTot() const;
    std::size_t queuedCount() const;
    RememberChoice rememberChoice() const { return mChoice; }
    bool autoAnswerPending() const;
    PrefValues prefValues() const;
    RuleRef ruleBeeps() const;
    AccountList localUsers() const { return mLists.localUsers(); }
    UserGroupLists& userGroupLists() { return mLists; }

signals:
    void startupFinished(bool connected);

private:
    struct Bridge;
    struct Shown {
        int pos = -1;
        TransRef trans;
    };
    // A queued request and the kernel connection it came on.
    struct Request {
        TransRef trans;
        std::uint64_t connection = 0;
    };

    void buildWindows();
    void onPreferenceChanged(const QString& key, const QVariant& value);
    void updatePrefControls();
    void showStatusItem(bool show);
    void observeNotifications();
    void showIconInMenubarCallback(bool fromNotification);
    void hideIconInMenubarCallback(bool fromNotification);
    void enableVtfwCallback(const QString& object);
    void startupTail();
    // The steps, on the switch's worker.
    FirewallStops disableVtfw();
    // The failures, empty when it went through.
    std::string enableVtfw();
    void disableFinished(const FirewallStops& outcome, const std::string& failure);
    // The switch item: busy (with this title, or the last one given) while the
    // worker has steps, otherwise the firewall's state.
    void showSwitchState(const QString& busyTitle = {});
    PrivilegedExec::Outcome startDaemon();
    PrivilegedExec::Outcome stopDaemon();
    PrivilegedExec::Outcome startPid2Path();
    PrivilegedExec::Outcome stopPid2Path();
    PrivilegedExec::Outcome stopKernelPeer();
    void kernelConnectionFailed();
    void showNextAuthTransLocked();
    void fillAlert(const AlertView& view);
    // Takes the requests the peer no longer holds out of the queue (from the
    // shown one on): the alert moves on to the next or closes.
    void withdrawRequests(const std::function<bool(const Request&)>& ended);
    // What the shown request lets the alert remember (everything when none is shown).
    Rememberable shownLimits() const;
    // The remember controls as the choice and the shown request allow them.
    void refreshRememberControls();
    // The time left before the automatic answer, on the alert.
    void updateAutoAnswerText();
    void answer(bool allow, bool fromUser);
    void autoAnswer(bool allow, const Shown& identity);
    void selectOption(Option option, bool fromUser);
    void rememberPart(QCheckBox* box, bool RememberChoice::*flag, bool fromUser);
    void sendVerdict(const TransRef& request, bool allow);
    // The shown request and a copy of its record, read under the list lock.
    std::pair<TransRef, std::shared_ptr<TarvelleSock>> requestAt(int pos) const;
    void showError(const std::string& message, const std::string& informative);
    void playSound(const QString& name);
    void showRuleActionAlert(const QString& text);
    // Runs work on the main thread and waits, giving up when the loops stop.
    bool runOnMainAndWait(std::function<void()> work);
    void postToMain(std::function<void()> work);

    // Puts a lookup result on screen after the settled delay, if trans is still shown.
    void showLookupLater(std::function<void()> update, const TransRef& trans);
    void authLoop();
    void geocodeLoop();
    void reverseDnsLoop();
    void autoAnswerLoop(std::stop_token stop);
    void stopThreads();

    Tarvelle& mClient;
    const MenubarSettings mSettings;
    std::shared_ptr<Bridge> mBridge;
    // Every hand-off to the main thread; closed first in the destructor.
    const std::shared_ptr<MainThreadReceiver> mMainThread = MainThreadReceiver::make();
    std::shared_ptr<SoundPlayer> mSounds;
    std::shared_ptr<Notifier> mNotifier;  // set before start-up, read by the processor thread
    Preferences* mPrefs;
    UserGroupLists mLists;

    std::atomic<bool> mHault{false};
    mutable std::mutex mLock;  // the controller's own: started flags, mRuleBeeps
    bool mIsStarted = false;
    bool mVtfwEnabled = false;
    RuleRef mRuleBeeps;

    // Main thread only.
    RememberChoice mChoice;
    QPointer<AlertWindow> mAlertWin;
    QPointer<QWidget> mPrefWin;
    QPointer<QMenu> mStatusMenu;
    QPointer<QWidget> mRuleActionWin;
    QPointer<QWidget> mAboutBox;
    QString mSwitchBusyTitle;
    QAction* mStatusShowAlertItem = nullptr;
    QAction* mStatusDisableItem = nullptr;
    QPointer<QSystemTrayIcon> mStatusItem;
    // The icon as the preferences want it, with or without a tray to show it in.
    bool mIconShown = false;
    QComboBox* mPrefAutoLst = nullptr;
    QLineEdit* mPrefAutoTxt = nullptr;
    QCheckBox* mPrefAutoRememberBtn = nullptr;
    QComboBox* mPrefAutoRememberLst = nullptr;
    QCheckBox* mPrefLoginBtn = nullptr;
    QCheckBox* mPrefActivateBtn = nullptr;
    // Bound to the preference named by each one's objectName.
    std::vector<std::pair<QCheckBox*, bool PrefValues::*>> mPrefChecks;

    mutable std::mutex mAlertLock;  // the alert-window lock
    int mAuthTransTot = 0;
    // Changed on the main thread only, under both locks: the main thread reads
    // it without them.
    int mAuthTransPos = 0;
    mutable std::mutex mListLock;  // the list lock
    std::vector<Request> mAuthTransList;

    mutable std::mutex mPrefLock;
    PrefValues mPrefValues;
    std::optional<MenubarSettings::Clock::time_point> mAutoAnswerTime;
    Shown mShown;
    QTimer* mAutoAnswerTick = nullptr;  // main thread: the countdown on the alert

    std::counting_semaphore<> mAuthQueueAuthSem{0};
    std::counting_semaphore<> mAuthQueueGeoSem{0};
    std::counting_semaphore<> mAuthQueueDnsSem{0};
    std::jthread mStartThread;
    std::jthread mAuthThread;
    std::jthread mGeoThread;
    std::jthread mDnsThread;
    std::jthread mAutoThread;
    // Declared last, so it is gone before anything its steps use.
    std::unique_ptr<SwitchWorker> mSwitch;
};

}  // namespace tarvelle::menubar
