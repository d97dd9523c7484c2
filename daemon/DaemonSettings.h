#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <functional>
#include <memory>

#include "client/ClientSettings.h"
#include "client/DNSCache.h"
#include "client/Result.h"

namespace tarvelle {

class ProcessWatcher;

// Every period, wait and retry count of the daemon, so tests can shorten them.
// Each can be set by a command-line option "--name=value" or by the
// environment variable TARVELLED_NAME (upper case, '-' as '_'); the command
// line wins. Durations are milliseconds.
struct DaemonSettings {
    // main-loop-ms: the main thread's sleep between looks at the signal flag.
    std::chrono::milliseconds mainLoopPeriod{1000};
    // save-period-ms: one pass of the save loop.
    std::chrono::milliseconds savePeriod{60000};
    // first-listing-ms / listing-interval-ms: the periodic rule listing.
    std::chrono::milliseconds firstListingDelay{300000};
    std::chrono::milliseconds listingInterval{600000};
    // queue-room-ms / queue-room-gap-ms: how long the merge waits for room in
    // the send queue for one insert (the log reader for one reply), and the
    // pause between tries.
    std::chrono::milliseconds queueRoomWait{30000};
    std::chrono::milliseconds queueRoomGap{10};
    // last-reply-ms: how long the merge waits for the reply to its last insert
    // before it loads the user and group lists anyway.
    std::chrono::milliseconds lastReplyWait{30000};
    // connection-check-ms: how often the daemon looks whether its connection
    // to the kernel peer still stands.
    std::chrono::milliseconds connectionCheck{1000};
    // reconnect-first-ms / reconnect-max-ms: the wait before the first attempt
    // to connect again after the connection ended, doubled after each failed
    // attempt up to the largest wait.
    std::chrono::milliseconds reconnectFirst{1000};
    std::chrono::milliseconds reconnectMax{30000};
    // connect-retries / connect-retry-gap-ms: the kernel client's attempts.
    int connectRetries = 60;
    std::chrono::milliseconds connectRetryGap{1000};
    // log-handles: day files kept open at once (one per logging rule); the
    // least recently written one is closed to make room.
    int logHandles = 256;
    // watch-pass-ms: the process watch's longest wait, also its children-list pass.
    std::chrono::milliseconds watchPass{2000};
    // list-checks / list-check-gap-ms: how long a user or group list request
    // made before the lists are loaded waits for them.
    int listChecks = 30;
    std::chrono::milliseconds listCheckGap{1000};
    // dns-period-ms: the DNS cache's pause between refresh passes.
    std::chrono::milliseconds dnsPeriod{5000};

    // Not options: tests hand in a process watcher of their own and a resolver.
    // Null: the Linux watcher (or none when it cannot open), getaddrinfo.
    std::function<std::shared_ptr<ProcessWatcher>()> processWatcher;
    DnsResolver dnsResolver;

    ClientSettings clientSettings() const;

    // Applies the environment, then the arguments (argv[0] skipped); the
    // reason on an unknown option or a bad number.
    static Result<DaemonSettings> parse(const std::vector<std::string>& args);
};

}  // namespace tarvelle
