// tarvelle-kpeer: serves the kernel connection until SIGTERM or SIGINT;
// "tarvelle-kpeer ctl ..." asks a running peer through its test-control socket.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KernelPeer.h"
#include "PeerControl.h"
#include "client/Diagnostics.h"
#include "client/Paths.h"

using namespace tarvelle;
using namespace tarvelle::kpeer;

namespace {

KernelPeer* gPeer = nullptr;

void onStopSignal(int) {
    if (gPeer) gPeer->requestStop();
}

int control(const std::vector<std::string>& args) {
    std::string path = Paths::kpeerTestControlSocket();
    std::string cmd;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--control-socket" && i + 1 < args.size())
            path = args[++i];
        else if (cmd.empty() && (args[i] == "rules" || args[i] == "clients"))
            cmd = args[i];
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (cmd.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    auto answer = controlRequest(path, cmd, error);
    if (!answer) {
        std::fprintf(stderr, "tarvelle-kpeer ctl: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", answer->dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return answer->value("ok", false) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "ctl") return control({args.begin() + 1, args.end()});
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    PeerSettings settings;
    std::string error;
    if (!settings.parseArgs(args, error)) {
        std::fprintf(stderr, "tarvelle-kpeer: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    KernelPeer peer(settings);
    if (!peer.open()) return 1;
    gPeer = &peer;
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    diag("tarvelle-kpeer", "serving %s (test control %s)", settings.socketPath.c_str(), settings.controlPath.c_str());
    peer.run();
    gPeer = nullptr;
    diag("tarvelle-kpeer", "stopped");
    return 0;
}
