/*
 * Keeps socket events waiting for an authorisation handler's verdict, each under a nonzero id.
 * hold stores the event, asks the handler's owner through ask, which also arms a time-out ending
 * in the default verdict, and counts the event's process on a shared pidfd watch. A handler's
 * verdict, the time-out, the process's exit and end all lead to resolve. resolve drops the entry,
 * cancels its timer, releases the watch, records the outcome among the recent ones and passes
 * allow or deny to the event's source. askAgain moves a question to another handler after telling
 * the previous one that it ended.
 */
#include "HeldConnections.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ControlArgs.h"
#include "PeerInternal.h"
#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {

// At most this many decided ids are remembered for heldAnswer; the oldest are forgotten first.
constexpr std::size_t kDecidedKept = 4096;

// Names a verdict for heldAnswer; any other value prints as "?".
const char* verdictName(std::uint32_t v) {
    switch (v) {
        case Act3::kAllow: return "allow";
        case Act3::kDeny: return "deny";
        case Act3::kDefer: return "defer";
    }
    return "?";
}

// Names why a connection ended; resolve records it as the outcome's how.
const char* endName(std::uint32_t why) {
    switch (why) {
        case HeldEnd::kTimeout: return "timeout";
        case HeldEnd::kProgramGone: return "program gone";
        case HeldEnd::kNoAgent: return "no agent";
    }
    return "?";
}

}  // namespace

// Cancels every pending time-out so none fires into a destroyed object, then removes and closes
// every pidfd still watched.
HeldConnections::~HeldConnections() {
    for (const auto& [id, h] : mHeld) mLoop.cancelTimer(h.timer);
    for (const auto& [pid, w] : mWatches) {
        mLoop.remove(w.fd);
        ::close(w.fd);
    }
}

std::uint32_t HeldConnections::hold(const RuleEntry& handler, const SocketEvent& event, std::uint32_t eventId,
                                    std::uint32_t ruleId) {
    // Takes the next id and skips 0 and ids still held, so a long-held id is not reused after the
    // counter wraps; e.g. with mNextHeldId at 0xFFFFFFFF, id takes that value and the counter
    // restarts at 1.
    std::uint32_t id = mNextHeldId++;
    if (mNextHeldId == 0) mNextHeldId = 1;
    while (mHeld.contains(id) || id == 0) id = mNextHeldId++;
    // Creates the entry in place; ask and watchProcess can keep using the reference because
    // std::map never moves its elements.
    Held& h = mHeld[id];
    h.ruleId = ruleId;
    h.eventId = eventId;
    h.event = event;
    ask(id, h, handler);
    // A failed watch leaves watched false, so resolve never releases a count that was not taken.
    h.watched = watchProcess(event.pid);
    return id;
}

// Records the handler's owner and tran, the only pair verdict accepts, clears any deferral and
// replaces the previous time-out with a fresh verdictTimeout; with the owner's session closed
// nothing is sent and only the timer decides.
void HeldConnections::ask(std::uint32_t id, Held& h, const RuleEntry& handler) {
    h.client = handler.owner;
    h.tran = handler.ownerTran;
    h.deferred = false;
    mLoop.cancelTimer(h.timer);
    // The timer captures just the id, so it does nothing if the entry is already gone when it
    // fires.
    h.timer = mLoop.addTimer(EventLoop::Clock::now() + mSettings.verdictTimeout,
                             [this, id] { end(id, mSettings.defaultVerdict, HeldEnd::kTimeout); });
    if (Client* owner = mSessions.open(handler.owner)) {
        auto m = makeMesg(handler.ownerTran, Act1::kSocket, Act2::kAuthorize, Act3::kRequest);
        m->setArg1(id);
        mSessions.send(*owner, EasyTrans(std::move(m), sockRecord(h.event, id)));
    }
}

bool HeldConnections::verdict(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    // False leaves the request to the router; every other case counts as handled, including
    // refusals and stale verdicts, which are only logged.
    if (m.act3() != Act3::kAllow && m.act3() != Act3::kDeny && m.act3() != Act3::kDefer) return false;
    if (!mSessions.memberOrPrivileged(c)) {
        mSessions.refuse(c, m, "verdict");
        return true;
    }
    // Only the handler's own connection, under its tran and for a held id, counts.
    auto it = mHeld.find(m.arg1());
    if (it == mHeld.end() || it->second.client != c.id || it->second.tran != m.tran()) {
        diag("KernelPeer::handleVerdict", "%s: verdict %u for no held connection %u (tran %u); ignored",
             c.describe().c_str(), m.act3(), m.arg1(), m.tran());
        return true;
    }
    // A deferral only marks the entry; its time-out keeps running.
    if (m.act3() == Act3::kDefer) {
        it->second.deferred = true;
        return true;
    }
    resolve(m.arg1(), m.act3(), "handler");
    return true;
}

std::vector<std::uint32_t> HeldConnections::askedOf(std::uint64_t client, std::optional<std::uint32_t> tran) const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, h] : mHeld)
        if (h.client == client && (!tran || h.tran == *tran)) ids.push_back(id);
    return ids;
}

const SocketEvent* HeldConnections::event(std::uint32_t id) const {
    auto it = mHeld.find(id);
    // The pointer is into the map entry and is valid only until that entry is resolved.
    return it == mHeld.end() ? nullptr : &it->second.event;
}

void HeldConnections::askAgain(std::uint32_t id, const RuleEntry& handler) {
    auto it = mHeld.find(id);
    if (it == mHeld.end()) return;
    // The previous handler hears kNoAgent with verdict 0 before ask re-arms the timer and asks the
    // new one.
    tellEnded(it->second, id, 0, HeldEnd::kNoAgent);
    ask(id, it->second, handler);
}

void HeldConnections::end(std::uint32_t id, std::uint32_t verdict, std::uint32_t why) {
    auto it = mHeld.find(id);
    // Unknown or already resolved ids are ignored, so a late timer or a second ending does
    // nothing.
    if (it == mHeld.end()) return;
    tellEnded(it->second, id, verdict, why);
    resolve(id, verdict, endName(why));
}

void HeldConnections::tellEnded(const Held& h, std::uint32_t id, std::uint32_t verdict, std::uint32_t why) {
    // A handler that is still connected drops the question it was asked.
    Client* owner = mSessions.open(h.client);
    if (!owner) return;
    auto m = makeMesg(h.tran, Act1::kSocket, Act2::kDelete, Act3::kHeldEnded);
    m->setArg1(id);
    m->setArg2(why);
    m->setArg3(verdict);
    mSessions.send(*owner, Transaction(std::move(m)));
}

void HeldConnections::resolve(std::uint32_t id, std::uint32_t verdict, const char* how) {
    auto it = mHeld.find(id);
    if (it == mHeld.end()) return;
    // Moves the entry out before erasing it so h stays usable for the steps below.
    const Held h = std::move(it->second);
    mHeld.erase(it);
    mLoop.cancelTimer(h.timer);
    if (h.watched) unwatchProcess(h.event.pid);
    mDecided[id] = Outcome{verdict, how};
    mDecidedOrder.push_back(id);
    // Trims to kDecidedKept by dropping the oldest ids; e.g. the 4097th decision evicts the first.
    while (mDecidedOrder.size() > kDecidedKept) {
        mDecided.erase(mDecidedOrder.front());
        mDecidedOrder.pop_front();
    }
    // The source is told last, when the id is already recorded as decided; any verdict other than
    // kAllow reaches it as Deny.
    if (h.event.source)
        h.event.source->verdict(h.eventId,
                                verdict == Act3::kAllow ? Decision::Verdict::Allow : Decision::Verdict::Deny);
}

bool HeldConnections::watchProcess(std::uint32_t pid) {
    // Valid pids run from 1 to INT32_MAX because pid_t is signed; one pidfd per pid is shared,
    // with a count of the held entries on it.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    if (auto it = mWatches.find(pid); it != mWatches.end()) {
        ++it->second.held;
        return true;
    }
    // A pid no process has now (injected, or gone already) is left to the
    // time-out; so is one the peer cannot watch.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        // ESRCH means no such process and is not logged.
        if (errno != ESRCH)
            diag("KernelPeer::watchHeldProcess", "cannot watch process %u: %s", pid, std::strerror(errno));
        return false;
    }
    // If the loop refuses the descriptor it is closed here, since no Watch owns it yet.
    try {
        mLoop.add(fd, EPOLLIN, [this, pid](std::uint32_t) { processEnded(pid); });
    } catch (const std::system_error& e) {
        diag("KernelPeer::watchHeldProcess", "cannot watch process %u: %s", pid, e.what());
        ::close(fd);
        return false;
    }
    mWatches.emplace(pid, Watch{fd, 1});
    return true;
}

void HeldConnections::unwatchProcess(std::uint32_t pid) {
    auto it = mWatches.find(pid);
    // Only the last held entry on a pid removes and closes its pidfd.
    if (it == mWatches.end() || --it->second.held > 0) return;
    mLoop.remove(it->second.fd);
    ::close(it->second.fd);
    mWatches.erase(it);
}

void HeldConnections::processEnded(std::uint32_t pid) {
    // Ids are collected first because end erases from mHeld, which would break the iteration.
    std::vector<std::uint32_t> gone;
    for (const auto& [id, h] : mHeld)
        if (h.event.pid == pid) gone.push_back(id);
    for (std::uint32_t id : gone) end(id, mSettings.defaultVerdict, HeldEnd::kProgramGone);
}

nlohmann::json HeldConnections::heldAnswer(const nlohmann::json& r) const {
    // With an id, answers held or deferred, else a recent outcome's verdict name and how, else an
    // error; without one, lists every held entry.
    const ControlArgs args(r, r.value("cmd", ""), {"id"});
    if (args.has("id")) {
        const std::uint32_t id = args.u32("id");
        if (auto it = mHeld.find(id); it != mHeld.end())
            return {{"ok", true}, {"id", id}, {"state", it->second.deferred ? "deferred" : "held"}};
        if (auto it = mDecided.find(id); it != mDecided.end())
            return {{"ok", true}, {"id", id}, {"state", verdictName(it->second.verdict)}, {"how", it->second.how}};
        return {{"ok", false}, {"error", "no held connection " + std::to_string(id)}};
    }
    nlohmann::json held = nlohmann::json::array();
    for (const auto& [id, h] : mHeld)
        held.push_back({{"id", id}, {"client", h.client}, {"tran", h.tran}, {"rule", h.ruleId},
                        {"deferred", h.deferred}});
    return {{"ok", true}, {"held", std::move(held)}};
}

}  // namespace tarvelle::kpeer
