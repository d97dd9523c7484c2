// tarvelle-kpeer: serves the kernel connection until SIGTERM or SIGINT;
// "tarvelle-kpeer ctl ..." asks a running peer through its test-control socket.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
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

// KEY=VALUE: a number when it reads as one, else a text; gids takes a comma list.
bool addArgument(nlohmann::json& request, const std::string& arg) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    const std::string key = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    if (key == "gids") {
        nlohmann::json list = nlohmann::json::array();
        std::size_t from = 0;
        while (from <= value.size()) {
            const auto comma = std::min(value.find(',', from), value.size());
            list.push_back(std::stoul(value.substr(from, comma - from)));
            from = comma + 1;
        }
        request[key] = std::move(list);
        return true;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (!value.empty() && *end == '\0' && value[0] != '-')
        request[key] = n;
    else
        request[key] = value;
    return true;
}

int control(const std::vector<std::string>& args) {
    static const std::vector<std::string> kCommands = {"rules", "clients", "held", "verdict", "inject",
                                                       "relays", "dns", "ask-path", "process-start",
                                                       "process-exit", "stats-tick", "packet"};
    std::string path = Paths::kpeerTestControlSocket();
    nlohmann::json request = nlohmann::json::object();
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--control-socket" && i + 1 < args.size())
                path = args[++i];
            else if (!request.contains("cmd") &&
                     std::find(kCommands.begin(), kCommands.end(), args[i]) != kCommands.end())
                request["cmd"] = args[i];
            else if (!request.contains("cmd") || !addArgument(request, args[i]))
                throw std::invalid_argument(args[i]);
        }
    } catch (const std::exception&) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!request.contains("cmd")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    auto answer = controlRequest(path, request, error);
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
