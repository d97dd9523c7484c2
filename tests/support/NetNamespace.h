// A network namespace of the test's own, loopback only and up, for tests that
// send real connections through the kernel peer's netfilter chains: nothing of
// the machine's traffic is touched. The calling thread (and what it starts)
// enters it; the thread is back in the machine's namespace when it goes.
// Needs root and a working iptables-nft; skipReason() says why not.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "NetfilterSettings.h"
#include "NetfilterTable.h"
#include "support/KernelPeerProcess.h"

namespace tarvelle::test {

class NetNamespace {
public:
    NetNamespace() {
        const std::string iptables = kpeer::NetfilterSettings{}.iptables;
        if (::geteuid() != 0) {
            mSkip = "needs root (CAP_NET_ADMIN) for a network namespace and netfilter";
            return;
        }
        if (::access(iptables.c_str(), X_OK) != 0) {
            mSkip = iptables + " is not installed";
            return;
        }
        mHome = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (mHome < 0 || ::unshare(CLONE_NEWNET) != 0) {
            mSkip = std::string("no new network namespace: ") + std::strerror(errno);
            return;
        }
        mEntered = true;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ::ioctl(fd, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) mError = std::string("loopback not up: ") + std::strerror(errno);
        ::close(fd);
        std::string out;
        if (mError.empty() && kpeer::NetfilterTable::run({iptables, "-S"}, &out) != 0)
            mSkip = "iptables-nft does not work here: " + out;
    }
    ~NetNamespace() {
        if (mEntered) ::setns(mHome, CLONE_NEWNET);
        if (mHome >= 0) ::close(mHome);
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // Empty when the namespace is there; else why the test cannot run here.
    const std::string& skipReason() const { return mSkip; }
    // Entered, but set up wrong: a failure, not a skip.
    const std::string& error() const { return mError; }

private:
    int mHome = -1;
    bool mEntered = false;
    std::string mSkip;
    std::string mError;
};

// The peer's line once its netfilter chains are in place.
inline constexpr const char* kDecidingLine = "deciding new IPv4 connections";

// Waits until the peer decides real traffic.
inline bool startedDeciding(const KernelPeerProcess& peer,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (peer.log().find(kDecidingLine) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tarvelle::test
