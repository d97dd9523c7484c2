/*
 * Creates the peer's Unix-domain listening sockets and accepts on them through the EventLoop.
 * listenAt refuses a path that is too long, taken by a non-socket or served by a live peer,
 * replaces a stale socket file, and binds under umask 0177 so the file appears with mode 0600.
 * Listeners watches each registered socket and accepts until its backlog is empty. An accept error
 * other than a retryable one takes every listener out of the loop for mPause, after which resume
 * watches them all again.
 */
#include "Listeners.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

int listenAt(const std::string& path, const char* what) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL copied below.
    if (path.size() >= sizeof addr.sun_path) {
        diag("KernelPeer::open", "%s path too long: %s", what, path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    // Errors are ignored; a missing directory shows up as a bind failure instead.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            diag("KernelPeer::open", "%s %s exists and is no socket; not replaced", what, path.c_str());
            return -1;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A successful connect means another process accepts there; a failed one marks the file
        // stale, and it is unlinked.
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            diag("KernelPeer::open", "another kernel peer serves %s", path.c_str());
            return -1;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Nobody may connect before the mode and group are in place.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 128) != 0) {
        diag("KernelPeer::open", "cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

void Listeners::add(int fd, const char* func, Accepted accepted) {
    mListeners.push_back(Listener{fd, func, std::move(accepted)});
    if (!mPaused) watch(mListeners.back());
}

void Listeners::remove(int fd) {
    mLoop.remove(fd);
    std::erase_if(mListeners, [fd](const Listener& l) { return l.fd == fd; });
}

void Listeners::watch(const Listener& l) {
    const int fd = l.fd;
    try {
        // The callback looks the listener up by fd each time rather than capturing it, because add
        // and remove change the vector.
        mLoop.add(fd, EPOLLIN, [this, fd](std::uint32_t) {
            for (const Listener& one : mListeners)
                if (one.fd == fd) return acceptAll(one);
        });
    } catch (const std::system_error& e) {
        diag("Listeners::watch", "cannot watch listening socket %d: %s", fd, e.what());
    }
}

void Listeners::acceptAll(const Listener& l) {
    for (;;) {
        const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR and ECONNABORTED retry at once; EAGAIN or EWOULDBLOCK means the backlog is
            // drained.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                acceptedAgain();
            else
                pause(l.func, errno);
            return;
        }
        l.accepted(fd);
    }
}

void Listeners::pause(const char* func, int error) {
    if (!mTrouble) {
        diag(func, "accept: %s; not accepting for %lld ms at a time until it works again", std::strerror(error),
             static_cast<long long>(mPause.count()));
        mTrouble = true;
    }
    // A failure while already paused arms no second timer.
    if (mPaused) return;
    for (const Listener& l : mListeners) mLoop.remove(l.fd);
    mPaused = true;
    mLoop.addTimer(EventLoop::Clock::now() + mPause, [this] { resume(); });
}

void Listeners::resume() {
    mPaused = false;
    // Listeners added during the pause are watched here too, since add skipped them.
    for (const Listener& l : mListeners) watch(l);
}

void Listeners::acceptedAgain() {
    // Only a drained backlog ends the spell: at the limit every accept after
    // the one a freed descriptor allows fails again, and that needs no new line.
    if (!mTrouble) return;
    mTrouble = false;
    diag("KernelPeer::acceptClients", "accepting connections again");
}

}  // namespace tarvelle::kpeer
