#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ui/PluginNotifications.h"
#include "ui/TarvellePlugin.h"

// Notes each library as it is opened, and as whom, in the file the
// environment names: code that runs before any interface check.
__attribute__((constructor)) static void noteOpened() {
    const char* file = std::getenv("TARVELLE_TEST_PLUGIN_RAN");
    Dl_info self{};
    if (!file || !::dladdr(reinterpret_cast<void*>(&noteOpened), &self) || !self.dli_fname) return;
    if (FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%u %s\n", static_cast<unsigned>(::geteuid()), self.dli_fname);
        std::fclose(out);
    }
}

// A plug-in that counts what the host tells it, read back through properties.
class GoodPlugin : public tarvelle::TarvellePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TarvellePluginInterface_iid)
    Q_PROPERTY(int loads MEMBER mLoads)
    Q_PROPERTY(int enables MEMBER mEnables)
    Q_PROPERTY(int disables MEMBER mDisables)
public:
    GoodPlugin() {
        auto& n = tarvelle::PluginNotifications::instance();
        connect(&n, &tarvelle::PluginNotifications::pluginEnable, this, [this] { ++mEnables; });
        connect(&n, &tarvelle::PluginNotifications::pluginDisable, this, [this] { ++mDisables; });
    }
    bool loadPlugin() override {
        ++mLoads;
        setIsLoaded(true);
        return true;
    }
    QString version() const override { return QStringLiteral("2.1"); }
    QString name() const override { return QStringLiteral("Good"); }

private:
    int mLoads = 0;
    int mEnables = 0;
    int mDisables = 0;
};

#include "GoodPlugin.moc"
