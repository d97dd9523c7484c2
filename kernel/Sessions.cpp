#include "Sessions.h"

#include <grp.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Listeners.h"
#include "base/Diagnostics.h"
#include "client/TarvelleException.h"

namespace tarvelle::kpeer {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
constexpr std::size_t kMaxNameBytes = 255;
// Listings a client may have asked for and not read yet.
constexpr std::size_t kMaxWaitingStreams = 16;
}  // namespace

std::string Client::describe() const {
    return formatText("client %llu%s%s%s (uid %u, pid %d)", static_cast<unsigned long long>(id),
                      name.empty() ? "" : " \"", name.c_str(), name.empty() ? "" : "\"", cred.uid, cred.pid);
}

Sessions::Sessions(EventLoop& loop, const PeerSettings& settings)
    : mLoop(loop), mSettings(settings), mOwnUid(::geteuid()) {}

Sessions::~Sessions() {
    for (auto& [id, c] : mClients) ::close(c->fd);
}

void Sessions::loadGroup() {
    if (const group* g = ::getgrnam(mSettings.group.c_str())) {
        mGroup = g->gr_gid;
        mGroupKnown = true;
    } else {
        diag("KernelPeer::open", "group \"%s\" unknown: only uid 0 and the peer's own user may change rules",
             mSettings.group.c_str());
    }
}

void Sessions::listen(Listeners& listeners, int fd) {
    listeners.add(fd, "KernelPeer::acceptClients", [this](int client) { accept(client); });
}

void Sessions::accept(int fd) {
    if (mClients.size() >= mSettings.maxClients) {
        refuseAtCap(fd);
        return;
    }
    if (mRefusedAtCap > 1)
        diag("KernelPeer::acceptClients", "%zu connections were refused at the cap of %zu clients", mRefusedAtCap,
             mSettings.maxClients);
    mRefusedAtCap = 0;
    adopt(fd);
}

void Sessions::refuseAtCap(int fd) {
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

bool Sessions::adopt(int fd) {
    auto c = std::make_unique<Client>();
    c->id = nextId();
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
    const std::uint64_t id = c->id;
    try {
        mLoop.add(fd, EPOLLIN, [this, id](std::uint32_t ev) { ready(id, ev); });
    } catch (const std::system_error& e) {
        diag("KernelPeer::acceptClients", "cannot watch the connection: %s; closed", e.what());
        ::close(fd);
        return false;
    }
    mClients.emplace(id, std::move(c));
    return true;
}

void Sessions::closeAll() {
    for (auto& [id, c] : mClients) {
        mLoop.remove(c->fd);
        ::close(c->fd);
    }
    mClients.clear();
    mToClose.clear();
    mDirty.clear();
    mQueuedBytes = 0;
}

Client* Sessions::open(std::uint64_t id) {
    auto it = mClients.find(id);
    return it == mClients.end() || it->second->closing ? nullptr : it->second.get();
}

void Sessions::ready(std::uint64_t id, std::uint32_t ev) {
    Client* c = open(id);
    if (!c) return;
    if (ev & EPOLLOUT) flush(*c);
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) read(*c);
}

void Sessions::read(Client& c) {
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
            if (mOnRequest) mOnRequest(c, t);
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

void Sessions::flush(Client& c) {
    for (bool blocked = false; !blocked;) {
        while (c.pending() > 0) {
            const ssize_t w = ::send(c.fd, c.out.data() + c.head, c.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    blocked = true;
                    break;
                }
                markClose(c, std::strerror(errno));
                return;
            }
            c.head += static_cast<std::size_t>(w);
            mQueuedBytes -= static_cast<std::size_t>(w);
        }
        const std::size_t before = c.pending();
        refill(c);
        if (c.closing) return;
        if (c.pending() == before) break;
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
        mLoop.modify(c.fd, EPOLLIN | (want ? EPOLLOUT : 0u));
        c.writeArmed = want;
    }
}

void Sessions::afterPass() {
    closePending();
    for (std::uint64_t id : mDirty) {
        auto it = mClients.find(id);
        if (it == mClients.end()) continue;
        it->second->dirty = false;
        flush(*it->second);
    }
    mDirty.clear();
    closePending();
}

void Sessions::markClose(Client& c, const char* why) {
    if (c.closing) return;
    c.closing = true;
    diag("KernelPeer::markClose", "%s: %s", c.describe().c_str(), why);
    mToClose.push_back(c.id);
    releaseQueue(c);  // never written now
}

void Sessions::releaseQueue(Client& c) {
    const std::size_t bytes = c.out.capacity() + c.waitingBytes;
    mQueuedBytes -= c.unsent();
    Data().swap(c.out);
    c.head = 0;
    c.waiting.clear();
    c.waitingBytes = 0;
    c.streams = 0;
    // A cut reader may have held megabytes; give them back to the system.
    if (bytes >= kTrimAfterBytes) ::malloc_trim(0);
}

void Sessions::closePending() {
    // Closing one client may echo to others and overflow them in turn.
    while (!mToClose.empty()) {
        const std::uint64_t id = mToClose.back();
        mToClose.pop_back();
        drop(id);
    }
}

void Sessions::drop(std::uint64_t id) {
    auto it = mClients.find(id);
    if (it == mClients.end()) return;
    std::unique_ptr<Client> c = std::move(it->second);
    mClients.erase(it);
    releaseQueue(*c);
    mLoop.remove(c->fd);
    ::close(c->fd);
    for (const GoneHandler& gone : mGone) gone(id);
}

bool Sessions::frame(Client& c, const Transaction& t, Data& into) {
    if (frameTransaction(t, into, mSettings.recordLimit)) return true;
    diag("KernelPeer::send", "message for %s too large for its reader; not sent", c.describe().c_str());
    return false;
}

std::size_t Sessions::streamPart() const { return std::max<std::size_t>(mSettings.clientQueueLimit / 2, 1); }

void Sessions::stream(Client& c, StreamProducer producer) {
    if (c.closing) return;
    if (c.streams >= kMaxWaitingStreams) {
        markClose(c, "asks for listings and does not read them");
        return;
    }
    c.waiting.push_back({std::move(producer), {}});
    ++c.streams;
    refill(c);
    if (!c.closing && !c.dirty) {
        c.dirty = true;
        mDirty.push_back(c.id);
    }
}

void Sessions::refill(Client& c) {
    const std::size_t part = streamPart();
    while (!c.waiting.empty() && c.pending() < part && !c.closing) {
        Client::Waiting& w = c.waiting.front();
        if (w.stream) {
            const StreamPut put = [&](const Transaction& t) {
                const std::size_t before = c.out.size();
                if (frame(c, t, c.out)) mQueuedBytes += c.out.size() - before;
                return c.pending() < part;
            };
            if (!w.stream(put)) break;
            --c.streams;
        } else {
            c.out.insert(c.out.end(), w.bytes.begin(), w.bytes.end());
            c.waitingBytes -= w.bytes.size();
        }
        c.waiting.pop_front();
    }
}

void Sessions::send(Client& c, const Transaction& t) {
    if (c.closing) return;
    // Behind a stream still going out, the message waits its turn.
    if (!c.waiting.empty() && c.waiting.back().stream) c.waiting.push_back({});
    Data& into = c.waiting.empty() ? c.out : c.waiting.back().bytes;
    const std::size_t before = into.size();
    if (!frame(c, t, into)) return;
    const std::size_t added = into.size() - before;
    mQueuedBytes += added;
    if (&into != &c.out) c.waitingBytes += added;
    if (c.unsent() > mSettings.clientQueueLimit) {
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

void Sessions::cutSlowest() {
    // Many readers that each stay under their own limit must not add up to
    // all the memory there is: the ones furthest behind go first.
    while (mQueuedBytes > mSettings.totalQueueLimit) {
        Client* slowest = nullptr;
        for (auto& [id, other] : mClients)
            if (!other->closing && (!slowest || other->unsent() > slowest->unsent())) slowest = other.get();
        if (!slowest || slowest->unsent() == 0) return;
        markClose(*slowest, formatText("%zu bytes queued across all clients, over total_queue_bytes %zu; cut the client "
                                       "furthest behind (%zu unread bytes)",
                                       mQueuedBytes, mSettings.totalQueueLimit, slowest->unsent())
                                .c_str());
    }
}

void Sessions::reply(Client& c, const TarvelleMesg& request, std::uint32_t act3) {
    if (request.tran() == 0) return;
    auto m = std::make_shared<TarvelleMesg>(request.values());
    m->setData(std::nullopt);
    m->setAct3(act3);
    send(c, Transaction(m));
}

void Sessions::reply(Client& c, const TarvelleMesg& request, std::uint32_t act3, std::uint32_t arg1) {
    if (request.tran() == 0) return;
    auto m = std::make_shared<TarvelleMesg>(request.values());
    m->setData(std::nullopt);
    m->setAct3(act3);
    m->setArg1(arg1);
    send(c, Transaction(m));
}

void Sessions::fail(Client& c, const TarvelleMesg& m, std::uint32_t code, const char* what) {
    diag("KernelPeer::handle", "%s: %s (act1 %u, act2 %u, arg1 %u, tran %u)", c.describe().c_str(), what, m.act1(),
         m.act2(), m.arg1(), m.tran());
    reply(c, m, code);
}

void Sessions::refuse(Client& c, const TarvelleMesg& m, const char* what) {
    fail(c, m, Error::kRefused, formatText("refused: %s", what).c_str());
}

bool Sessions::privileged(const Client& c) const {
    // A peer run by an ordinary user (tests) trusts that user as it trusts root.
    return privilegedUid(c.cred.uid);
}

bool Sessions::memberOrPrivileged(const Client& c) const {
    if (privileged(c)) return true;
    if (!mGroupKnown) return false;
    return c.cred.gid == mGroup || std::find(c.groups.begin(), c.groups.end(), mGroup) != c.groups.end();
}

void Sessions::setName(Client& c, const TarvelleMesg& m) {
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

}  // namespace tarvelle::kpeer
