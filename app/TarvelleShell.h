#pragma once

#include <QPluginLoader>
#include <QPointer>
#include <QString>
#include <memory>
#include <vector>

#include "ui/TarvellePlugin.h"

namespace tarvelle {

// Loads plug-in bundles ("Name.bundle/Contents/Linux/<CFBundleExecutable>.so")
// and keeps every plug-in object for its own life. Main thread only.
class TarvelleShell {
public:
    TarvelleShell();
    ~TarvelleShell();
    TarvelleShell(const TarvelleShell&) = delete;
    TarvelleShell& operator=(const TarvelleShell&) = delete;

    // loadPlugin: -- raises "LoadPluginException" with "Null Plugin Bundle."
    // (no bundle, one that may not be loaded, or its library does not load),
    // "Null Plugin Class." (the library offers no plug-in of our interface) or
    // "Null Plugin Object." (no object could be made), with what was found as
    // its detail, and keeps nothing then. The plug-in's own loadPlugin runs;
    // its answer is not used. A library loaded already gives its plug-in again.
    TarvellePlugin* loadPlugin(const QString& bundlePath);
    // unloadPlugin: -- no part of the application calls it.
    bool unloadPlugin(TarvellePlugin* plugin);

    // From now on plug-ins load only from inside folder, and only when the
    // folders down to the bundle, the bundle with everything in it and its
    // library belong to root and no one else can change them: what a root
    // process runs must not be a user's.
    void trustOnly(const QString& folder) { mTrustedFolder = folder; }
    // Why bundlePath may not be loaded; empty when it may.
    QString refusal(const QString& bundlePath) const;

    // The library file of a bundle; empty when its Info.plist names none usable (why says so).
    static QString libraryPath(const QString& bundlePath, QString* why = nullptr);

    std::size_t count() const { return mPluginList.size(); }

private:
    struct Loaded {
        std::unique_ptr<QPluginLoader> loader;
        QPointer<TarvellePlugin> plugin;  // the loader's root object
    };
    std::vector<Loaded> mPluginList;
    QString mTrustedFolder;  // empty: any
};

}  // namespace tarvelle
