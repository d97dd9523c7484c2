// A host, alerts and rules for the rule editor's tests.
#pragma once

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDropEvent>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "records/TarvelleRule.h"
#include "support/QtWaits.h"
#include "support/TestRules.h"
#include "support/Waits.h"
#include "ui/PluginHost.h"
#include "ui/PluginNotifications.h"
#include "ui/Preferences.h"

namespace tarvelle::test {

// Every alert shown, instead of a box.
class RecordedAlerts : public Alerts {
public:
    struct Shown {
        std::string message, informative;
        bool quit;
    };
    void showError(const std::string& m, const std::string& i) override { add({m, i, false}); }
    void showErrorAndQuit(const std::string& m, const std::string& i) override { add({m, i, true}); }
    std::vector<Shown> all() {
        std::lock_guard guard(mLock);
        return mShown;
    }

private:
    void add(Shown s) {
        std::lock_guard guard(mLock);
        mShown.push_back(std::move(s));
    }
    std::mutex mLock;
    std::vector<Shown> mShown;
};

// Installs recorded alerts and private user defaults for one test.
class AlertsAndDefaults {
public:
    AlertsAndDefaults() : mAlerts(std::make_shared<RecordedAlerts>()) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, mDir.path());
        Utilities::setAlerts(mAlerts);
    }
    ~AlertsAndDefaults() { Utilities::setAlerts(nullptr); }
    RecordedAlerts& alerts() { return *mAlerts; }
    QString dir() const { return mDir.path(); }

private:
    QTemporaryDir mDir;
    std::shared_ptr<RecordedAlerts> mAlerts;
};

// The host services with a given client, fixed accounts and its own defaults.
class TestHost : public PluginHost {
public:
    explicit TestHost(Tarvelle& client, const QString& defaults = QStringLiteral("PolicydeskTest"))
        : mClient(client), mPreferences(defaults) {
        AccountMap users;
        users["0"] = AccountEntry{std::string("root"), std::string("root"), 0};
        users["1000"] = AccountEntry{std::string("alice"), std::string("Alice"), 1000};
        mUsers = std::make_shared<const AccountMap>(users);
        AccountMap groups;
        groups["0"] = AccountEntry{std::string("root"), std::nullopt, 0};
        groups["27"] = AccountEntry{std::string("sudo"), std::nullopt, 27};
        mGroups = std::make_shared<const AccountMap>(groups);
    }
    void setLocalUsers(AccountMap users) { mUsers = std::make_shared<const AccountMap>(std::move(users)); }
    Tarvelle& client() override { return mClient; }
    AccountList localUsers() const override { return mUsers; }
    AccountList localGroups() const override { return mGroups; }
    Preferences& preferences() override { return mPreferences; }
    QString hostLabel() const override { return QStringLiteral("testhost"); }
    void saveFrame(const QWidget& w, const QString& name) override { frames[name] = w.geometry(); }
    void restoreFrame(QWidget& w, const QString& name) override {
        if (frames.contains(name)) w.setGeometry(frames[name]);
    }

    std::map<QString, QRect> frames;

private:
    Tarvelle& mClient;
    Preferences mPreferences;
    AccountList mUsers;
    AccountList mGroups;
};

inline void processPending() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Drags the view's row `from` onto the line above row `above` (the row count:
// below the last row), delivering the drag to the viewport as the window
// system does. Answers whether the view offered the drop there; what the drop
// did is the model's.
inline bool dropBetweenRows(QAbstractItemView& view, int from, int above) {
    QAbstractItemModel& model = *view.model();
    view.selectionModel()->select(model.index(from, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // What the view's own drag start hands the drag.
    std::unique_ptr<QMimeData> data(model.mimeData(view.selectionModel()->selectedIndexes()));
    if (!data) return false;
    const int rows = model.rowCount();
    QRect row;
    for (int c = 0; c < model.columnCount() && row.isEmpty(); ++c)
        row = view.visualRect(model.index(std::min(above, rows - 1), c));  // a column that is shown
    // Just inside the row's top edge, or the last row's bottom edge.
    const QPoint at(row.center().x(), above < rows ? row.top() + 1 : row.bottom() - 1);
    QDragEnterEvent enter(at, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &enter);
    QDragMoveEvent move(at, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &move);
    if (!move.isAccepted()) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(view.viewport(), &leave);
        return false;
    }
    QDropEvent drop(QPointF(at), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &drop);
    return true;
}

// A connection rule of list 2, term 1 with an identity.
inline RuleRef editorRule(std::uint32_t uniqueId, std::uint32_t position = 0,
                          std::uint32_t category = RuleCategory::kMain, std::uint32_t list = RuleList::kConnection,
                          const std::string& app = "/usr/bin/example") {
    auto r = TarvelleRule::build({.log = RuleFlag::kOff,
                                  .term = RuleTerm::kUser,
                                  .list = list,
                                  .action = RuleAction::kAllow,
                                  .position = position,
                                  .category = category,
                                  .connection = httpsConnection("192.168.1.10"),
                                  .application = app});
    r->setCreated(1700000000);
    r->setUniqueId(uniqueId);
    r->recalcFancyAddresses();
    return r;
}

}  // namespace tarvelle::test

// Readable failures for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
