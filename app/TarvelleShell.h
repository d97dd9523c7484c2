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
    // (no bundle or its library does not load), "Null Plugin Class." (the
    // library offers no plug-in of our interface) or "Null Plugin Object."
    // (no object could be made), and keeps nothing then. The plug-in's own
    // loadPlugin runs; its answer is not used.
    TarvellePlugin* loadPlugin(const QString& bundlePath);
    // unloadPlugin: -- no part of the application calls it.
    bool unloadPlugin(TarvellePlugin* plugin);

    // The library file of a bundle; empty when its Info.plist names none usable.
    static QString libraryPath(const QString& bundlePath);

    std::size_t count() const { return mPluginList.size(); }

private:
    struct Loaded {
        std::unique_ptr<QPluginLoader> loader;
        QPointer<TarvellePlugin> plugin;  // the loader's root object
    };
    std::vector<Loaded> mPluginList;
};

}  // namespace tarvelle
