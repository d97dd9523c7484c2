// What the kernel peer reads from its settings file and its command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/Result.h"
#include "netfilter/NetfilterSettings.h"

namespace tarvelle::kpeer {

struct PeerSettings {
    std::string socketPath;   // default: Paths::controlSocket()
    std::string controlPath;  // default: Paths::kpeerTestControlSocket()
    // Group of the socket file; its members may change rules and hang up.
    std::string group = "tarvelle";
    // Verdict for a connection no rule decides.
    std::uint32_t noMatchVerdict = 32;  // allow
    // Verdict and wait for a held connection nobody answers. The wait is
    // counted from holding; the agent's automatic answer (30 s by default)
    // from showing the question, so the wait leaves room for that and for a
    // turn in the agent's queue.
    std::uint32_t defaultVerdict = 64;  // deny
    std::chrono::milliseconds verdictTimeout{60000};
    // How long a user or group list request waits for the daemon's handler.
    std::chrono::milliseconds relayTimeout{60000};
    // Bytes waiting for one client at most; past that the client is disconnected.
    std::size_t clientQueueLimit = 8 * 1024 * 1024;
    // Bytes waiting across all clients at most; past that the clients with
    // the most unread bytes are disconnected until the rest fits.
    std::size_t totalQueueLimit = 64 * 1024 * 1024;
    // Connections served at once; more are closed as they arrive (but see
    // Sessions::kReservedClients).
    std::size_t maxClients = 256;
    // A client that has sent part of a record and not the rest within this
    // long is disconnected: it holds a place and a buffer for nothing.
    std::chrono::milliseconds partialRecordTimeout{5000};
    // How long the listeners rest when the process is out of descriptors.
    std::chrono::milliseconds acceptPause{250};
    // A client reads records of at most this many bytes (8 + L).
    std::size_t recordLimit = 100000;
    // Real traffic through netfilter.
    NetfilterSettings netfilter;

    PeerSettings();

    // Reads the JSON settings file; a missing file leaves the defaults. The
    // reason for a file that cannot be read or parsed.
    Result<void> loadFile(const std::string& path);
    // Applies the options after argv[0]; --settings FILE is read first. The
    // reason for an unknown option or a bad value.
    Result<void> parseArgs(const std::vector<std::string>& args);
};

inline constexpr const char* kUsage =
    "usage: tarvelle-kpeer [--settings FILE] [--socket PATH] [--control-socket PATH] [--group NAME]\n"
    "                      [--default-verdict allow|deny] [--verdict-timeout-ms N] [--queue-limit BYTES]\n"
    "                      [--no-match-verdict allow|deny] [--relay-timeout-ms N] [--max-clients N]\n"
    "                      [--total-queue-bytes BYTES] [--partial-record-timeout-ms N] [--netfilter on|off]\n"
    "       tarvelle-kpeer ctl [--control-socket PATH] rules|clients|held|relays|dns\n"
    "       tarvelle-kpeer ctl [--control-socket PATH] inject|verdict|ask-path|process-start|process-exit|stats-tick|packet\n"
    "                      KEY=VALUE...\n";

}  // namespace tarvelle::kpeer
