#include "daemon/TarvelleDaemon.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/TarvelleException.h"

namespace tarvelle {

namespace {

// The daemon the signal path shuts down; set by init.
std::atomic<TarvelleDaemon*> gDaemon{nullptr};
std::atomic<bool> gShutdownClaimed{false};

}  // namespace

TarvelleDaemon::TarvelleDaemon(Tarvelle& client, DaemonSettings settings, std::string rulesDir)
    : mClient(client),
      mRequests(client),
      mSettings(std::move(settings)),
      mSelf(this, [](void*) {}),
      mRules(client, mSettings, std::move(rulesDir), mStop.get_token()),
      mLogs(client, mSettings, mStop.get_token()),
      mProcs(client, mSettings, mStop.get_token()),
      mAccounts(client, mSettings, mStop.get_token()),
      mDns(client, mSettings),
      mPeerWatch(Paths::controlSocket()) {
    // The lists load once the first merge is over.
    mRules.setMergedHook([this] {
        rulesIn();
        mAccounts.startLoader();
    });
    // A change that comes after a signal: the main thread need not wait for its step.
    mRules.setShutdownHook([] { DaemonSignals::wakeMain(); });
}

TarvelleDaemon::~TarvelleDaemon() {
    stop();
    mClient.delAllLocalTransHandlers();
    TarvelleDaemon* me = this;
    gDaemon.compare_exchange_strong(me, nullptr);
}

// ---- process life -------------------------------------------------------------

bool TarvelleDaemon::init() {
    DaemonSignals::install();
    std::uint32_t seed = 0;
    ssize_t got;
    do {
        got = ::getrandom(&seed, sizeof seed, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof seed)) {
        diag("TarvelleDaemon::init", "failed to read from /dev/urandom, %d", errno);
        gDaemon = nullptr;
        return false;
    }
    ::srandom(seed);
    mRules.resetListingClock();
    gDaemon = this;
    return true;
}

bool TarvelleDaemon::start() {
    mRules.ruleFile().removeStaleTemporaries();
    try {
        if (!mClient.start(nullptr)) {
            diag("TarvelleDaemon::start", "the kernel client did not start");
            return false;
        }
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::start", "the kernel client did not start: %s %s", e.name().c_str(), e.reason().c_str());
        return false;
    }
    if (!startServices()) return false;
    mRules.startSaveLoop();
    mConnThread = std::jthread([this] { connectionLoop(); });
    return true;
}

bool TarvelleDaemon::startServices() {
    try {
        mRequests.systInsertName("tarvelled");
        mRequests.systInsertHangupHandler(self(), Transaction::selector(&TarvelleDaemon::systHangupCallback));
        mAccounts.registerListHandlers();
        // Before the start-up listing, so no change between the two is missed.
        if (!mRules.registerRuleChange()) return false;
        mRules.loadRules();
        if (!mDns.loadDnsCache() || !mDns.registerDnsLookup() || !mProcs.registerProcLookup()) return false;
        mLogs.registerLogrHandler();
        mProcs.keventStart();
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::start", "%s %s", e.name().c_str(), e.reason().c_str());
        return false;
    }
    return true;
}

bool TarvelleDaemon::stop() {
    mStop.request_stop();
    // First: it must not start anything again once the rest is stopped.
    if (mConnThread.joinable() && mConnThread.get_id() != std::this_thread::get_id()) mConnThread.join();
    mLogs.stopLogReads();
    mProcs.keventStop();
    mAccounts.stopListWaiting();
    mDns.stop();
    const bool stopped = mClient.stop();
    // The merge starts the loader: join it first so the loader's thread is settled.
    mRules.join();
    mAccounts.joinLoader();
    return stopped;
}

void TarvelleDaemon::rulesIn() {
    // A fresh peer in the closed fail mode holds new connections until it hears this.
    try {
        mRequests.systInsertRulesIn();
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::rulesIn", "%s %s", e.name().c_str(), e.reason().c_str());
    }
}

void TarvelleDaemon::systHangupCallback(const TransRef& received, const Ctx&) {
    if (!received->mesg() || received->mesg()->act2() == Act2::kInsert) return;
    diag("TarvelleDaemon::systHangupCallback", "hang-up: the process watch is closed until the next connection");
    mProcs.keventStop();
    mRules.requestRuleListing();
}

// ---- connection to the kernel peer ---------------------------------------------

bool TarvelleDaemon::peerAccepts() {
    const std::string path = Paths::controlSocket();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void TarvelleDaemon::connectionLoop() {
    const std::stop_token stop = mStop.get_token();
    for (;;) {
        // A peer that starts again makes its socket anew: looked at then, too.
        mPeerWatch.wait(mSettings.connectionCheck, stop);
        if (stop.stop_requested()) return;
        if (mClient.isStarted() || gShuttingDown) continue;
        diag("TarvelleDaemon::connectionLoop", "the connection to the kernel peer has ended; connecting again");
        try {
            dropConnectionState();
            if (!reconnect()) return;
        } catch (const std::exception& e) {
            diag("TarvelleDaemon::connectionLoop", "%s", e.what());
        }
    }
}

void TarvelleDaemon::dropConnectionState() {
    mRules.abortMerge();
    mLogs.dropConnection();
    // Joins the old connection's threads: none of its callbacks runs after this.
    mClient.stop();
    mRules.joinMerge();
    mProcs.keventStop();
    mAccounts.dropListRequests();
    // Registrations and messages of the old connection mean nothing to the next.
    mClient.delAllLocalTransHandlers();
    while (mClient.getNextTransFromSendQueue()) {
    }
    while (mClient.getNextTransFromRecvQueue()) {
    }
    mRules.dropConnection();
}

bool TarvelleDaemon::reconnect() {
    const std::stop_token stop = mStop.get_token();
    auto wait = mSettings.reconnectFirst;
    for (bool first = true;; first = false) {
        // Tried at once the first time: the peer may be back already.
        if (!first) mPeerWatch.wait(wait, stop);
        if (stop.stop_requested() || gShuttingDown) return false;
        bool started = false;
        // Only a peer that is there: loading it is for whoever switches the firewall on.
        if (peerAccepts()) {
            try {
                started = mClient.start(nullptr);
            } catch (const TarvelleException& e) {
                diag("TarvelleDaemon::reconnect", "%s %s", e.name().c_str(), e.reason().c_str());
            }
        }
        if (started) break;
        if (!first) wait = std::min(wait * 2, std::max(mSettings.reconnectMax, mSettings.reconnectFirst));
        diag("TarvelleDaemon::reconnect", "no kernel peer at %s, next try when one starts or in %lld ms",
             Paths::controlSocket().c_str(), static_cast<long long>(wait.count()));
    }
    // stop() stops the client once this thread has ended.
    if (mStop.stop_requested()) return false;
    if (!startServices()) {
        diag("TarvelleDaemon::reconnect", "the services did not start again; the connection is dropped");
        mClient.stop();
        return true;
    }
    ++mReconnections;
    diag("TarvelleDaemon::reconnect", "connected to the kernel peer again; its rules are listed and merged");
    return true;
}

void TarvelleDaemon::runMainLoop(std::chrono::milliseconds step) {
    for (;;) {
        if (!DaemonSignals::wait(step)) continue;
        TarvelleDaemon* daemon = gDaemon.load();
        if (!daemon) {
            std::fflush(stdout);
            ::_exit(0);
        }
        daemon->orderlyShutdown();
    }
}

void TarvelleDaemon::orderlyShutdown() {
    bool expected = false;
    if (!gShutdownClaimed.compare_exchange_strong(expected, true)) return;
    try {
        mProcs.keventStop();
        mRules.saveIfMarked();
        stop();
    } catch (const std::exception& e) {
        diag("TarvelleDaemon::orderlyShutdown", "%s", e.what());
    }
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace tarvelle
