/*
 * Loads plug-in libraries from bundle folders with QPluginLoader and keeps each loader together
 * with its plug-in object in mPluginList. libraryPath turns a bundle's Info.plist into the path of
 * its .so. When a trusted folder is set, refusal checks ownership and placement. loadPlugin runs
 * refusal first, then checks the library file, the interface id and the instance, and turns each
 * failure into a LoadPluginException. Entries leave the list only through unloadPlugin or the
 * destructor.
 */
#include "TarvelleShell.h"

#include <QFileInfo>
#include <QJsonObject>

#include "client/PlistFile.h"
#include "client/PrivVerbs.h"
#include "client/TarvelleException.h"

namespace tarvelle {

namespace {

// Marked noreturn so callers can use it in an if branch like a throw statement, with no return
// after it.
[[noreturn]] void fail(const char* reason, const QString& detail) {
    throw LoadPluginException(reason, detail.toStdString());
}

// Removes every trailing slash, unlike the model's normalizedPath, which removes one:
// "a.bundle///" becomes "a.bundle", while "/" stays.
QString withoutTrailingSlashes(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

}  // namespace

TarvelleShell::TarvelleShell() { mPluginList.reserve(50); }

// Plug-in objects end with the shell, newest first, while the host's services
// and the application object they use still exist; their libraries are not
// unloaded, since plug-in code may still be referenced by queued events.
TarvelleShell::~TarvelleShell() {
    // QPointer::data() is null for an object already deleted, and deleting null does nothing.
    for (auto it = mPluginList.rbegin(); it != mPluginList.rend(); ++it) delete it->plugin.data();
}

QString TarvelleShell::libraryPath(const QString& bundlePath, QString* why) {
    const QString dir = withoutTrailingSlashes(bundlePath);
    std::string unread;
    const auto info = PlistFile::read((dir + QStringLiteral("/Contents/Info.plist")).toStdString(), &unread);
    if (!info) {
        // Only a caller that passes why gets the plist reader's message.
        if (why) *why = QString::fromStdString(unread);
        return {};
    }
    QString executable = info->string("CFBundleExecutable") ? QString::fromStdString(*info->string("CFBundleExecutable"))
                                                           : QString();
    // Without CFBundleExecutable, the bundle folder's name minus its last suffix is used:
    // "/p/Foo.bundle" gives "Foo".
    if (executable.isEmpty()) executable = QFileInfo(dir).completeBaseName();
    // The name is a file inside the bundle, never a way out of it.
    if (executable.isEmpty() || executable.contains(QLatin1Char('/')) || executable == QLatin1String("..")) {
        if (why) *why = QStringLiteral("CFBundleExecutable \"%1\" names no file inside the bundle").arg(executable);
        return {};
    }
    // For example, "/p/Foo.bundle" with executable "Foo" gives
    // "/p/Foo.bundle/Contents/Linux/Foo.so".
    return dir + QStringLiteral("/Contents/Linux/") + executable + QStringLiteral(".so");
}

QString TarvelleShell::refusal(const QString& bundlePath) const {
    // No trusted folder means no restriction at all.
    if (mTrustedFolder.isEmpty()) return {};
    const QString bundle = withoutTrailingSlashes(bundlePath);
    auto refused = [&](const std::string& why) {
        return QStringLiteral("As root, only plug-ins in %1 that belong to root and no one else can change are "
                              "loaded: %2")
            .arg(mTrustedFolder, QString::fromStdString(why));
    };
    std::string folder, resolved;
    // A non-empty answer from either check refuses the bundle. The out parameters receive the
    // paths the checks examined, and the prefix test compares those paths rather than the strings
    // as given.
    if (auto problem = PrivVerbs::trustProblem(mTrustedFolder.toStdString(), &folder); !problem.empty())
        return refused(problem);
    if (auto problem = PrivVerbs::treeTrustProblem(bundle.toStdString(), &resolved); !problem.empty())
        return refused(problem);
    // Appending "/" keeps a sibling such as "/opt/plugins-x" from matching "/opt/plugins", and it
    // also refuses the folder itself.
    if (!resolved.starts_with(folder + "/")) return refused(bundle.toStdString() + " lies outside it");
    // The library may be reached through a link, which the walk above does not follow.
    const QString library = libraryPath(bundle);
    // A missing library is not refused here; loadPlugin reports it afterwards.
    if (!library.isEmpty() && QFileInfo::exists(library))
        if (auto problem = PrivVerbs::trustProblem(library.toStdString()); !problem.empty()) return refused(problem);
    return {};
}

TarvellePlugin* TarvelleShell::loadPlugin(const QString& bundlePath) {
    // The trust check comes before anything is loaded.
    if (const QString refused = refusal(bundlePath); !refused.isEmpty()) fail("Null Plugin Bundle.", refused);
    QString why;
    const QString library = libraryPath(bundlePath, &why);
    if (library.isEmpty()) fail("Null Plugin Bundle.", why);
    if (!QFileInfo(library).isFile()) fail("Null Plugin Bundle.", QStringLiteral("No library file %1.").arg(library));
    // The same library by another path is the same plug-in object: never two entries for it.
    const QString real = QFileInfo(library).canonicalFilePath();
    for (const Loaded& l : mPluginList)
        if (l.plugin && QFileInfo(l.loader->fileName()).canonicalFilePath() == real) return l.plugin;
    auto loader = std::make_unique<QPluginLoader>(library);
    if (!loader->load()) fail("Null Plugin Bundle.", loader->errorString());
    // The IID comes from the metadata without creating the instance, so a library for another
    // interface is turned away before any of its objects exists.
    if (loader->metaData().value(QStringLiteral("IID")).toString() != QLatin1String(TarvellePluginInterface_iid)) {
        loader->unload();
        fail("Null Plugin Class.", QStringLiteral("%1 offers no Tarvelle plug-in.").arg(library));
    }
    auto* plugin = qobject_cast<TarvellePlugin*>(loader->instance());
    if (!plugin) {
        // The error text is copied before unload, because unload may replace it.
        const QString error = loader->errorString();
        loader->unload();
        fail("Null Plugin Object.", error);
    }
    // The entry is stored before the plug-in's own loadPlugin runs, so the plug-in stays owned
    // even if that call throws.
    mPluginList.push_back({std::move(loader), plugin});
    plugin->loadPlugin();
    return plugin;
}

bool TarvelleShell::unloadPlugin(TarvellePlugin* plugin) {
    if (plugin) plugin->unloadPlugin();
    // Removes every entry holding that pointer, so a null argument erases entries whose plug-in is
    // already gone. The plug-in object is not deleted here.
    std::erase_if(mPluginList, [plugin](const Loaded& l) { return l.plugin == plugin; });
    return true;
}

}  // namespace tarvelle
