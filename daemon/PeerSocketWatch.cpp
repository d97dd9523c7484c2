/*
 * Waits on an inotify watch of the socket's folder together with an eventfd that a stop request
 * writes, so wait returns as soon as an event names the socket file, the time runs out or stop is
 * asked. The watch is added on each wait while none exists and forgotten when the kernel reports
 * it ignored, so a folder made later is picked up on a later wait.
 */
#include "daemon/PeerSocketWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace tarvelle {

namespace {

constexpr std::uint32_t kSocketEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM;

}  // namespace

PeerSocketWatch::PeerSocketWatch(std::string socketPath) {
    const std::filesystem::path path(std::move(socketPath));
    mFolder = path.parent_path().string();
    mName = path.filename().string();
    mInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

PeerSocketWatch::~PeerSocketWatch() {
    for (int fd : {mInotify, mWake})
        if (fd >= 0) ::close(fd);
}

bool PeerSocketWatch::watch() {
    // The run folder may come only with the first peer: tried again each wait.
    if (mWatch < 0 && mInotify >= 0) mWatch = ::inotify_add_watch(mInotify, mFolder.c_str(), kSocketEvents);
    return mWatch >= 0;
}

bool PeerSocketWatch::socketChanged() {
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
        const ssize_t n = ::read(mInotify, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return changed;
        }
        // Events vary in length: each is the header plus e->len name bytes, so the offset advances
        // by both.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->mask & IN_IGNORED) mWatch = -1;  // the folder went away
            if (e->len > 0 && mName == e->name) changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

bool PeerSocketWatch::wait(std::chrono::milliseconds d, const std::stop_token& stop) {
    // Writing the eventfd wakes a poll already blocked; the loop then sees stop_requested and
    // returns false.
    std::stop_callback onStop(stop, [this] {
        const std::uint64_t one = 1;
        (void)!::write(mWake, &one, sizeof one);
    });
    const bool watching = watch();
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (stop.stop_requested()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // With no watch, the -1 makes poll skip the second entry, so the wait only sleeps until
        // the deadline or stop.
        pollfd fds[2] = {{mWake, POLLIN, 0}, {watching ? mInotify : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return false;
        // Events for other names are drained and the wait goes on with the time left.
        if (ready > 0 && (fds[1].revents & POLLIN) && socketChanged()) return true;
    }
}

}  // namespace tarvelle
