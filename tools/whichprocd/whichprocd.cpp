// whichprocd: tells any local process which first argument a process id was
// started with. Runs as root so it can read every user's processes.
#include <grp.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/Paths.h"
#include "pidToPathDaemon.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: whichprocd [--socket PATH] [--udp] [--udp-port PORT]\n"
                 "  --socket PATH     datagram socket to serve (default %s)\n"
                 "  --udp             also answer on UDP 127.0.0.1 (off by default)\n"
                 "  --udp-port PORT   UDP port (default %u)\n",
                 tarvelle::Paths::processPathSocket().c_str(),
                 static_cast<unsigned>(tarvelle::pidToPathDaemon::kUdpPort));
}

bool parsePort(const char* text, std::uint16_t& port) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tarvelle::pidToPathDaemon::Options options;
    options.socketPath = tarvelle::Paths::processPathSocket();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            options.socketPath = argv[++i];
        } else if (arg == "--udp") {
            options.udp = true;
        } else if (arg == "--udp-port" && i + 1 < argc) {
            if (!parsePort(argv[++i], options.udpPort)) {
                std::fprintf(stderr, "whichprocd: bad port '%s'\n", argv[i]);
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "whichprocd: unknown or incomplete option '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    openlog("whichprocd", LOG_PID, LOG_DAEMON);
    // Replies are sent with each requester's uid and gid; root's own extra
    // groups must not widen what a reply can reach.
    if (::geteuid() == 0 && ::setgroups(0, nullptr) != 0) {
        std::fprintf(stderr, "whichprocd: cannot drop the supplementary groups: %s\n", std::strerror(errno));
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a closed log pipe must not end the service

    // The listeners inherit this mask; the signals reach only sigwait below.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGUSR1);  // the last listener ended on an error
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

    tarvelle::pidToPathDaemon daemon(options);
    if (!daemon.init()) return 1;

    int status = 0;
    for (;;) {
        int sig = 0;
        if (sigwait(&wanted, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            if (daemon.runningListeners() > 0) continue;
            status = 1;
        }
        break;
    }
    daemon.stop();
    return status;
}
