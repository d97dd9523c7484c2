#pragma once

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QWidget>
#include <memory>

namespace tarvelle {

// The main application's windows, built in code; each control the controller
// drives carries its field name as objectName. Owned here, main thread only.
struct ShellWindows {
    ShellWindows();
    ~ShellWindows();
    ShellWindows(const ShellWindows&) = delete;
    ShellWindows& operator=(const ShellWindows&) = delete;

    std::unique_ptr<QMainWindow> mMainWin;
    QMenu* mPluginsMenu = nullptr;
    QAction* mDisableItem = nullptr;
    QAction* mPreferencesItem = nullptr;
    QAction* mAboutItem = nullptr;
    QAction* mQuitItem = nullptr;
    QAction* mScanPluginsItem = nullptr;
    QAction* mAddPluginItem = nullptr;

    std::unique_ptr<QWidget> mWelcomeWin;
    QPushButton* mWelcomeWebsiteBtn = nullptr;

    std::unique_ptr<QWidget> mPrefWin;
    QTabWidget* mPrefTab = nullptr;
    QCheckBox* mPrefActivateBtn = nullptr;
    QCheckBox* mPrefDisableOnQuitBtn = nullptr;
    QCheckBox* mPrefShowIconBtn = nullptr;
    QCheckBox* mPrefConfirmQuitBtn = nullptr;
    QCheckBox* mPrefCheckForUpdateBtn = nullptr;
    QComboBox* mPrefUpdateLst = nullptr;
    QTableView* mPrefPluginTbl = nullptr;
    QPushButton* mPrefPluginEnableBtn = nullptr;
    QPushButton* mPrefPluginDelBtn = nullptr;
    QPushButton* mPrefPluginAddBtn = nullptr;
    QPushButton* mPrefPluginScanBtn = nullptr;

    // Brings the preferences window forward on the tab with that object name.
    void showPreferences(const QString& tab);
};

}  // namespace tarvelle
