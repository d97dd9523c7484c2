#include "TarvelleShell.h"

#include <QFileInfo>
#include <QJsonObject>

#include "base/Diagnostics.h"
#include "client/PlistFile.h"
#include "client/TarvelleException.h"

namespace tarvelle {

namespace {

[[noreturn]] void fail(const char* reason) { throw LoadPluginException(reason); }

}  // namespace

TarvelleShell::TarvelleShell() { mPluginList.reserve(50); }

// Plug-in objects end with the shell, newest first, while the host's services
// and the application object they use still exist; their libraries are not
// unloaded, since plug-in code may still be referenced by queued events.
TarvelleShell::~TarvelleShell() {
    for (auto it = mPluginList.rbegin(); it != mPluginList.rend(); ++it) delete it->plugin.data();
}

QString TarvelleShell::libraryPath(const QString& bundlePath) {
    QString dir = bundlePath;
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/'))) dir.chop(1);
    const auto info = PlistFile::read((dir + QStringLiteral("/Contents/Info.plist")).toStdString());
    if (!info) return {};
    QString executable = info->string("CFBundleExecutable") ? QString::fromStdString(*info->string("CFBundleExecutable"))
                                                           : QString();
    if (executable.isEmpty()) executable = QFileInfo(dir).completeBaseName();
    // The name is a file inside the bundle, never a way out of it.
    if (executable.isEmpty() || executable.contains(QLatin1Char('/')) || executable == QLatin1String("..")) return {};
    return dir + QStringLiteral("/Contents/Linux/") + executable + QStringLiteral(".so");
}

TarvellePlugin* TarvelleShell::loadPlugin(const QString& bundlePath) {
    const QString library = libraryPath(bundlePath);
    if (library.isEmpty() || !QFileInfo(library).isFile()) fail("Null Plugin Bundle.");
    auto loader = std::make_unique<QPluginLoader>(library);
    if (!loader->load()) {
        diag("TarvelleShell::loadPlugin", "%s", loader->errorString().toUtf8().constData());
        fail("Null Plugin Bundle.");
    }
    if (loader->metaData().value(QStringLiteral("IID")).toString() != QLatin1String(TarvellePluginInterface_iid)) {
        loader->unload();
        fail("Null Plugin Class.");
    }
    auto* plugin = qobject_cast<TarvellePlugin*>(loader->instance());
    if (!plugin) {
        loader->unload();
        fail("Null Plugin Object.");
    }
    mPluginList.push_back({std::move(loader), plugin});
    plugin->loadPlugin();
    return plugin;
}

bool TarvelleShell::unloadPlugin(TarvellePlugin* plugin) {
    if (plugin) plugin->unloadPlugin();
    std::erase_if(mPluginList, [plugin](const Loaded& l) { return l.plugin == plugin; });
    return true;
}

}  // namespace tarvelle
