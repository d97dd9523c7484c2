/*
 * Watches processes on Linux. Each registered pid gets a pidfd in one epoll set, and a readable
 * pidfd means that process exited. An eventfd in the same set lets wake() end a wait from another
 * thread. Forks come from the netlink process connector when it acknowledges the subscription at
 * open; otherwise they come from comparing /proc children lists every pollPeriod. wait() merges
 * ready descriptors and fork findings into at most one ProcEvent per registration and drops
 * registrations that exited, with mLock guarding the maps shared with add(). A fake watcher with
 * the same interface records registrations and returns the events that tests push.
 */
#include "daemon/ProcessWatcher.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/Diagnostics.h"
#include "client/Paths.h"

namespace tarvelle {

namespace {

// These are the epoll keys of the two fixed descriptors. Registration serials start at 1 and only
// count up, so they never collide with the wake key.
constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kConnectorKey = ~std::uint64_t{0};

// Calls pidfd_open through the raw syscall. Where the headers lack its number, the call fails with
// ENOSYS and add() refuses every pid.
int pidfdOpen(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// One connector control message: listen or ignore.
bool connectorControl(int sock, proc_cn_mcast_op op) {
    // The message is an nlmsghdr, a cn_msg and the op. nlmsg_len counts the aligned header plus
    // payload, and the zeroed buffer is sized with padding.
    constexpr std::size_t size = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* nl = reinterpret_cast<nlmsghdr*>(buf);
    nl->nlmsg_len = size;
    nl->nlmsg_type = NLMSG_DONE;
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->len = sizeof(proc_cn_mcast_op);
    std::memcpy(cn->data, &op, sizeof op);
    // A partial send counts as a failure.
    return ::send(sock, buf, size, 0) == static_cast<ssize_t>(size);
}

// The event sits only 4-byte aligned in the message: copied out, never cast.
proc_event eventOf(const cn_msg& cn) {
    proc_event pe{};
    std::memcpy(&pe, cn.data, sizeof pe);
    return pe;
}

}  // namespace

const char* forkSourceName(ForkSource source) {
    switch (source) {
        case ForkSource::Connector: return "process connector";
        case ForkSource::Polling: return "children lists";
        case ForkSource::Fake: return "fake";
        case ForkSource::None: break;
    }
    return "none";
}

// Events of one wait, one per registration, in the order first seen.
struct LinuxProcessWatcher::Batch {
    std::vector<ProcEvent> events;
    std::map<std::uint64_t, std::size_t> index;
    ProcEvent& at(std::uint64_t serial, const std::shared_ptr<TarvelleProc>& record) {
        // On a repeated serial, emplace keeps the existing slot, and no event is added.
        auto [it, fresh] = index.emplace(serial, events.size());
        if (fresh) events.push_back(ProcEvent{false, false, record});
        return events[it->second];
    }
};

LinuxProcessWatcher::LinuxProcessWatcher(const Options& options) : mOptions(options) {}

std::unique_ptr<LinuxProcessWatcher> LinuxProcessWatcher::open(const Options& options) {
    // The constructor is private, so open() is the only way to build a watcher.
    std::unique_ptr<LinuxProcessWatcher> w(new LinuxProcessWatcher(options));
    w->mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    w->mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // If either descriptor fails, null is returned; the destructor closes whichever one did open,
    // since it checks for >= 0.
    if (w->mEpoll < 0 || w->mWake < 0) return nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(w->mEpoll, EPOLL_CTL_ADD, w->mWake, &ev) != 0) return nullptr;
    // The connector is preferred and children lists are the fallback. When neither works, mSource
    // stays None and forks go unseen.
    if (options.useConnector && w->openConnector())
        w->mSource = ForkSource::Connector;
    else if (childrenListsAvailable())
        w->mSource = ForkSource::Polling;
    // The first children pass falls due one pollPeriod after open.
    w->mNextPoll = std::chrono::steady_clock::now() + options.pollPeriod;
    return w;
}

LinuxProcessWatcher::~LinuxProcessWatcher() {
    for (auto& [pid, w] : mWatches) closeWatch(w);
    if (mConnector >= 0) {
        // Unsubscribes before closing, so the kernel stops sending to this socket.
        connectorControl(mConnector, PROC_CN_MCAST_IGNORE);
        ::close(mConnector);
    }
    if (mWake >= 0) ::close(mWake);
    if (mEpoll >= 0) ::close(mEpoll);
}

bool LinuxProcessWatcher::childrenListsAvailable() {
    // Probes the calling thread's own children file; if it is readable, the kernel offers children
    // lists.
    const std::string self = Paths::procDir() + "/self/task/" + std::to_string(::gettid()) + "/children";
    return ::access(self.c_str(), R_OK) == 0;
}

// The connector needs CAP_NET_ADMIN and reports only where the kernel lets this
// namespace listen: it counts as allowed once it has acknowledged the request.
bool LinuxProcessWatcher::openConnector() {
    const int s = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (s < 0) return false;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = CN_IDX_PROC;
    // Binds to the proc connector group, then sends the listen request.
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !connectorControl(s, PROC_CN_MCAST_LISTEN)) {
        ::close(s);
        return false;
    }
    // Waits up to connectorProbe for an acknowledgement, which is a PROC_EVENT_NONE with err 0.
    // With the default 300 ms, each poll gets only the time left before the deadline.
    const auto deadline = std::chrono::steady_clock::now() + mOptions.connectorProbe;
    alignas(nlmsghdr) char buf[4096];
    bool acknowledged = false;
    while (!acknowledged) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{s, POLLIN, 0};
        // A timed-out or failed poll loops back, and the deadline check above then ends the wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) continue;
        for (auto* nl = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nl, static_cast<unsigned>(n));
             nl = NLMSG_NEXT(nl, n)) {
            const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nl));
            // Messages not from the proc connector, or too short to hold a proc_event, are
            // skipped.
            if (cn->id.idx != CN_IDX_PROC || cn->len < sizeof(proc_event)) continue;
            const proc_event pe = eventOf(*cn);
            if (pe.what == proc_event::PROC_EVENT_NONE && pe.event_data.ack.err == 0) acknowledged = true;
        }
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kConnectorKey;
    // If there was no acknowledgement or the socket cannot join epoll, it unsubscribes and closes,
    // so open() falls back to polling.
    if (!acknowledged || ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, s, &ev) != 0) {
        connectorControl(s, PROC_CN_MCAST_IGNORE);
        ::close(s);
        return false;
    }
    mConnector = s;
    return true;
}

std::set<std::uint32_t> LinuxProcessWatcher::childrenOf(std::uint32_t pid) {
    std::set<std::uint32_t> out;
    std::error_code ec;
    // Children lists are kept per thread, so the set is the union over every task of pid. A
    // missing /proc entry sets ec and yields an empty set.
    const std::string tasks = Paths::procDir() + "/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "children");
        std::uint32_t child;
        while (in >> child) out.insert(child);
    }
    return out;
}

void LinuxProcessWatcher::closeWatch(Watch& w) {
    // A pidfd of -1 marks the watch as already closed, so a second call does nothing.
    if (w.pidfd < 0) return;
    ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, w.pidfd, nullptr);
    ::close(w.pidfd);
    w.pidfd = -1;
}

bool LinuxProcessWatcher::add(std::uint32_t pid, std::shared_ptr<TarvelleProc> record) {
    // pidfd_open takes a pid_t, so 0 and values that would turn negative are refused.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    const int fd = pidfdOpen(pid);
    if (fd < 0) return false;
    std::lock_guard guard(mLock);
    // Each registration gets a fresh serial as its epoll key, allocated under the lock.
    const std::uint64_t serial = mNextSerial++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = serial;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return false;
    }
    // A second watch of the same pid replaces the first, as a kqueue registration would.
    if (auto old = mWatches.find(pid); old != mWatches.end()) {
        mPidBySerial.erase(old->second.serial);
        closeWatch(old->second);
        mWatches.erase(old);
    }
    Watch& w = mWatches[pid];
    w.pidfd = fd;
    w.serial = serial;
    w.record = std::move(record);
    // Under polling, the children present at registration form the baseline, so only later
    // children count as forks.
    if (mSource == ForkSource::Polling) w.children = childrenOf(pid);
    mPidBySerial[serial] = pid;
    return true;
}

void LinuxProcessWatcher::readConnector(Batch& out) {
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        // The socket is non-blocking, so the loop drains every queued message and stops once recv
        // returns 0 or fails with anything but ENOBUFS.
        ssize_t n = ::recv(mConnector, buf, sizeof buf, 0);
        if (n < 0 && errno == ENOBUFS) continue;  // overrun: what was lost is lost, go on
        if (n <= 0) return;
        for (auto* nl = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nl, static_cast<unsigned>(n));
             nl = NLMSG_NEXT(nl, n)) {
            const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nl));
            if (cn->id.idx != CN_IDX_PROC || cn->len < sizeof(proc_event)) continue;
            const proc_event pe = eventOf(*cn);
            if (pe.what != proc_event::PROC_EVENT_FORK) continue;
            const auto& f = pe.event_data.fork;
            // For a thread, child_pid differs from child_tgid.
            if (f.child_pid != f.child_tgid) continue;  // a new thread, not a new process
            // Forks are matched by the parent's thread group id, so forks of unwatched processes
            // are dropped. This runs under mLock, held by wait().
            auto it = mWatches.find(static_cast<std::uint32_t>(f.parent_tgid));
            if (it != mWatches.end()) out.at(it->second.serial, it->second.record).forked = true;
        }
    }
}

// Any child not seen last pass marks the registration forked once. The set is then replaced by the
// current one, so a child counts only once and exited children drop out.
void LinuxProcessWatcher::pollChildren(Batch& out) {
    for (auto& [pid, w] : mWatches) {
        std::set<std::uint32_t> now = childrenOf(pid);
        for (std::uint32_t c : now)
            if (!w.children.count(c)) {
                out.at(w.serial, w.record).forked = true;
                break;
            }
        w.children = std::move(now);
    }
}

std::optional<std::vector<ProcEvent>> LinuxProcessWatcher::wait(std::chrono::milliseconds timeout,
                                                                std::size_t maxEvents) {
    auto now = std::chrono::steady_clock::now();
    // Under polling, the timeout is cut so the wait returns when a pass falls due. For example,
    // with a 2000 ms timeout and a pass due in 500 ms, it waits 500 ms; an overdue pass waits 0.
    if (mSource == ForkSource::Polling && mNextPoll - now < timeout)
        timeout = std::max(std::chrono::milliseconds(0),
                           std::chrono::duration_cast<std::chrono::milliseconds>(mNextPoll - now));
    // There is room for maxEvents pidfds plus the wake and connector descriptors, and at least one
    // pidfd.
    std::vector<epoll_event> ready(std::max<std::size_t>(maxEvents, 1) + 2);
    int n;
    do {
        n = ::epoll_wait(mEpoll, ready.data(), static_cast<int>(ready.size()), static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;

    Batch batch;
    // The lock is taken only after epoll_wait, so add() is not held up during the wait.
    std::lock_guard guard(mLock);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t key = ready[i].data.u64;
        if (key == kWakeKey) {
            std::uint64_t count;
            // Reading resets the eventfd counter, so the wake does not stay ready for the next
            // wait.
            [[maybe_unused]] ssize_t r = ::read(mWake, &count, sizeof count);
        } else if (key == kConnectorKey) {
            readConnector(batch);
        } else if (auto s = mPidBySerial.find(key); s != mPidBySerial.end()) {
            auto w = mWatches.find(s->second);
            batch.at(key, w->second.record).exited = true;
            closeWatch(w->second);
            mWatches.erase(w);
            mPidBySerial.erase(s);
        }
    }
    // The children pass runs after the epoll results, and the next pass is timed from now.
    if (mSource == ForkSource::Polling && std::chrono::steady_clock::now() >= mNextPoll) {
        pollChildren(batch);
        mNextPoll = std::chrono::steady_clock::now() + mOptions.pollPeriod;
    }
    // Events keep the order first seen. maxEvents bounds the epoll entries, not the event count,
    // since connector and polling findings add more.
    return std::move(batch.events);
}

void LinuxProcessWatcher::wake() {
    const std::uint64_t one = 1;
    // Raising the eventfd counter makes it readable, which ends the current or the next wait.
    [[maybe_unused]] ssize_t r = ::write(mWake, &one, sizeof one);
}

// ---- fake ------------------------------------------------------------------------

bool FakeProcessWatcher::add(std::uint32_t pid, std::shared_ptr<TarvelleProc> record) {
    std::lock_guard guard(mLock);
    // A refused pid fails; any other pid replaces an earlier registration of the same pid.
    if (mRefused.count(pid)) return false;
    mWatches[pid] = std::move(record);
    return true;
}

std::optional<std::vector<ProcEvent>> FakeProcessWatcher::wait(std::chrono::milliseconds timeout, std::size_t maxEvents) {
    std::unique_lock guard(mLock);
    // Counts the wait and notifies mChanged waiters that a wait has begun.
    ++mWaits;
    mChanged.notify_all();
    // Returns early on a wake, a failure or pending events; otherwise it returns an empty batch
    // after the timeout.
    mChanged.wait_for(guard, timeout, [&] { return mWoken || mFail || !mPending.empty(); });
    // Each wake is used up by one wait.
    mWoken = false;
    if (mFail) return std::nullopt;
    std::vector<ProcEvent> out;
    // At most maxEvents are handed out; the rest stay queued in order for later waits.
    while (!mPending.empty() && out.size() < maxEvents) {
        out.push_back(std::move(mPending.front()));
        mPending.erase(mPending.begin());
    }
    return out;
}

void FakeProcessWatcher::wake() {
    {
        std::lock_guard guard(mLock);
        mWoken = true;
    }
    mChanged.notify_all();
}

void FakeProcessWatcher::refuse(std::uint32_t pid) {
    std::lock_guard guard(mLock);
    mRefused.insert(pid);
}

void FakeProcessWatcher::push(std::uint32_t pid, bool exited) {
    {
        std::lock_guard guard(mLock);
        auto it = mWatches.find(pid);
        if (it == mWatches.end()) return;
        // An unregistered pid is ignored. The event carries the registered record, and an exit
        // ends the registration as the Linux watcher does.
        mPending.push_back(ProcEvent{exited, !exited, it->second});
        if (exited) mWatches.erase(it);
    }
    mChanged.notify_all();
}

void FakeProcessWatcher::report(ProcEvent ev) {
    {
        std::lock_guard guard(mLock);
        // Queued as given, with no registration check.
        mPending.push_back(std::move(ev));
    }
    mChanged.notify_all();
}

void FakeProcessWatcher::exit(std::uint32_t pid) { push(pid, true); }
void FakeProcessWatcher::fork(std::uint32_t pid) { push(pid, false); }

void FakeProcessWatcher::failWaits() {
    {
        std::lock_guard guard(mLock);
        mFail = true;
    }
    mChanged.notify_all();
}

std::vector<std::uint32_t> FakeProcessWatcher::watched() {
    std::lock_guard guard(mLock);
    std::vector<std::uint32_t> out;
    for (const auto& [pid, r] : mWatches) out.push_back(pid);
    return out;
}

std::shared_ptr<TarvelleProc> FakeProcessWatcher::registration(std::uint32_t pid) {
    std::lock_guard guard(mLock);
    auto it = mWatches.find(pid);
    return it == mWatches.end() ? nullptr : it->second;
}

std::size_t FakeProcessWatcher::waits() {
    std::lock_guard guard(mLock);
    return mWaits;
}

}  // namespace tarvelle
