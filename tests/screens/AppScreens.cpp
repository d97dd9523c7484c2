// The main application's windows: main window, welcome window, the three
// preference tabs with a sample plug-in list, and the update alert.
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QTemporaryDir>

#include "ScreenRegistry.h"
#include "ShellWindows.h"
#include "TarvellePluginTableDataSource.h"
#include "UpdateAlert.h"

namespace {

using tarvelle::ShellWindows;

// Sample bundles: only their Info.plist, which is all the list reads.
QString sampleBundle(const QString& folder, const QString& name, const QString& version) {
    // The bundle goes to folder/name.bundle; mkpath also makes any missing parent, so the
    // Info.plist below can be opened for writing.
    const QString path = folder + "/" + name + ".bundle";
    QDir().mkpath(path + "/Contents");
    QFile info(path + "/Contents/Info.plist");
    info.open(QIODevice::WriteOnly);
    // %2 fills both version keys, so "1.0" gives a short version of 1.0 and a bundle version of
    // 1.0.0.
    info.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                              "<key>CFBundleName</key><string>%1</string>"
                              "<key>CFBundleShortVersionString</key><string>%2</string>"
                              "<key>CFBundleVersion</key><string>%2.0</string></dict></plist>")
                   .arg(name, version)
                   .toUtf8());
    return path;
}

// Each call builds a fresh ShellWindows; release() takes the preference window out of it, so that
// window outlives w when w goes out of scope at return.
QWidget* preferences(const QString& tab) {
    ShellWindows w;
    if (tab == QLatin1String("Plugins")) {
        // Static, so the temporary folder and the bundles written into it stay until the program
        // exits: a QTemporaryDir removes its folder when destroyed.
        static QTemporaryDir dir;
        // Parented to the preference window, so the model is deleted with the window that is
        // handed out.
        auto* src = new tarvelle::TarvellePluginTableDataSource(w.mPrefWin.get());
        const struct {
            const char* name;
            const char* autoload;
            const char* status;
        } rows[] = {{"Plugin (Policydesk)", "TRUE", "Loaded"},
                    {"Plugin (Rategraph)", "FALSE", "Not Loaded"},
                    {"Plugin (Bytescope)", "FALSE", "Failed"},
                    {"Plugin (Socketlist)", "TRUE", "Loaded"}};
        for (const auto& r : rows) {
            // addPlugin returns the index of the row it added, and the status column of that same
            // row is then filled in by hand.
            const int row = src->addPlugin({{"path", sampleBundle(dir.path(), r.name, "1.0")}, {"autoload", r.autoload}});
            src->setEntryValue(row, "status", r.status);
        }
        w.mPrefPluginTbl->setModel(src);
        // Row 1 is the Rategraph plug-in, which is not loaded; the enable and delete buttons are
        // switched on as a selection would leave them.
        w.mPrefPluginTbl->selectRow(1);
        w.mPrefPluginEnableBtn->setEnabled(true);
        w.mPrefPluginDelBtn->setEnabled(true);
    } else {
        // Tristate must be on before PartiallyChecked can be shown.
        w.mPrefActivateBtn->setTristate(true);
        w.mPrefActivateBtn->setCheckState(Qt::PartiallyChecked);
        for (QCheckBox* b : {w.mPrefDisableOnQuitBtn, w.mPrefShowIconBtn, w.mPrefConfirmQuitBtn, w.mPrefCheckForUpdateBtn})
            b->setChecked(true);
        w.mPrefUpdateLst->setEnabled(true);
        w.mPrefUpdateLst->setCurrentText("Stable and Beta Releases");
    }
    // The tab is picked by matching its objectName to the given name, e.g. "Plugins"; if no tab
    // matches, the current tab stays as it was.
    for (int i = 0; i < w.mPrefTab->count(); ++i)
        if (w.mPrefTab->widget(i)->objectName() == tab) w.mPrefTab->setCurrentIndex(i);
    return w.mPrefWin.release();
}

}  // namespace

TARVELLE_SCREEN("app-main-window") {
    // Only the main window is released; the rest of this ShellWindows goes with w.
    ShellWindows w;
    return w.mMainWin.release();
}

TARVELLE_SCREEN("app-welcome-window") {
    ShellWindows w;
    return w.mWelcomeWin.release();
}

TARVELLE_SCREEN("app-preferences-general") { return preferences("General"); }
TARVELLE_SCREEN("app-preferences-updates") { return preferences("Updates"); }
TARVELLE_SCREEN("app-preferences-plugins") { return preferences("Plugins"); }

// The update alert is built for the sample version string "1.3.0".
TARVELLE_SCREEN("app-update-alert") { return tarvelle::UpdateAlert::makeBox("1.3.0"); }
