#include "daemon/Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <thread>

namespace tarvelle {

// The handler runs on whichever thread took the signal: lock-free atomics are
// safe there and visible to every other thread.
std::atomic<int> gSignalRcvd{0};
std::atomic<int> gShuttingDown{0};
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

// The wake pipe: read end, write end; -1 until install.
std::atomic<int> gWakeRead{-1};
std::atomic<int> gWakeWrite{-1};

extern "C" void signal_handle_exit(int) {
    if (gSignalRcvd.exchange(1)) ::_exit(255);
    gShuttingDown = 1;
}

}  // namespace

namespace DaemonSignals {

void install() {
    struct sigaction sa {};
    sa.sa_handler = signal_handle_exit;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGBUS}) ::sigaction(sig, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    if (gWakeRead.load() >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    gWakeWrite = fds[1];
    gWakeRead = fds[0];
}

void wakeMain() {
    const int fd = gWakeWrite.load();
    if (fd < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake.
    (void)!::write(fd, &byte, 1);
}

bool wait(std::chrono::milliseconds step) {
    const int fd = gWakeRead.load();
    if (fd < 0) {
        std::this_thread::sleep_for(step);
        return gSignalRcvd != 0;
    }
    // A signal does not cut the step short (only a wake does), so a second
    // signal during the step still finds the first one waiting.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + step;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
            char buf[64];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        }
        return gSignalRcvd != 0;
    }
}

}  // namespace DaemonSignals

}  // namespace tarvelle
