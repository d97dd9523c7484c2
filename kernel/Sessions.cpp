/*
 * Accepts and serves client connections on the event loop. identify reads each new socket's
 * credentials and groups, accept applies the client cap and its reserve, and serve registers the
 * descriptor so that ready drives reading and writing. Whole records go to the request handler, or
 * wait in the client's queue behind a listing. Replies are framed into the client's out buffer,
 * counted in mQueuedBytes and written by afterPass at the end of each pass. markClose only marks a
 * client; closePending later drops it and tells every gone handler, so a Client stays valid for
 * the rest of the pass that marked it.
 */
#include "Sessions.h"

#include <grp.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "Listeners.h"
#include "base/Diagnostics.h"
#include "client/TarvelleException.h"

namespace tarvelle::kpeer {

namespace {
// Upper bound of one recv; flush also uses it as the largest out buffer it keeps and as the
// written prefix that triggers compaction.
constexpr std::size_t kReadChunk = 64 * 1024;
// releaseQueue calls malloc_trim only when the dropped out buffer's capacity reached this.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
constexpr std::size_t kMaxNameBytes = 255;
}  // namespace

// For example id 7 named agent gives: client 7 "agent" (uid 1000, pid 42). Without a name it
// gives: client 7 (uid 1000, pid 42).
std::string Client::describe() const {
    return formatText("client %llu%s%s%s (uid %u, pid %d)", static_cast<unsigned long long>(id),
                      name.empty() ? "" : " \"", name.c_str(), name.empty() ? "" : "\"", cred.uid, cred.pid);
}

// privilegedUid compares against this effective uid, taken once here.
Sessions::Sessions(EventLoop& loop, const PeerSettings& settings)
    : mLoop(loop), mSettings(settings), mOwnUid(::geteuid()) {}

// Only closes descriptors: nothing is removed from the loop and no gone handler runs.
Sessions::~Sessions() {
    for (auto& [id, c] : mClients) ::close(c->fd);
}

// On failure mGroupKnown stays false, so memberOrPrivileged then admits only privileged uids.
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

// Owns fd from here on: on failure it is closed and null is returned. Peer credentials are
// required; groups are not.
std::unique_ptr<Client> Sessions::identify(int fd) {
    auto c = std::make_unique<Client>();
    c->id = nextId();
    c->fd = fd;
    c->reader.setKeepUnknownBodiless(true);
    socklen_t len = sizeof c->cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c->cred, &len) != 0) {
        diag("KernelPeer::acceptClients", "no peer credentials: %s; connection closed", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    // Starts with room for 64 groups; on ERANGE the call reports the needed size in glen and is
    // tried once more.
    std::vector<gid_t> groups(64);
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0 && errno == ERANGE) {
        groups.resize(glen / sizeof(gid_t));
        // A second failure leaves the client with no supplementary groups.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0) glen = 0;
    }
    groups.resize(glen / sizeof(gid_t));
    c->groups = std::move(groups);
    return c;
}

// The loop registration comes first; if it throws, the Client is discarded and its descriptor
// closed. events starts as EPOLLIN so rearm's cached value matches the registration.
bool Sessions::serve(std::unique_ptr<Client> c) {
    const std::uint64_t id = c->id;
    try {
        mLoop.add(c->fd, EPOLLIN, [this, id](std::uint32_t ev) { ready(id, ev); });
    } catch (const std::system_error& e) {
        diag("KernelPeer::acceptClients", "cannot watch the connection: %s; closed", e.what());
        ::close(c->fd);
        return false;
    }
    c->events = EPOLLIN;
    mClients.emplace(id, std::move(c));
    return true;
}

bool Sessions::adopt(int fd) {
    auto c = identify(fd);
    return c && serve(std::move(c));
}

// Example with maxClients 100: at 105 clients a group member whose uid holds 3 connections is
// served, and one holding 4 is not. Past 116 clients nobody is served. Closing clients still in
// the table count too.
bool Sessions::fromReserve(const Client& c) const {
    if (mClients.size() >= mSettings.maxClients + kReservedClients || !memberOrPrivileged(c)) return false;
    std::size_t own = 0;
    for (const auto& [id, other] : mClients) own += other->cred.uid == c.cred.uid;
    return own < kReserveUserLimit;
}

void Sessions::accept(int fd) {
    auto c = identify(fd);
    if (!c) return;
    if (mClients.size() >= mSettings.maxClients && !fromReserve(*c)) {
        refuseAtCap(*c);
        return;
    }
    // The first refusal of the spell was already logged by refuseAtCap, so the summary appears
    // only when more than one was refused.
    if (mRefusedAtCap > 1)
        diag("KernelPeer::acceptClients", "%zu connections were refused at the cap of %zu clients", mRefusedAtCap,
             mSettings.maxClients);
    mRefusedAtCap = 0;
    if (mClients.size() >= mSettings.maxClients)
        diag("KernelPeer::acceptClients", "connection of uid %u (pid %d) served from the reserve past %zu clients",
             c->cred.uid, c->cred.pid, mSettings.maxClients);
    serve(std::move(c));
}

// The Client was never served, so closing its descriptor is all the cleanup it needs.
void Sessions::refuseAtCap(const Client& c) {
    // The first refusal of a full spell is said; the rest are counted.
    if (mRefusedAtCap++ == 0)
        diag("KernelPeer::acceptClients",
             "connection of uid %u (pid %d) refused: %zu clients served, the most max_clients allows", c.cred.uid,
             c.cred.pid, mClients.size());
    ::close(c.fd);
}

// mQueuedBytes is reset directly because no client remains to subtract its bytes.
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

// Closing clients answer null too, so loop and timer callbacks that arrive between markClose and
// drop do nothing.
Client* Sessions::open(std::uint64_t id) {
    auto it = mClients.find(id);
    return it == mClients.end() || it->second->closing ? nullptr : it->second.get();
}

// Writing comes first. pump and runWaiting may empty held and waiting, which makes reading() true
// before the read check below. A hangup while reading goes through read, so the bytes that arrived
// are handled before recv reports 0.
void Sessions::ready(std::uint64_t id, std::uint32_t ev) {
    Client* c = open(id);
    if (!c) return;
    if (ev & EPOLLOUT) {
        flush(*c);
        pump(*c);
        runWaiting(*c);
    }
    if (c->closing) return;
    if (c->reading() && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        read(*c);
    else if (ev & (EPOLLHUP | EPOLLERR))
        markClose(*c, "disconnected");
    // Reading or handling may have started a listing or queued bytes, so the watched events are
    // recomputed.
    if (!c->closing) rearm(*c);
}

// One recv per wakeup. Records are collected into got first, so records parsed before a malformed
// one are still handled after the exception.
void Sessions::read(Client& c) {
    std::vector<TransRef> got;
    std::string broken;
    std::size_t records = 0;
    try {
        const std::size_t n = std::min(c.reader.room(), kReadChunk);
        std::uint8_t* p = c.reader.prepare(n);
        const ssize_t r = ::recv(c.fd, p, n, MSG_DONTWAIT);
        if (r == 0) {
            markClose(c, "disconnected");
            return;
        }
        if (r < 0) {
            // Would-block and EINTR leave the client as it is; the next readiness tries again.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) markClose(c, std::strerror(errno));
            return;
        }
        c.reader.commit(static_cast<std::size_t>(r));
        while (c.reader.next([&got](TransRef t) { got.push_back(std::move(t)); })) ++records;
    } catch (const TarvelleException& e) {
        broken = e.name() + ": " + e.reason();
    } catch (const std::exception& e) {
        broken = e.what();
    }
    // What arrived whole before a broken record still counts; behind a
    // listing it waits its turn.
    for (const TransRef& t : got) {
        // A handler may close the client, or start a listing that makes reading() false; the rest
        // of the records then wait in order.
        if (c.closing) break;
        if (c.reading())
            handle(c, t);
        else
            c.waiting.push_back(t);
    }
    if (!broken.empty()) {
        diag("KernelPeer::readClient", "%s sent a malformed stream (%s); connection closed", c.describe().c_str(),
             broken.c_str());
        markClose(c, "malformed stream");
    }
    if (!c.closing) watchPartial(c, records > 0);
}

void Sessions::handle(Client& c, const TransRef& t) {
    try {
        if (mOnRequest) mOnRequest(c, t);
    } catch (const std::exception& e) {
        diag("KernelPeer::handle", "%s: %s; connection closed", c.describe().c_str(), e.what());
        markClose(c, "request failed");
    }
}

// Only the first record still held matters. When a record ended in this read, the held bytes
// belong to a new record, and its clock restarts. A timer that is already armed is kept, and
// partialDue checks the moved deadline.
void Sessions::watchPartial(Client& c, bool recordsEnded) {
    // Only while the peer reads: a client the peer does not read is not stalled.
    if (c.reader.held() == 0 || !c.reading()) {
        c.partialSince.reset();
        if (c.partialTimer) mLoop.cancelTimer(std::exchange(c.partialTimer, 0));
        return;
    }
    // A record that ended in this read began another.
    if (!c.partialSince || recordsEnded) c.partialSince = EventLoop::Clock::now();
    if (!c.partialTimer) {
        const std::uint64_t id = c.id;
        c.partialTimer = mLoop.addTimer(*c.partialSince + mSettings.partialRecordTimeout, [this, id] { partialDue(id); });
    }
}

// Example with a 5 s timeout: a partial record is seen at t=0 and ends at t=3, leaving a new
// partial record. The timer fires at 5, finds the deadline is now 8, and re-arms for 8.
void Sessions::partialDue(std::uint64_t id) {
    Client* c = open(id);
    if (!c) return;
    c->partialTimer = 0;
    if (!c->partialSince) return;
    const auto due = *c->partialSince + mSettings.partialRecordTimeout;
    if (EventLoop::Clock::now() < due) {
        c->partialTimer = mLoop.addTimer(due, [this, id] { partialDue(id); });
        return;
    }
    markClose(*c, formatText("sent %zu bytes of a record and not the rest within partial_record_timeout_ms %lld",
                             c->reader.held(), static_cast<long long>(mSettings.partialRecordTimeout.count()))
                      .c_str());
}

// Writes until the buffer is empty or the socket would block; EINTR simply retries.
void Sessions::flush(Client& c) {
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
    // Swapping with an empty Data frees a buffer that grew past 64 KiB; a smaller one is kept for
    // reuse.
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
    rearm(c);
}

// EPOLLOUT stays on while a listing is unfinished, even with out empty, so pump and runWaiting run
// again. The cached c.events avoids a modify call when nothing changed.
void Sessions::rearm(Client& c) {
    // Reading waits while a listing does; writability also wakes the loop to
    // feed the listing on and to take up the requests that waited for it.
    const std::uint32_t events = (c.reading() ? EPOLLIN : 0u) | (c.pending() > 0 || !c.reading() ? EPOLLOUT : 0u);
    if (events == c.events) return;
    mLoop.modify(c.fd, events);
    c.events = events;
}

// The first closePending drops marked clients so no flush is tried on them. The second one catches
// clients that flush marked after a send error.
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

// The queue is released at once, so its bytes stop counting toward mQueuedBytes; cutSlowest's loop
// relies on this to make progress.
void Sessions::markClose(Client& c, const char* why) {
    if (c.closing) return;
    c.closing = true;
    diag("KernelPeer::markClose", "%s: %s", c.describe().c_str(), why);
    mToClose.push_back(c.id);
    releaseQueue(c);  // never written now
}

// Only the unwritten bytes are subtracted, matching what queued added minus what flush took. After
// markClose, drop's second call finds pending() at 0.
void Sessions::releaseQueue(Client& c) {
    const std::size_t bytes = c.out.capacity();
    mQueuedBytes -= c.pending();
    Data().swap(c.out);
    c.head = 0;
    std::deque<Client::Held>().swap(c.held);
    c.heldOwn = 0;
    std::deque<TransRef>().swap(c.waiting);
    if (c.partialTimer) mLoop.cancelTimer(std::exchange(c.partialTimer, 0));
    // A cut reader may have held megabytes; give them back to the system.
    if (bytes >= kTrimAfterBytes) ::malloc_trim(0);
}

// drop's gone handlers may send to other clients and overflow them, which pushes more ids; the
// loop runs until none are left.
void Sessions::closePending() {
    // Closing one client may echo to others and overflow them in turn.
    while (!mToClose.empty()) {
        const std::uint64_t id = mToClose.back();
        mToClose.pop_back();
        drop(id);
    }
}

// The client leaves the table before the gone handlers run, so open and clients() no longer show
// it to them.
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

// False when the framed message would exceed recordLimit.
bool Sessions::frame(const Client& c, const Transaction& t, Data& out) const {
    if (frameTransaction(t, out, mSettings.recordLimit)) return true;
    diag("KernelPeer::send", "message for %s too large for its reader; not sent", c.describe().c_str());
    return false;
}

// Once anything is held, new messages go behind it so the client gets them in order.
void Sessions::send(Client& c, const Transaction& t) {
    if (c.closing) return;
    if (!c.held.empty()) {
        Data framed;
        if (frame(c, t, framed)) hold(c, std::move(framed), false);
        return;
    }
    const std::size_t before = c.out.size();
    if (frame(c, t, c.out)) queued(c, c.out.size() - before);
}

void Sessions::add(Listing& listing, const Client& c, const Transaction& t) const {
    Data framed;
    if (frame(c, t, framed)) listing.messages.push_back(std::move(framed));
}

// Listing messages are held with listing=true, so heldOwn and the queue limit ignore them; pump
// moves what fits into out.
void Sessions::sendListing(Client& c, Listing listing) {
    if (c.closing) return;
    for (Data& m : listing.messages) hold(c, std::move(m), true);
    pump(c);
    rearm(c);
}

void Sessions::cutForQueue(Client& c) {
    markClose(c, formatText("outgoing queue over %zu bytes; the client does not read", mSettings.clientQueueLimit).c_str());
}

// The limit counts unwritten bytes plus non-listing held bytes only, so a listing of any size
// never trips it.
void Sessions::hold(Client& c, Data bytes, bool listing) {
    if (c.closing) return;
    if (!listing) c.heldOwn += bytes.size();
    c.held.push_back({std::move(bytes), listing});
    if (c.pending() + c.heldOwn > mSettings.clientQueueLimit) cutForQueue(c);
}

// The client's own limit is checked first. cutSlowest may then choose c itself, so closing is
// checked again afterwards.
void Sessions::queued(Client& c, std::size_t bytes) {
    mQueuedBytes += bytes;
    if (c.pending() > mSettings.clientQueueLimit) {
        cutForQueue(c);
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

// An empty out always takes the next message, so one larger than half the limit still moves.
// Example with a 1 MiB limit: with 400 KiB pending, a 100 KiB message moves, but a 200 KiB one
// waits.
void Sessions::pump(Client& c) {
    // Half the limit leaves the other half for what is sent meanwhile.
    const std::size_t room = mSettings.clientQueueLimit / 2;
    std::size_t moved = 0;
    while (!c.held.empty() && (c.pending() == 0 || c.pending() + c.held.front().bytes.size() <= room)) {
        Client::Held next = std::move(c.held.front());
        c.held.pop_front();
        if (!next.listing) c.heldOwn -= next.bytes.size();
        c.out.insert(c.out.end(), next.bytes.begin(), next.bytes.end());
        moved += next.bytes.size();
    }
    if (moved > 0) queued(c, moved);
}

// Stops as soon as a handled request starts another listing or closes the client; the remaining
// requests keep waiting.
void Sessions::runWaiting(Client& c) {
    while (!c.closing && c.held.empty() && !c.waiting.empty()) {
        const TransRef t = std::move(c.waiting.front());
        c.waiting.pop_front();
        handle(c, t);
    }
    // Reading again: a record begun before the listing gets its full time.
    if (!c.closing && c.reading() && c.reader.held() > 0 && !c.partialSince) watchPartial(c, true);
}

// Each cut subtracts the victim's unwritten bytes. Held bytes do not count, so the loop stops when
// no open client has anything pending.
void Sessions::cutSlowest() {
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

// A request with tran 0 expects no reply. Otherwise the reply copies the request's values without
// its data and sets act3.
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

// Membership is the primary gid or any supplementary group read by identify.
bool Sessions::memberOrPrivileged(const Client& c) const {
    if (privileged(c)) return true;
    if (!mGroupKnown) return false;
    return c.cred.gid == mGroup || std::find(c.groups.begin(), c.groups.end(), mGroup) != c.groups.end();
}

// Closing clients and c itself are skipped in the uniqueness check, so a client may set its
// current name again.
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
