/*
 * Builds every service of the peer on one EventLoop, wires their callbacks to one another and
 * fills the request table and the test-control commands. It then binds the client and test-control
 * sockets and runs the loop until a stop is requested. Members are constructed in declaration
 * order, so each service is handed only members declared before it; mSettings comes first because
 * the others keep references into it. A stop goes from requestStop through an eventfd to
 * mStopRequested, which runOnce checks before and after each pass; run then closes clients,
 * listeners and socket files.
 */
#include "KernelPeer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

KernelPeer::KernelPeer(PeerSettings settings)
    : mSettings(std::move(settings)),
      mListeners(mLoop, mSettings.acceptPause),
      mSessions(mLoop, mSettings),
      mSubs(mSessions),
      mRules(mLoop, mSessions, mSubs),
      mDns(mSessions, mSubs),
      mHeld(mLoop, mSessions, mSettings),
      mRelays(mLoop, mSessions, mSubs, mSettings),
      mListings(mSessions, mSubs, mRules, mSettings),
      mEvents(mSessions, mSubs, mRules, mDns, mHeld, mListings, mSettings),
      mControl(mLoop, mSessions, *this, mSettings),
      mRouter(mSessions) {
    // Nonblocking, so requestStop's write cannot block; a failure leaves -1, which makes open
    // return false.
    mStopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Every request a client sends is dispatched through the router's table.
    mSessions.onRequest([this](Client& c, const TransRef& t) { mRouter.dispatch(c, t); });
    // What a client leaves behind: its registrations, the connections held
    // for it, its relays, its system rules.
    mSessions.onClientGone([this](std::uint64_t id) { mSubs.clientGone(id); });
    mSessions.onClientGone([this](std::uint64_t id) { mEvents.clientGone(id); });
    mSessions.onClientGone([this](std::uint64_t id) { mRelays.clientGone(id); });
    mSessions.onClientGone([this](std::uint64_t id) { mRules.clientGone(id); });
    // A new user or group list subscriber gets the lists waiting to be forwarded; a new DNS
    // subscriber is asked about every rule already in the table.
    mSubs.onSubscribed([this](SubKind kind) {
        if (kind == SubKind::UserList || kind == SubKind::GroupList) mRelays.forwardPendingLists();
        if (kind == SubKind::DnsLookup)
            for (const RuleEntry& e : mRules.table().entries()) mDns.ask(*e.rule);
    });
    // Each stored rule goes to the DNS feed first, then to the event service.
    mRules.onStored([this](const TarvelleRule& rule) {
        mDns.ask(rule);
        mEvents.ruleStored(rule);
    });
    mRules.onRemoved([this](const RuleEntry& entry) { mEvents.ruleRemoved(entry); });
    route();
    commands();
}

KernelPeer::~KernelPeer() {
    closeListeners();
    // Socket files are removed only if this peer bound them, so a failed open never unlinks a live
    // peer's sockets.
    if (mSocketsBound) {
        ::unlink(mSettings.socketPath.c_str());
        ::unlink(mSettings.controlPath.c_str());
    }
    if (mStopFd >= 0) ::close(mStopFd);
}

// The request table: (act1, act2, body) -> handler. A new request kind is one
// handler and one line here.
void KernelPeer::route() {
    Router& r = mRouter;
    // Without, With and Either choose the handler by whether the request carries a record body.
    const auto no = Body::Without, with = Body::With, any = Body::Either;
    const auto taken = [](Client&, const TransRef&) { return true; };  // a notice: never answered

    r.family(Act1::kRule, "rule request not served");
    r.first(Act1::kRule, by(mRules, &RuleService::notARule));
    r.add(Act1::kRule, Act2::kInsert, with, by(mRules, &RuleService::insert));
    // The same act pair splits on the body: with one a rule is inserted, without one the client
    // subscribes as rule handler.
    r.add(Act1::kRule, Act2::kInsert, no, by(mSubs, &Subscriptions::ruleHandler));
    r.add(Act1::kRule, Act2::kUpdate, with, by(mRules, &RuleService::update));
    r.add(Act1::kRule, Act2::kUpdate, no, by(mRules, &RuleService::updateWithoutRule));
    r.add(Act1::kRule, Act2::kDelete, any, by(mRules, &RuleService::remove));
    r.add(Act1::kRule, Act2::kSelect, any, by(mRules, &RuleService::select));

    r.family(Act1::kSystem, "system request not served");
    r.add(Act1::kSystem, Act2::kInsert, with, [this](Client& c, const TransRef& t) { return setName(c, t); });
    r.add(Act1::kSystem, Act2::kInsert, no, by(mSubs, &Subscriptions::systemHandler));
    r.add(Act1::kSystem, Act2::kDelete, any, by(mSubs, &Subscriptions::remove));
    r.add(Act1::kSystem, Act2::kSelect, any, by(mRelays, &Relays::systemSelect));

    r.family(Act1::kProcess, "process request not served");
    r.first(Act1::kProcess, by(mRelays, &Relays::pathAnswer));
    r.add(Act1::kProcess, Act2::kInsert, no, by(mSubs, &Subscriptions::processHandler));
    r.add(Act1::kProcess, Act2::kInsert, with, taken);  // a forked process
    r.add(Act1::kProcess, Act2::kDelete, any, by(mSubs, &Subscriptions::remove));
    r.add(Act1::kProcess, Act2::kSelect, any, by(mListings, &Listings::procSelect));

    r.family(Act1::kDns, "DNS request not served");
    r.add(Act1::kDns, Act2::kInsert, no, by(mSubs, &Subscriptions::dnsHandler));
    r.add(Act1::kDns, Act2::kInsert, with, by(mDns, &DnsFeed::entry));
    r.add(Act1::kDns, Act2::kSelect, any, by(mDns, &DnsFeed::select));
    r.add(Act1::kDns, Act2::kDelete, any, by(mSubs, &Subscriptions::remove));

    r.family(Act1::kLog, "log request not served");
    r.add(Act1::kLog, Act2::kInsert, no, by(mSubs, &Subscriptions::logHandler));
    r.add(Act1::kLog, Act2::kSelect, with, by(mRelays, &Relays::logReply));  // only the daemon's replies have a body
    r.add(Act1::kLog, Act2::kSelect, no, by(mRelays, &Relays::logRequest));
    r.add(Act1::kLog, Act2::kDelete, any, by(mSubs, &Subscriptions::remove));

    // The statistics and packet families share the same subscribe and unsubscribe lines.
    for (const std::uint32_t act1 : {Act1::kStatistics, Act1::kPacket}) {
        r.family(act1, "request not served");
        r.add(act1, Act2::kInsert, no, by(mSubs, &Subscriptions::statisticsHandler));
        r.add(act1, Act2::kDelete, any, by(mSubs, &Subscriptions::remove));
    }

    r.family(Act1::kSocket, "socket request not served");
    // Handler verdicts, with or without a body, go to the held connections.
    r.add(Act1::kSocket, Act2::kAuthorize, any, by(mHeld, &HeldConnections::verdict));
    r.add(Act1::kSocket, Act2::kSelect, any, by(mListings, &Listings::sockSelect));

    r.family(Act1::kInterface, "interface request not served");
    r.add(Act1::kInterface, Act2::kSelect, any, by(mListings, &Listings::intfSelect));
}

// Dispatches a system record insert on arg1: kName names the client, kRulesIn reports the daemon's
// rules, anything else fails as a bad request; the request always counts as handled.
bool KernelPeer::setName(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (m.arg1() == SystWord::kName)
        mSessions.setName(c, m);
    else if (m.arg1() == SystWord::kRulesIn)
        daemonRulesIn(c, m);
    else
        mSessions.fail(c, m, Error::kBadRequest, "system record insert of unknown kind");
    return true;
}

void KernelPeer::daemonRulesIn(Client& c, const TarvelleMesg& m) {
    // Anyone else could end the wait before the rules are there.
    if (c.name != "tarvelled") {
        mSessions.refuse(c, m, "only the daemon reports its rules in");
        return;
    }
    // The daemon gets its success reply before the waiting callback runs.
    mSessions.reply(c, m, Act3::kSuccess);
    rulesReady(true);
}

// Stores the callback and arms a timer that reports false after wait; whichever of the timer and
// daemonRulesIn comes first calls it.
void KernelPeer::awaitDaemonRules(std::chrono::milliseconds wait, std::function<void(bool)> ready) {
    mRulesReady = std::move(ready);
    mRulesTimer = mLoop.addTimer(EventLoop::Clock::now() + wait, [this] {
        // Cleared first so rulesReady does not cancel the timer that is firing now.
        mRulesTimer = 0;
        rulesReady(false);
    });
}

void KernelPeer::rulesReady(bool arrived) {
    // Does nothing when no callback waits, so only the first of timer and daemon counts.
    if (!mRulesReady) return;
    if (mRulesTimer) mLoop.cancelTimer(mRulesTimer);
    mRulesTimer = 0;
    diag("KernelPeer::rulesReady", arrived ? "the daemon's rules are in" : "no rules from the daemon in time");
    // Moved out and cleared before the call, so a ready that calls awaitDaemonRules again keeps
    // its new callback.
    auto ready = std::move(mRulesReady);
    mRulesReady = nullptr;
    ready(arrived);
}

void KernelPeer::commands() {
    using nlohmann::json;
    TestControl& t = mControl;
    t.add("rules", [this](const json& r) { return mRules.rulesAnswer(r); });
    t.add("clients", [this](const json& r) { return mSubs.clientsAnswer(r); });
    t.add("held", [this](const json& r) { return mHeld.heldAnswer(r); });
    // Both commands are answered by the same held lookup.
    t.add("verdict", [this](const json& r) { return mHeld.heldAnswer(r); });
    t.add("relays", [this](const json& r) { return mRelays.relaysAnswer(r); });
    t.add("ask-path", [this](const json& r) { return mRelays.askPathAnswer(r); });
    t.add("dns", [this](const json& r) { return mDns.dnsAnswer(r); });
    // process-start and process-exit share one handler, told apart by the flag.
    t.add("process-start", [this](const json& r) { return mListings.processAnswer(r, true); });
    t.add("process-exit", [this](const json& r) { return mListings.processAnswer(r, false); });
    t.add("stats-tick", [this](const json& r) { return mListings.statsAnswer(r); });
    t.add("packet", [this](const json& r) { return mListings.packetAnswer(r); });
}

bool KernelPeer::open() {
    // Fails before binding anything if the loop or the eventfd could not be made; the group is
    // loaded first so the chown below can use it.
    if (!mLoop.ok() || mStopFd < 0) return false;
    mSessions.loadGroup();
    mListen = listenAt(mSettings.socketPath, "socket");
    if (mListen < 0) return false;
    mControlListen = listenAt(mSettings.controlPath, "test-control socket");
    // If the test-control socket fails, the client socket is closed and unlinked again, leaving
    // nothing bound.
    if (mControlListen < 0) {
        ::close(mListen);
        mListen = -1;
        ::unlink(mSettings.socketPath.c_str());
        return false;
    }
    mSocketsBound = true;
    // The client socket goes to the configured group with mode 0660 so its members can connect,
    // while the test-control socket keeps listenAt's 0600; a chown failure is only logged.
    if (mSessions.groupKnown() &&
        ::chown(mSettings.socketPath.c_str(), static_cast<uid_t>(-1), mSessions.groupId()) != 0)
        diag("KernelPeer::open", "cannot give %s to group \"%s\": %s", mSettings.socketPath.c_str(),
             mSettings.group.c_str(), std::strerror(errno));
    ::chmod(mSettings.socketPath.c_str(), 0660);
    mSessions.listen(mListeners, mListen);
    mControl.listen(mListeners, mControlListen);
    // The callback only sets the flag, which runOnce reads after the pass.
    watchDescriptor(mStopFd, [this] { mStopRequested = true; });
    return true;
}

// Only writes to the eventfd, which is what lets it run in a signal handler; the result is
// deliberately discarded.
void KernelPeer::requestStop() {
    const std::uint64_t one = 1;
    (void)!::write(mStopFd, &one, sizeof one);
}

// Loops until runOnce says stop, then closes clients, test control and listeners and removes both
// socket files; clearing mSocketsBound keeps the destructor from unlinking them again.
void KernelPeer::run() {
    while (runOnce()) {
    }
    mSessions.closeAll();
    mControl.closeAll();
    closeListeners();
    ::unlink(mSettings.socketPath.c_str());
    ::unlink(mSettings.controlPath.c_str());
    mSocketsBound = false;
}

void KernelPeer::closeListeners() {
    // Each descriptor is set to -1 once closed, so run and the destructor can both call this.
    for (int* fd : {&mListen, &mControlListen}) {
        if (*fd < 0) continue;
        mListeners.remove(*fd);
        ::close(*fd);
        *fd = -1;
    }
}

bool KernelPeer::runOnce(int maxWaitMs) {
    if (mStopRequested) return false;
    // A failed loop pass counts as a stop, so later calls return false at once; afterPass runs
    // only after a successful pass.
    if (!mLoop.runOnce(maxWaitMs)) {
        mStopRequested = true;
        return false;
    }
    mSessions.afterPass();
    return !mStopRequested;
}

void KernelPeer::watchDescriptor(int fd, std::function<void()> onReadable) {
    // Exceptions from onReadable are logged inside the callback, but a std::system_error from
    // mLoop.add itself still reaches the caller.
    mLoop.add(fd, EPOLLIN, [onReadable = std::move(onReadable)](std::uint32_t) {
        // A failing source must not end the loop that serves every client.
        try {
            onReadable();
        } catch (const std::exception& e) {
            diag("KernelPeer::run", "socket-event source: %s", e.what());
        }
    });
}

void KernelPeer::unwatchDescriptor(int fd) { mLoop.remove(fd); }

}  // namespace tarvelle::kpeer
