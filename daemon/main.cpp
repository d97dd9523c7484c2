// tarvelled: the root daemon. Launchd starts it without arguments; the
// options and TARVELLED_* variables only shorten its periods (see DaemonSettings).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/Paths.h"
#include "daemon/TarvelleDaemon.h"

int main(int argc, char** argv) {
    using namespace tarvelle;
    const auto settings = DaemonSettings::parse(std::vector<std::string>(argv, argv + argc));
    if (!settings) {
        std::fprintf(stderr, "tarvelled: %s\n", settings.error().c_str());
        return 2;
    }
    Tarvelle::setInstanceSettings(settings->clientSettings());
    // Kept for the life of the process; the process ends with it alive.
    static auto daemon = std::make_unique<TarvelleDaemon>(Tarvelle::getInstance(), *settings, Paths::rulesDir());
    if (daemon->init()) daemon->start();
    TarvelleDaemon::runMainLoop(settings->mainLoopPeriod);
}
