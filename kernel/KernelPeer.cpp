#include "KernelPeer.h"
#include "ControlArgs.h"
#include "PeerInternal.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/Diagnostics.h"
#include "client/TarvelleException.h"
#include "client/WireFraming.h"
#include "records/TarvelleSyst.h"

namespace tarvelle::kpeer {

namespace {

// What an epoll event belongs to: the kind in the top byte, an id or pid below.
enum : std::uint64_t { kListenKey = 1, kControlKey = 2, kStopKey = 3, kClientKey = 4, kControlClientKey = 5,
                       kPidKey = 6, kSourceKey = 7 };
constexpr std::uint64_t key(std::uint64_t kind, std::uint64_t value = 0) { return (kind << 56) | value; }
constexpr std::uint64_t keyKind(std::uint64_t k) { return k >> 56; }
constexpr std::uint64_t keyValue(std::uint64_t k) { return k & ((std::uint64_t{1} << 56) - 1); }

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
constexpr std::size_t kControlLineLimit = 64 * 1024;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::uint32_t kNameWord = 16;     // systInsertName: arg1
constexpr std::uint32_t kHangupWord = 32;   // system arg1 of hang-up
constexpr std::uint32_t kUserListWord = 2;
constexpr std::uint32_t kGroupListWord = 4;
constexpr std::uint32_t kProcLookupWord = 32;
constexpr std::uint32_t kProcChangeWord = 128;
constexpr std::uint32_t kRuleChangeType = 16;  // rule handler arg3
constexpr std::uint32_t kRuleActionType = 9;
constexpr std::uint32_t kHandlerRuleType = 1;  // rule "type" of handler rules
constexpr std::uint32_t kLogHandlerCall = 4;   // "call" of the daemon's log handler rule


bool addToEpoll(int epoll, int fd, std::uint32_t events, std::uint64_t k) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = k;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// A stream socket bound at path with the given mode, listening. A live peer
// already serving the path is left alone; a stale socket file is replaced.
int listenAt(const std::string& path, const char* what) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        diag("KernelPeer::open", "%s path too long: %s", what, path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            diag("KernelPeer::open", "%s %s exists and is no socket; not replaced", what, path.c_str());
            return -1;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

pid_t ruleProcess(const TarvelleRule& rule) {
    auto range = rule.partForKey<TarvelleNumb>("process");
    return range ? static_cast<pid_t>(range->beg()) : 0;
}

bool isQuitRule(const TarvelleRule& rule) { return rule.category().value_or(0) == RuleCategory::kQuit; }

bool ruleMatches(const TarvelleRule& rule, std::uint32_t list, std::uint32_t term) {
    return (list == 0 || rule.listType().value_or(0) == list) && (term == 0 || rule.term().value_or(0) == term);
}

}  // namespace

const char* subKindName(SubKind kind) {
    switch (kind) {
        case SubKind::Hangup: return "hangup";
        case SubKind::UserList: return "user-list";
        case SubKind::GroupList: return "group-list";
        case SubKind::ProcLookup: return "process-lookup";
        case SubKind::ProcChange: return "process-change";
        case SubKind::LogRead: return "log-read";
        case SubKind::DnsLookup: return "dns-lookup";
        case SubKind::Statistics: return "statistics";
        case SubKind::Packets: return "packets";
        case SubKind::RuleChange: return "rule-change";
        case SubKind::RuleAction: return "rule-action";
    }
    return "?";
}

KernelPeer::KernelPeer(PeerSettings settings) : mSettings(std::move(settings)), mOwnUid(::geteuid()) {
    mStartTime = static_cast<std::uint32_t>(::time(nullptr));
    // Two runs may start within one second: the random word tells them apart.
    while (mStartNonce == 0)
        if (::getrandom(&mStartNonce, sizeof mStartNonce, 0) != static_cast<ssize_t>(sizeof mStartNonce))
            mStartNonce = static_cast<std::uint32_t>(::getpid()) ^ static_cast<std::uint32_t>(::clock());
    mStopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
}

KernelPeer::~KernelPeer() {
    for (auto& [id, c] : mClients) ::close(c->fd);
    for (auto& [id, c] : mControlClients) ::close(c->fd);
    for (auto& [pid, fd] : mWatched) ::close(fd);
    if (mListen >= 0) ::close(mListen);
    if (mControl >= 0) ::close(mControl);
    if (mSocketsBound) {
        ::unlink(mSettings.socketPath.c_str());
        ::unlink(mSettings.controlPath.c_str());
    }
    if (mStopFd >= 0) ::close(mStopFd);
    if (mEpoll >= 0) ::close(mEpoll);
}

bool KernelPeer::open() {
    if (mEpoll < 0 || mStopFd < 0) return false;
    if (const group* g = ::getgrnam(mSettings.group.c_str())) {
        mGroup = g->gr_gid;
        mGroupKnown = true;
    } else {
        diag("KernelPeer::open", "group \"%s\" unknown: only uid 0 and the peer's own user may change rules", mSettings.group.c_str());
    }
    mListen = listenAt(mSettings.socketPath, "socket");
    if (mListen < 0) return false;
    mControl = listenAt(mSettings.controlPath, "test-control socket");
    if (mControl < 0) {
        ::close(mListen);
        mListen = -1;
        ::unlink(mSettings.socketPath.c_str());
        return false;
    }
    mSocketsBound = true;
    if (mGroupKnown && ::chown(mSettings.socketPath.c_str(), static_cast<uid_t>(-1), mGroup) != 0)
        diag("KernelPeer::open", "cannot give %s to group \"%s\": %s", mSettings.socketPath.c_str(),
             mSettings.group.c_str(), std::strerror(errno));
    ::chmod(mSettings.socketPath.c_str(), 0660);
    addToEpoll(mEpoll, mListen, EPOLLIN, key(kListenKey));
    addToEpoll(mEpoll, mControl, EPOLLIN, key(kControlKey));
    addToEpoll(mEpoll, mStopFd, EPOLLIN, key(kStopKey));
    return true;
}

void KernelPeer::watchDescriptor(int fd, std::function<void()> onReadable) {
    if (fd < 0 || mSourceFds.contains(fd)) return;
    if (!addToEpoll(mEpoll, fd, EPOLLIN, key(kSourceKey, static_cast<std::uint64_t>(fd)))) {
        diag("KernelPeer::watchDescriptor", "descriptor %d: %s", fd, std::strerror(errno));
        return;
    }
    mSourceFds.emplace(fd, std::move(onReadable));
}

void KernelPeer::unwatchDescriptor(int fd) {
    if (mSourceFds.erase(fd)) ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);
}

void KernelPeer::requestStop() {
    const std::uint64_t one = 1;
    (void)!::write(mStopFd, &one, sizeof one);
}

void KernelPeer::run() {
    while (runOnce()) {
    }
    for (auto& [id, c] : mClients) ::close(c->fd);
    mClients.clear();
    mQueuedBytes = 0;
    for (auto& [id, c] : mControlClients) ::close(c->fd);
    mControlClients.clear();
    if (mListen >= 0) ::close(mListen);
    if (mControl >= 0) ::close(mControl);
    mListen = mControl = -1;
    ::unlink(mSettings.socketPath.c_str());
    ::unlink(mSettings.controlPath.c_str());
    mSocketsBound = false;
}

bool KernelPeer::runOnce(int maxWaitMs) {
    if (mStopRequested) return false;
    int wait = msToNextTimer();
    if (mAcceptResume) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*mAcceptResume - Clock::now()).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        wait = wait < 0 ? ms : std::min(wait, ms);
    }
    if (maxWaitMs >= 0) wait = wait < 0 ? maxWaitMs : std::min(wait, maxWaitMs);
    epoll_event events[64];
    const int n = ::epoll_wait(mEpoll, events, 64, wait);
    if (n < 0) {
        if (errno == EINTR) return true;
        diag("KernelPeer::run", "epoll_wait: %s", std::strerror(errno));
        mStopRequested = true;
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const std::uint64_t k = events[i].data.u64;
        const std::uint32_t ev = events[i].events;
        switch (keyKind(k)) {
            case kStopKey: mStopRequested = true; break;
            case kListenKey: acceptClients(); break;
            case kControlKey: acceptControl(); break;
            case kClientKey: {
                auto it = mClients.find(keyValue(k));
                if (it == mClients.end() || it->second->closing) break;
                if (ev & EPOLLOUT) flush(*it->second);
                if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) readClient(*it->second);
                break;
            }
            case kControlClientKey: {
                auto it = mControlClients.find(keyValue(k));
                if (it == mControlClients.end()) break;
                if (ev & EPOLLOUT) flushControl(*it->second);
                if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) readControl(*it->second);
                if (it->second->closing) {
                    ::close(it->second->fd);
                    mControlClients.erase(it);
                }
                break;
            }
            case kPidKey: processExited(static_cast<pid_t>(keyValue(k))); break;
            case kSourceKey: {
                auto it = mSourceFds.find(static_cast<int>(keyValue(k)));
                if (it == mSourceFds.end()) break;
                const auto onReadable = it->second;  // it may unwatch itself
                try {
                    onReadable();
                } catch (const std::exception& e) {
                    diag("KernelPeer::run", "socket-event source: %s", e.what());
                }
                break;
            }
        }
    }
    if (mAcceptResume && Clock::now() >= *mAcceptResume) resumeAccepting();
    expireTimers();
    closePending();
    for (std::uint64_t id : mDirty) {
        auto it = mClients.find(id);
        if (it == mClients.end()) continue;
        it->second->dirty = false;
        flush(*it->second);
    }
    mDirty.clear();
    closePending();
    return !mStopRequested;
}

bool KernelPeer::adoptClient(int fd) {
    auto c = std::make_unique<Client>();
    c->id = mNextId++;
    c->fd = fd;
    c->reader.setKeepUnknownBodiless(true);
    socklen_t len = sizeof c->cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c->cred, &len) != 0) {
        diag("KernelPeer::acceptClients", "no peer credentials: %s; connection closed", std::strerror(errno));
        ::close(fd);
        return false;
    }
    std::vector<gid_t> groups(64);
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0 && errno == ERANGE) {
        groups.resize(glen / sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0) glen = 0;
    }
    groups.resize(glen / sizeof(gid_t));
    c->groups = std::move(groups);
    if (!addToEpoll(mEpoll, fd, EPOLLIN, key(kClientKey, c->id))) {
        ::close(fd);
        return false;
    }
    mClients.emplace(c->id, std::move(c));
    return true;
}

void KernelPeer::acceptClients() {
    for (;;) {
        const int fd = ::accept4(mListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                acceptedAgain();
            else
                pauseAccepting("KernelPeer::acceptClients", errno);
            return;
        }
        if (mClients.size() >= mSettings.maxClients) {
            refuseAtCap(fd);
            continue;
        }
        if (mRefusedAtCap > 1)
            diag("KernelPeer::acceptClients", "%zu connections were refused at the cap of %zu clients", mRefusedAtCap,
                 mSettings.maxClients);
        mRefusedAtCap = 0;
        adoptClient(fd);
    }
}

void KernelPeer::refuseAtCap(int fd) {
    // The first refusal of a full spell is said; the rest are counted.
    if (mRefusedAtCap++ == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        diag("KernelPeer::acceptClients",
             "connection of uid %u (pid %d) refused: %zu clients served, the most max_clients allows", cred.uid,
             cred.pid, mClients.size());
    }
    ::close(fd);
}

void KernelPeer::pauseAccepting(const char* func, int error) {
    if (!mAcceptTrouble) {
        diag(func, "accept: %s; not accepting for %lld ms at a time until it works again", std::strerror(error),
             static_cast<long long>(mSettings.acceptPause.count()));
        mAcceptTrouble = true;
    }
    if (mAcceptResume) return;
    // Level-triggered listeners would wake the loop at once, again and again.
    if (mListen >= 0) ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, mListen, nullptr);
    if (mControl >= 0) ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, mControl, nullptr);
    mAcceptResume = Clock::now() + mSettings.acceptPause;
}

void KernelPeer::resumeAccepting() {
    mAcceptResume.reset();
    if (mListen >= 0) addToEpoll(mEpoll, mListen, EPOLLIN, key(kListenKey));
    if (mControl >= 0) addToEpoll(mEpoll, mControl, EPOLLIN, key(kControlKey));
}

void KernelPeer::acceptedAgain() {
    // Only a drained backlog ends the spell: at the limit every accept after
    // the one a freed descriptor allows fails again, and that needs no new line.
    if (!mAcceptTrouble) return;
    mAcceptTrouble = false;
    diag("KernelPeer::acceptClients", "accepting connections again");
}

void KernelPeer::acceptControl() {
    for (;;) {
        const int fd = ::accept4(mControl, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                acceptedAgain();
            else
                pauseAccepting("KernelPeer::acceptControl", errno);
            return;
        }
        // The socket's mode keeps others out; the credentials say so again.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != mOwnUid)) {
            diag("KernelPeer::acceptControl", "test control refused for uid %u", cred.uid);
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<ControlClient>();
        c->fd = fd;
        const std::uint64_t id = mNextId++;
        c->id = id;
        if (!addToEpoll(mEpoll, fd, EPOLLIN, key(kControlClientKey, id))) {
            ::close(fd);
            continue;
        }
        mControlClients.emplace(id, std::move(c));
    }
}

void KernelPeer::readClient(Client& c) {
    std::vector<TransRef> got;
    std::string broken;
    try {
        const std::size_t n = std::min(c.reader.room(), kReadChunk);
        std::uint8_t* p = c.reader.prepare(n);
        const ssize_t r = ::recv(c.fd, p, n, MSG_DONTWAIT);
        if (r == 0) {
            markClose(c, "disconnected");
            return;
        }
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) markClose(c, std::strerror(errno));
            return;
        }
        c.reader.commit(static_cast<std::size_t>(r));
        while (c.reader.next([&got](TransRef t) { got.push_back(std::move(t)); })) {
        }
    } catch (const TarvelleException& e) {
        broken = e.name() + ": " + e.reason();
    } catch (const std::exception& e) {
        broken = e.what();
    }
    // What arrived whole before a broken record still counts.
    for (const TransRef& t : got) {
        if (c.closing) break;
        try {
            handle(c, t);
        } catch (const std::exception& e) {
            diag("KernelPeer::handle", "%s: %s; connection closed", c.describe().c_str(), e.what());
            markClose(c, "request failed");
        }
    }
    if (!broken.empty()) {
        diag("KernelPeer::readClient", "%s sent a malformed stream (%s); connection closed", c.describe().c_str(),
             broken.c_str());
        markClose(c, "malformed stream");
    }
}

void KernelPeer::flush(Client& c) {
    while (c.pending() > 0) {
        const ssize_t w = ::send(c.fd, c.out.data() + c.head, c.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            markClose(c, std::strerror(errno));
            return;
        }
        c.head += static_cast<std::size_t>(w);
        mQueuedBytes -= static_cast<std::size_t>(w);
    }
    if (c.pending() == 0) {
        // A reader that caught up gives back what its backlog grew to.
        if (c.out.capacity() > kReadChunk)
            Data().swap(c.out);
        else
            c.out.clear();
        c.head = 0;
    } else if (c.head > kReadChunk && c.head * 2 > c.out.size()) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.head));
        c.head = 0;
    }
    const bool want = c.pending() > 0;
    if (want != c.writeArmed) {
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        ev.data.u64 = key(kClientKey, c.id);
        ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, c.fd, &ev);
        c.writeArmed = want;
    }
}

void KernelPeer::markClose(Client& c, const char* why) {
    if (c.closing) return;
    c.closing = true;
    diag("KernelPeer::markClose", "%s: %s", c.describe().c_str(), why);
    mToClose.push_back(c.id);
    releaseQueue(c);  // never written now
}

void KernelPeer::releaseQueue(Client& c) {
    const std::size_t bytes = c.out.capacity();
    mQueuedBytes -= c.pending();
    Data().swap(c.out);
    c.head = 0;
    // A cut reader may have held megabytes; give them back to the system.
    if (bytes >= kTrimAfterBytes) ::malloc_trim(0);
}

void KernelPeer::closePending() {
    // Closing one client may echo to others and overflow them in turn.
    while (!mToClose.empty()) {
        const std::uint64_t id = mToClose.back();
        mToClose.pop_back();
        dropClient(id);
    }
}

void KernelPeer::dropClient(std::uint64_t id) {
    auto it = mClients.find(id);
    if (it == mClients.end()) return;
    std::unique_ptr<Client> c = std::move(it->second);
    mClients.erase(it);
    releaseQueue(*c);
    ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    heldClientGone(id);
    relayClientGone(id);
    // Its name and subscriptions went with it; its system rules go too.
    std::vector<std::uint32_t> owned;
    for (const RuleEntry& e : mRules.entries())
        if (e.owner == id && e.rule->term().value_or(0) == kTermSystem) owned.push_back(*e.rule->ruleId());
    for (std::uint32_t ruleId : owned) removeRuleWithEcho(ruleId);
}

void KernelPeer::send(Client& c, const Transaction& t) {
    if (c.closing) return;
    const std::size_t before = c.out.size();
    if (!frameTransaction(t, c.out, mSettings.recordLimit)) {
        diag("KernelPeer::send", "message for %s too large for its reader; not sent", c.describe().c_str());
        return;
    }
    mQueuedBytes += c.out.size() - before;
    if (c.pending() > mSettings.clientQueueLimit) {
        markClose(c, formatText("outgoing queue over %zu bytes; the client does not read", mSettings.clientQueueLimit)
                         .c_str());
        return;
    }
    if (mQueuedBytes > mSettings.totalQueueLimit) {
        cutSlowest();
        if (c.closing) return;
    }
    if (!c.dirty) {
        c.dirty = true;
        mDirty.push_back(c.id);
    }
}

void KernelPeer::cutSlowest() {
    // Many readers that each stay under their own limit must not add up to
    // all the memory there is: the ones furthest behind go first.
    while (mQueuedBytes > mSettings.totalQueueLimit) {
        Client* slowest = nullptr;
        for (auto& [id, other] : mClients)
            if (!other->closing && (!slowest || other->pending() > slowest->pending())) slowest = other.get();
        if (!slowest || slowest->pending() == 0) return;
        markClose(*slowest, formatText("%zu bytes queued across all clients, over total_queue_bytes %zu; cut the client "
                                       "furthest behind (%zu unread bytes)",
                                       mQueuedBytes, mSettings.totalQueueLimit, slowest->pending())
                                .c_str());
    }
}

void KernelPeer::reply(Client& c, const TarvelleMesg& request, std::uint32_t act3) {
    if (request.tran() == 0) return;
    auto m = std::make_shared<TarvelleMesg>(request.values());
    m->setData(std::nullopt);
    m->setAct3(act3);
    send(c, Transaction(m));
}

void KernelPeer::reply(Client& c, const TarvelleMesg& request, std::uint32_t act3, std::uint32_t arg1) {
    if (request.tran() == 0) return;
    auto m = std::make_shared<TarvelleMesg>(request.values());
    m->setData(std::nullopt);
    m->setAct3(act3);
    m->setArg1(arg1);
    send(c, Transaction(m));
}

void KernelPeer::fail(Client& c, const TarvelleMesg& m, std::uint32_t code, const char* what) {
    diag("KernelPeer::handle", "%s: %s (act1 %u, act2 %u, arg1 %u, tran %u)", c.describe().c_str(), what, m.act1(),
         m.act2(), m.arg1(), m.tran());
    reply(c, m, code);
}

void KernelPeer::refuse(Client& c, const TarvelleMesg& m, const char* what) {
    fail(c, m, Error::kRefused, formatText("refused: %s", what).c_str());
}

bool KernelPeer::privileged(const Client& c) const {
    // A peer run by an ordinary user (tests) trusts that user as it trusts root.
    return c.cred.uid == 0 || c.cred.uid == mOwnUid;
}

bool KernelPeer::memberOrPrivileged(const Client& c) const {
    if (privileged(c)) return true;
    if (!mGroupKnown) return false;
    return c.cred.gid == mGroup || std::find(c.groups.begin(), c.groups.end(), mGroup) != c.groups.end();
}

void KernelPeer::handle(Client& c, const TransRef& t) {
    const MesgRef& m = t->mesg();
    if (!m) return;
    switch (m->act1()) {
        case Act1::kRule: handleRule(c, t); break;
        case Act1::kSystem: handleSystem(c, t); break;
        case Act1::kProcess: handleProcess(c, t); break;
        case Act1::kDns:
            if (m->act2() == Act2::kInsert && !t->body())
                handleHandlerKind(c, t, SubKind::DnsLookup, true);
            else if (m->act2() == Act2::kInsert)
                dnsEntry(c, t);  // a resolved entry: taken, never answered
            else if (m->act2() == Act2::kSelect)
                dnsSelect(c, *m);
            else if (m->act2() == Act2::kDelete)
                removeHandlers(c, t);
            else
                fail(c, *m, Error::kUnsupported, "DNS request not served");
            break;
        case Act1::kLog:
            if (m->act2() == Act2::kInsert && !t->body())
                handleHandlerKind(c, t, SubKind::LogRead, true);
            else if (m->act2() == Act2::kSelect && t->body())
                logReply(c, t);  // only the daemon's replies carry a body
            else if (m->act2() == Act2::kSelect && m->act3() == Act3::kRequest)
                logRequest(c, *m);
            else if (m->act2() == Act2::kDelete)
                removeHandlers(c, t);
            else
                fail(c, *m, Error::kUnsupported, "log request not served");
            break;
        case Act1::kStatistics:
        case Act1::kPacket: {
            const SubKind kind = m->act1() == Act1::kStatistics ? SubKind::Statistics : SubKind::Packets;
            if (m->act2() == Act2::kInsert && !t->body())
                handleHandlerKind(c, t, kind, false);
            else if (m->act2() == Act2::kDelete)
                removeHandlers(c, t);
            else
                fail(c, *m, Error::kUnsupported, "request not served");
            break;
        }
        case Act1::kSocket:
            if (m->act2() == Act2::kAuthorize &&
                (m->act3() == Act3::kAllow || m->act3() == Act3::kDeny || m->act3() == Act3::kDefer)) {
                if (!memberOrPrivileged(c))
                    refuse(c, *m, "verdict");
                else
                    handleVerdict(c, *m);
                break;
            }
            if (m->act2() == Act2::kSelect && m->act3() == Act3::kRequest)
                sockSelect(c, *m);
            else
                fail(c, *m, Error::kUnsupported, "socket request not served");
            break;
        case Act1::kInterface:
            if (m->act2() == Act2::kSelect && m->act3() == Act3::kRequest)
                intfSelect(c, *m);
            else
                fail(c, *m, Error::kUnsupported, "interface request not served");
            break;
        default: fail(c, *m, Error::kUnsupported, "unknown act1"); break;
    }
}

void KernelPeer::handleHandlerKind(Client& c, const TransRef& t, SubKind kind, bool daemonRole) {
    const TarvelleMesg& m = *t->mesg();
    if (daemonRole && !privileged(c)) {
        refuse(c, m, formatText("%s handler needs uid 0", subKindName(kind)).c_str());
        return;
    }
    Subscription sub{kind, m.tran()};
    if (kind == SubKind::RuleChange || kind == SubKind::RuleAction) {
        sub.list = m.arg1();
        sub.term = m.arg2();
    }
    subscribe(c, m, sub);
}

void KernelPeer::subscribe(Client& c, const TarvelleMesg& m, Subscription sub) {
    c.subs.push_back(sub);
    reply(c, m, Act3::kSuccess);
    if (sub.kind == SubKind::UserList || sub.kind == SubKind::GroupList) forwardPendingLists();
    if (sub.kind == SubKind::DnsLookup)
        for (const RuleEntry& e : mRules.entries()) askDns(*e.rule);
}

void KernelPeer::removeHandlers(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    auto ofMessage = [&m](const Subscription& s) {
        switch (m.act1()) {
            case Act1::kSystem:
                return (s.kind == SubKind::Hangup && (m.arg1() == 0 || m.arg1() == kHangupWord)) ||
                       (s.kind == SubKind::UserList && (m.arg1() == 0 || m.arg1() == kUserListWord)) ||
                       (s.kind == SubKind::GroupList && (m.arg1() == 0 || m.arg1() == kGroupListWord));
            case Act1::kProcess:
                return (s.kind == SubKind::ProcLookup && (m.arg1() == 0 || m.arg1() == kProcLookupWord)) ||
                       (s.kind == SubKind::ProcChange && (m.arg1() == 0 || m.arg1() == kProcChangeWord));
            case Act1::kDns: return s.kind == SubKind::DnsLookup;
            case Act1::kLog: return s.kind == SubKind::LogRead;
            case Act1::kStatistics: return s.kind == SubKind::Statistics;
            case Act1::kPacket: return s.kind == SubKind::Packets;
        }
        return false;
    };
    std::erase_if(c.subs, ofMessage);
    reply(c, m, Act3::kSuccess);
}

void KernelPeer::handleRule(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    auto rule = std::dynamic_pointer_cast<TarvelleRule>(t->body());
    if (t->body() && !rule) {
        fail(c, m, Error::kBadRequest, "rule request with a body that is no rule");
        return;
    }
    switch (m.act2()) {
        case Act2::kInsert:
            if (rule) {
                insertRule(c, m, std::move(rule));
            } else if (m.arg3() == kRuleChangeType) {
                handleHandlerKind(c, t, SubKind::RuleChange, false);
            } else if (m.arg3() == kRuleActionType) {
                handleHandlerKind(c, t, SubKind::RuleAction, false);
            } else {
                fail(c, m, Error::kBadRequest, "rule handler of unknown type");
            }
            break;
        case Act2::kUpdate:
            if (rule)
                updateRule(c, m, std::move(rule));
            else
                fail(c, m, Error::kBadRequest, "rule update without rule");
            break;
        case Act2::kDelete: deleteRule(c, m); break;
        case Act2::kSelect: selectRules(c, m); break;
        default: fail(c, m, Error::kUnsupported, "rule request not served"); break;
    }
}

void KernelPeer::insertRule(Client& c, const TarvelleMesg& m, RuleRef rule) {
    if (!memberOrPrivileged(c)) {
        refuse(c, m, "rule insert");
        return;
    }
    if (rule->u32ForKey("type") == kHandlerRuleType && rule->u32ForKey("call") == kLogHandlerCall && !privileged(c)) {
        refuse(c, m, "log handler rule needs uid 0");
        return;
    }
    if (!rule->ruleId().value_or(0) && m.arg1()) rule->setRuleId(m.arg1());
    const std::uint32_t ruleId = mRules.insert(rule, m.arg4(), c.id, m.tran());
    reply(c, m, Act3::kSuccess, ruleId);
    echo(Act2::kInsert, *rule, true);
    askDns(*rule);
    watchQuitRule(*rule);
}

void KernelPeer::updateRule(Client& c, const TarvelleMesg& m, RuleRef rule) {
    if (!memberOrPrivileged(c)) {
        refuse(c, m, "rule update");
        return;
    }
    const RuleEntry* old = mRules.find(m.arg1());
    if (!old) {
        fail(c, m, Error::kUnknownRule, "update of an unknown rule");
        return;
    }
    const bool logHandler = rule->u32ForKey("type") == kHandlerRuleType && rule->u32ForKey("call") == kLogHandlerCall;
    const bool wasLogHandler =
        old->rule->u32ForKey("type") == kHandlerRuleType && old->rule->u32ForKey("call") == kLogHandlerCall;
    if ((logHandler || wasLogHandler) && !privileged(c)) {
        refuse(c, m, "log handler rule needs uid 0");
        return;
    }
    const pid_t oldPid = isQuitRule(*old->rule) ? ruleProcess(*old->rule) : 0;
    RuleRef stored = mRules.update(m.arg1(), std::move(rule));
    reply(c, m, Act3::kSuccess, m.arg1());
    echo(Act2::kUpdate, *stored, true);
    askDns(*stored);
    if (oldPid) unwatchIfUnused(oldPid);
    watchQuitRule(*stored);
}

void KernelPeer::deleteRule(Client& c, const TarvelleMesg& m) {
    if (!memberOrPrivileged(c)) {
        refuse(c, m, "rule delete");
        return;
    }
    const RuleEntry* e = mRules.find(m.arg1());
    if (!e) {
        fail(c, m, Error::kUnknownRule, "delete of an unknown rule");
        return;
    }
    if (e->rule->u32ForKey("type") == kHandlerRuleType && e->rule->u32ForKey("call") == kLogHandlerCall &&
        !privileged(c)) {
        refuse(c, m, "log handler rule needs uid 0");
        return;
    }
    reply(c, m, Act3::kSuccess, m.arg1());
    removeRuleWithEcho(m.arg1());
}

void KernelPeer::removeRuleWithEcho(std::uint32_t ruleId) {
    std::optional<RuleEntry> gone = mRules.remove(ruleId);
    if (!gone) return;
    echo(Act2::kDelete, *gone->rule, false);
    if (isQuitRule(*gone->rule))
        if (const pid_t pid = ruleProcess(*gone->rule)) unwatchIfUnused(pid);
}

void KernelPeer::selectRules(Client& c, const TarvelleMesg& m) {
    if (m.tran() == 0) return;
    for (const RuleEntry& e : mRules.entries()) {
        if (!ruleMatches(*e.rule, m.arg2(), m.arg3())) continue;
        auto mesg = makeMesg(m.tran(), Act1::kRule, Act2::kSelect, Act3::kSuccess);
        mesg->setArg1(*e.rule->ruleId());
        send(c, RuleTrans(mesg, e.rule));
    }
    auto end = makeMesg(m.tran(), Act1::kRule, Act2::kSelect, Act3::kEndOfRules);
    end->setArg2(m.arg2());
    end->setArg3(m.arg3());
    end->setArg4(mStartTime);
    end->setArg5(mStartNonce);
    send(c, Transaction(end));
}

void KernelPeer::echo(std::uint32_t act2, const TarvelleRule& rule, bool withBody) {
    // The rule is encoded once for every handler.
    std::optional<Data> body;
    if (withBody) body = const_cast<TarvelleRule&>(rule).serialize();
    const std::uint32_t ruleId = rule.ruleId().value_or(0);
    for (auto& [id, c] : mClients) {
        if (c->closing) continue;
        for (const Subscription& s : c->subs) {
            if (s.kind != SubKind::RuleChange || !ruleMatches(rule, s.list, s.term)) continue;
            auto mesg = makeMesg(s.tran, Act1::kRule, act2, Act3::kSuccess);
            mesg->setArg1(ruleId);
            send(*c, EasyTrans(mesg, body));
        }
    }
}

void KernelPeer::watchQuitRule(const TarvelleRule& rule) {
    if (!isQuitRule(rule)) return;
    const pid_t pid = ruleProcess(rule);
    if (pid <= 0 || mWatched.contains(pid)) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH) {
            processExited(pid);  // ended already
        } else {
            diag("KernelPeer::watchQuitRule", "cannot watch process %d: %s; its Quit rules stay", pid,
                 std::strerror(errno));
        }
        return;
    }
    if (!addToEpoll(mEpoll, fd, EPOLLIN, key(kPidKey, static_cast<std::uint64_t>(pid)))) {
        ::close(fd);
        return;
    }
    mWatched.emplace(pid, fd);
}

void KernelPeer::unwatch(pid_t pid) {
    if (auto it = mWatched.find(pid); it != mWatched.end()) {
        ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, it->second, nullptr);
        ::close(it->second);
        mWatched.erase(it);
    }
}

void KernelPeer::unwatchIfUnused(pid_t pid) {
    for (const RuleEntry& e : mRules.entries())
        if (isQuitRule(*e.rule) && ruleProcess(*e.rule) == pid) return;
    unwatch(pid);
}

void KernelPeer::processExited(pid_t pid) {
    unwatch(pid);
    std::vector<std::uint32_t> quit;
    for (const RuleEntry& e : mRules.entries())
        if (isQuitRule(*e.rule) && ruleProcess(*e.rule) == pid) quit.push_back(*e.rule->ruleId());
    for (std::uint32_t ruleId : quit) removeRuleWithEcho(ruleId);
}

void KernelPeer::handleSystem(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    const bool body = t->body() != nullptr;
    switch (m.act2()) {
        case Act2::kInsert:
            if (body && m.arg1() == kNameWord)
                setName(c, m);
            else if (body)
                fail(c, m, Error::kBadRequest, "system record insert of unknown kind");
            else if (m.arg1() == kHangupWord)
                handleHandlerKind(c, t, SubKind::Hangup, false);
            else if (m.arg1() == kUserListWord)
                handleHandlerKind(c, t, SubKind::UserList, true);
            else if (m.arg1() == kGroupListWord)
                handleHandlerKind(c, t, SubKind::GroupList, true);
            else
                fail(c, m, Error::kBadRequest, "system handler of unknown kind");
            break;
        case Act2::kDelete: removeHandlers(c, t); break;
        case Act2::kSelect:
            if (m.act3() != Act3::kRequest)
                listReply(c, t);  // the daemon answers a relayed list request
            else if (m.arg1() == kHangupWord)
                hangup(c, m);
            else if (!body && (m.arg1() == kUserListWord || m.arg1() == kGroupListWord))
                listRequest(c, m);
            else
                fail(c, m, Error::kUnsupported, "system listing not served");
            break;
        default: fail(c, m, Error::kUnsupported, "system request not served"); break;
    }
}

void KernelPeer::setName(Client& c, const TarvelleMesg& m) {
    const Data* data = m.data();
    const std::string name = data ? std::string(data->begin(), data->end()) : std::string();
    if (name.empty() || name.size() > kMaxNameBytes || !isValidUtf8(name) ||
        name.find('\0') != std::string::npos) {
        fail(c, m, Error::kBadRequest, "client name empty, too long or not UTF-8");
        return;
    }
    if (name == "tarvelled" && !privileged(c)) {
        refuse(c, m, "the name \"tarvelled\" needs uid 0");
        return;
    }
    for (const auto& [id, other] : mClients) {
        if (other.get() != &c && !other->closing && other->name == name) {
            fail(c, m, Error::kNameInUse, formatText("name \"%s\" is in use", name.c_str()).c_str());
            return;
        }
    }
    c.name = name;
    reply(c, m, Act3::kSuccess);
}

void KernelPeer::hangup(Client& c, const TarvelleMesg& m) {
    if (!memberOrPrivileged(c)) {
        refuse(c, m, "hang-up");
        return;
    }
    reply(c, m, Act3::kSuccess);
    for (auto& [id, other] : mClients) {
        for (const Subscription& s : other->subs) {
            if (s.kind != SubKind::Hangup) continue;
            auto mesg = makeMesg(s.tran, Act1::kSystem, Act2::kSelect, Act3::kSuccess);
            mesg->setArg1(kHangupWord);
            send(*other, Transaction(mesg));
        }
    }
}

void KernelPeer::handleProcess(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (processAnswer(c, t)) return;
    if (m.act2() == Act2::kInsert && !t->body()) {
        if (m.arg1() == kProcLookupWord)
            handleHandlerKind(c, t, SubKind::ProcLookup, true);
        else if (m.arg1() == kProcChangeWord)
            handleHandlerKind(c, t, SubKind::ProcChange, true);
        else
            fail(c, m, Error::kBadRequest, "process handler of unknown kind");
    } else if (m.act2() == Act2::kInsert) {
        // A forked-process notice: taken, never answered.
    } else if (m.act2() == Act2::kDelete) {
        removeHandlers(c, t);
    } else if (m.act2() == Act2::kSelect && m.act3() == Act3::kRequest) {
        procSelect(c, m);
    } else {
        fail(c, m, Error::kUnsupported, "process request not served");
    }
}

void KernelPeer::readControl(ControlClient& c) {
    char buf[4096];
    const ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c.closing = true;
        return;
    }
    if (r < 0) return;
    c.in.append(buf, static_cast<std::size_t>(r));
    std::size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
        const std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        c.out += controlAnswer(line);
        c.out += '\n';
    }
    if (c.in.size() > kControlLineLimit) c.closing = true;
    flushControl(c);
}

void KernelPeer::flushControl(ControlClient& c) {
    // A test tool that leaves its answers unread past the queue limit loses its connection.
    while (!c.out.empty()) {
        const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.closing = true;
            break;
        }
        c.out.erase(0, static_cast<std::size_t>(w));
    }
    if (c.out.size() > mSettings.clientQueueLimit) c.closing = true;
    const bool want = !c.out.empty();
    if (want != c.writeArmed && !c.closing) {
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        ev.data.u64 = key(kControlClientKey, c.id);
        ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, c.fd, &ev);
        c.writeArmed = want;
    }
}

std::string KernelPeer::controlAnswer(const std::string& line) {
    using nlohmann::json;
    json answer;
    try {
        const json request = json::parse(line);
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
            throw ControlError("cmd: missing or not a text");
        const std::string cmd = request["cmd"].get<std::string>();
        static const char* const kNoArguments[] = {"rules", "clients", "relays", "dns"};
        for (const char* c : kNoArguments)
            if (cmd == c) ControlArgs(request, cmd, {});
        if (cmd == "rules") {
            json rules = json::array();
            for (const RuleEntry& e : mRules.entries()) {
                const TarvelleRule& r = *e.rule;
                rules.push_back({{"position", r.position().value_or(0)},
                                 {"ruleid", r.ruleId().value_or(0)},
                                 {"created", r.created().value_or(0)},
                                 {"uniqueid", r.uniqueId().value_or(0)},
                                 {"term", r.term().value_or(0)},
                                 {"list", r.listType().value_or(0)},
                                 {"category", r.category().value_or(0)},
                                 {"action", r.action().value_or(0)},
                                 {"owner", e.owner}});
            }
            answer = {{"ok", true}, {"rules", std::move(rules)}};
        } else if (cmd == "clients") {
            json clients = json::array();
            for (const auto& [id, c] : mClients) {
                json subs = json::array();
                for (const Subscription& s : c->subs) {
                    json one = {{"kind", subKindName(s.kind)}, {"tran", s.tran}};
                    if (s.kind == SubKind::RuleChange || s.kind == SubKind::RuleAction) {
                        one["list"] = s.list;
                        one["term"] = s.term;
                    }
                    subs.push_back(std::move(one));
                }
                clients.push_back({{"id", id},
                                   {"name", c->name},
                                   {"uid", c->cred.uid},
                                   {"gid", c->cred.gid},
                                   {"pid", c->cred.pid},
                                   {"queued", c->pending()},
                                   {"subscriptions", std::move(subs)}});
            }
            answer = {{"ok", true}, {"clients", std::move(clients)}};
        } else if (cmd == "inject") {
            answer = injectAnswer(request);
        } else if (cmd == "process-start" || cmd == "process-exit") {
            answer = processAnswer(request, cmd == "process-start");
        } else if (cmd == "stats-tick") {
            answer = statsAnswer(request);
        } else if (cmd == "packet") {
            answer = packetAnswer(request);
        } else if (cmd == "relays") {
            answer = relaysAnswer();
        } else if (cmd == "dns") {
            answer = dnsAnswer();
        } else if (cmd == "ask-path") {
            answer = askPathAnswer(request);
        } else if (cmd == "held" || cmd == "verdict") {
            answer = heldAnswer(request);
        } else {
            answer = {{"ok", false}, {"error", "unknown command: " + cmd}};
        }
    } catch (const ControlError& e) {
        answer = {{"ok", false}, {"error", e.what()}};
    } catch (const std::exception& e) {
        answer = {{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
    }
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarvelle::kpeer
