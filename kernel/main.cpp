// tarvelle-kpeer: serves the kernel connection until SIGTERM or SIGINT;
// "tarvelle-kpeer ctl ..." asks a running peer through its test-control socket.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KernelPeer.h"
#include "NetfilterSource.h"
#include "PeerControl.h"
#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "records/TarvelleObject.h"
#include "records/TarvelleRuleFields.h"

using namespace tarvelle;
using namespace tarvelle::kpeer;

namespace {

// Set only after the peer opens and cleared before each later return, so the signal handler sees
// either no peer or a live one.
KernelPeer* gPeer = nullptr;

// Runs in signal context and only asks the peer to stop; run returns afterwards.
void onStopSignal(int) {
    if (gPeer) gPeer->requestStop();
}

// A mistake in the command line, said with the key it concerns.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Digits as a 64-bit number; the peer checks each key's own range.
std::uint64_t digits(const std::string& key, const std::string& text) {
    // from_chars for an unsigned type takes no sign, so "-1" fails as not a whole number, "12x"
    // fails because end stops at the x, and twenty nines fail as too large.
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc::result_out_of_range) throw UsageError(key + ": " + text + " is too large");
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        throw UsageError(key + ": \"" + text + "\" is not a whole number");
    return n;
}

bool allDigits(const std::string& text) {
    // Only ASCII digits count: "007" is a number, while "1.5" and "" are texts.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// KEY=VALUE: a number when it is all digits, else a text; gids takes a comma list.
void addArgument(nlohmann::json& request, const std::string& arg) {
    const auto eq = arg.find('=');
    // eq == 0 rejects an empty key such as "=5"; an empty value such as "key=" stays the empty
    // text.
    if (eq == std::string::npos || eq == 0) throw UsageError("\"" + arg + "\" is not KEY=VALUE");
    const std::string key = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    // The request travels as JSON text, which holds UTF-8 only.
    if (!isValidUtf8(key)) throw UsageError("a key is not UTF-8 text");
    if (!isValidUtf8(value)) throw UsageError(key + ": the value is not UTF-8 text");
    if (key == "gids") {
        nlohmann::json list = nlohmann::json::array();
        std::size_t from = 0;
        // The value is split at commas, and each piece must be a whole number: "1,2" gives [1,2],
        // while "", "1," or "1,,2" produce an empty piece and fail.
        while (from <= value.size()) {
            // min turns npos into the value's length, so the last piece runs to the end, and from
            // then passes the length, which ends the loop.
            const auto comma = std::min(value.find(',', from), value.size());
            list.push_back(digits(key, value.substr(from, comma - from)));
            from = comma + 1;
        }
        request[key] = std::move(list);
    } else if (allDigits(value)) {
        request[key] = digits(key, value);
    } else {
        request[key] = value;
    }
}

int control(const std::vector<std::string>& args) {
    static const std::vector<std::string> kCommands = {"rules", "clients", "held", "verdict", "inject",
                                                       "relays", "dns", "ask-path", "process-start",
                                                       "process-exit", "stats-tick", "packet"};
    std::string path = Paths::kpeerTestControlSocket();
    nlohmann::json request = nlohmann::json::object();
    try {
        // --control-socket takes the next word as the path anywhere in the line. The first known
        // command word becomes cmd, and a word before it that is not one is a usage error. Every
        // word after it, including another command name, must be KEY=VALUE.
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--control-socket" && i + 1 < args.size())
                path = args[++i];
            else if (!request.contains("cmd") &&
                     std::find(kCommands.begin(), kCommands.end(), args[i]) != kCommands.end())
                request["cmd"] = args[i];
            else if (!request.contains("cmd"))
                throw std::invalid_argument(args[i]);
            else
                addArgument(request, args[i]);
        }
    } catch (const UsageError& e) {
        // Usage errors exit with 2, like a missing command; a failing request or an answer without
        // ok true exits with 1.
        std::fprintf(stderr, "tarvelle-kpeer ctl: %s\n", e.what());
        return 2;
    } catch (const std::exception&) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!request.contains("cmd")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        auto answer = controlRequest(path, request);
        if (!answer) {
            std::fprintf(stderr, "tarvelle-kpeer ctl: %s\n", answer.error().c_str());
            return 1;
        }
        // The answer is printed indented by two spaces, with invalid UTF-8 replaced instead of
        // throwing.
        std::printf("%s\n", answer->dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return answer->is_object() && answer->value("ok", false) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvelle-kpeer ctl: %s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Everything after "ctl" goes to the client mode, and no peer is built.
    if (!args.empty() && args[0] == "ctl") return control({args.begin() + 1, args.end()});
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    PeerSettings settings;
    // A bad option line prints the reason with the usage text and exits with 2.
    if (auto parsed = settings.parseArgs(args); !parsed) {
        std::fprintf(stderr, "tarvelle-kpeer: %s\n%s", parsed.error().c_str(), kUsage);
        return 2;
    }
    KernelPeer peer(settings);
    // gPeer is still null while open runs and no handler is installed yet, so a signal during open
    // acts with its default.
    if (!peer.open()) return 1;
    gPeer = &peer;
    // Both stop signals share one handler with an empty mask; SIGPIPE is ignored, so writes to a
    // closed socket fail with EPIPE rather than ending the process.
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Real traffic: a firewall that cannot see it says so and does not start.
    std::unique_ptr<NetfilterSource> traffic;
    if (settings.netfilter.enabled) {
        // Any default verdict other than allow makes events left unanswered deny.
        const auto unanswered =
            settings.defaultVerdict == Act3::kAllow ? Decision::Verdict::Allow : Decision::Verdict::Deny;
        traffic = std::make_unique<NetfilterSource>(settings.netfilter, peer, unanswered);
        // The statistics and capture hooks call straight into the peer; capture maps p.sent to the
        // out direction and everything else to in.
        traffic->setStatistics([&peer](std::uint32_t rule) { return peer.collectsStatistics(rule); },
                               [&peer](std::uint32_t rule, std::uint64_t bytesSend, std::uint64_t pcktsSend,
                                       std::uint64_t bytesRecv, std::uint64_t pcktsRecv) {
                                   return peer.ruleStatistics(rule, bytesSend, pcktsSend, bytesRecv, pcktsRecv);
                               });
        traffic->setCapture([&peer](std::uint32_t rule) { return peer.capturesPackets(rule); },
                            [&peer](std::uint32_t rule, const NetfilterSource::CapturedPacket& p) {
                                peer.capturedPacket(rule, p.localAddr, p.localPort, p.remoteAddr, p.remotePort,
                                                    p.sent ? PcktDirection::kOut : PcktDirection::kIn,
                                                    std::string_view(reinterpret_cast<const char*>(p.payload), p.size));
                            });
        // A failed start clears gPeer before returning 1, so a late signal finds no peer.
        if (auto started = traffic->start(); !started) {
            diag("tarvelle-kpeer", "cannot decide real traffic: %s", started.error().c_str());
            gPeer = nullptr;
            return 1;
        }
        // Each descriptor's callback captures traffic by reference; traffic is declared after peer
        // in this scope, so it outlives run and is destroyed before peer.
        for (int fd : traffic->descriptors()) peer.watchDescriptor(fd, [&traffic, fd] { traffic->onReadable(fd); });
        // When the source waits for rules, the peer reports within daemonWait whether the daemon's
        // rules arrived.
        if (traffic->waitsForRules())
            peer.awaitDaemonRules(settings.netfilter.daemonWait,
                                  [&traffic](bool arrived) { traffic->rulesReady(arrived); });
        diag("tarvelle-kpeer", "deciding new IPv4 connections (queue %u, fail %s)", settings.netfilter.queueNum,
             settings.netfilter.failOpen ? "open" : "closed");
    }
    diag("tarvelle-kpeer", "serving %s (test control %s)", settings.socketPath.c_str(), settings.controlPath.c_str());
    // run blocks until a stop signal calls requestStop.
    peer.run();
    if (traffic) {
        // The descriptors are unwatched while still open, and then the source stops.
        for (int fd : traffic->descriptors()) peer.unwatchDescriptor(fd);
        traffic->stop();
    }
    gPeer = nullptr;
    diag("tarvelle-kpeer", "stopped");
    return 0;
}
