#include "NetfilterSource.h"

// The C library's socket headers before the kernel's, which then stand back.
#include <net/if.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {

// Enough of the first packet for the IPv4 header with options and the ports.
constexpr std::uint32_t kCopyBytes = 128;
// Captured packets are copied whole.
constexpr std::uint32_t kCaptureCopyBytes = 0xFFFF;
// Connections tracked for their notices at most; past that the oldest is
// let go with its disconnect notice, so the listing stays bounded.
constexpr std::size_t kMaxTracked = 65536;
// A connection tracked this long is looked for in the kernel's table (its
// end may never be told: an entry never made, events lost), no more often
// than this.
constexpr std::chrono::seconds kCheckAfter{60};
// Lost events are logged once a spell: again only after this long without.
constexpr std::chrono::seconds kLossQuiet{60};
// An interface index may be given to a new interface: names are looked up
// again after this long.
constexpr std::chrono::seconds kInterfaceKeep{10};
constexpr std::size_t kMaxInterfaces = 256;
// Packets a held connection keeps: its first and its latest.
constexpr std::size_t kHeldPackets = 2;
// Decisions in one pass of the loop, so clients are served between; messages
// read at most between two decisions.
constexpr std::size_t kDecisionsPerPass = 64;
constexpr std::size_t kReadsPerTurn = 4096;
// The user of packets that came without an owner (from other machines).
constexpr std::uint32_t kOtherMachines = 0xFFFFFFFF;
// How long a loopback connection's way in is matched with its way out.
constexpr std::chrono::seconds kSenderKeep{2};
constexpr std::size_t kMaxSenders = 65536;
// A user's spell past its limits ends this long after its last refusal: one
// log line for an attack that goes on, however its load comes and goes.
constexpr std::chrono::seconds kSpellQuiet{10};

}  // namespace

NetfilterSource::NetfilterSource(NetfilterSettings settings, SocketEventSink& sink, Decision::Verdict unanswered)
    : mSettings(std::move(settings)),
      mSink(sink),
      mUnanswered(unanswered),
      mTable(mSettings),
      mRulesReady(mSettings.failOpen || mSettings.daemonWait.count() == 0) {}

NetfilterSource::~NetfilterSource() { stop(); }

Result<void> NetfilterSource::start() {
    if (auto opened = mOwners.open(); !opened) return opened;
    // A full queue drops in both fail modes: passing would let whoever fills
    // it through every rule.
    if (auto bound = mQueue.open(mSettings.queueNum, mSettings.queueMaxLen, kCopyBytes, false); !bound)
        return bound;
    // Copies pass at once; a full capture queue lets packets through uncopied.
    if (auto bound = mCaptureQueue.open(mSettings.captureQueueNum, mSettings.queueMaxLen, kCaptureCopyBytes, true);
        !bound) {
        mQueue.close();
        return bound;
    }
    if (auto tracked = mConntrack.open(); !tracked)
        diag("NetfilterSource::start", "%s: no statistics and no disconnect notices", tracked.error().c_str());
    mWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    mTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const itimerspec second{{1, 0}, {1, 0}};
    if (mTimer >= 0) ::timerfd_settime(mTimer, 0, &second, nullptr);
    if (auto installed = mTable.install(); !installed) {
        mQueue.close();
        mCaptureQueue.close();
        mConntrack.close();
        for (int* fd : {&mTimer, &mWake}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return installed;
    }
    listenTick(false);  // those already listening are no news
    mStarted = true;
    return {};
}

void NetfilterSource::stop() {
    if (!mStarted) return;
    mStarted = false;
    mTable.remove();
    for (const auto& [id, held] : mHeld)
        for (std::uint32_t packet : held.packets) mQueue.verdict(packet, NF_DROP);
    for (const auto& [user, load] : mUsers)
        for (const Waiting& w : load.waiting) mQueue.verdict(w.id, NF_DROP);
    mHeld.clear();
    mHeldByKey.clear();
    mTracked.clear();
    mTrackedOrder.clear();
    mTurns.clear();
    mUsers.clear();
    mQueue.close();
    mCaptureQueue.close();
    mConntrack.close();
    for (int* fd : {&mTimer, &mWake}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::vector<int> NetfilterSource::descriptors() const {
    std::vector<int> fds;
    for (int fd : {mQueue.fd(), mCaptureQueue.fd(), mConntrack.eventFd(), mOwners.exitFd(), mTimer, mWake})
        if (fd >= 0) fds.push_back(fd);
    return fds;
}

void NetfilterSource::onReadable(int fd) {
    if (fd < 0) return;
    if (fd == mQueue.fd()) {
        readQueue();
        decideWaiting();
    } else if (fd == mWake) {
        std::uint64_t count = 0;
        (void)!::read(mWake, &count, sizeof count);
        mWoken = false;
        readQueue();
        decideWaiting();
    } else if (fd == mCaptureQueue.fd()) {
        mCaptureQueue.read([this](const NfQueue::Packet& p) { onCaptured(p); });
        mCaptureQueue.flush();
    } else if (fd == mConntrack.eventFd()) {
        readConntrack();
    } else if (fd == mOwners.exitFd()) {
        mOwners.onExits();
    } else if (fd == mTimer) {
        std::uint64_t ticks = 0;
        if (::read(mTimer, &ticks, sizeof ticks) != sizeof ticks) return;
        listenTick(true);
        checkTracked();
        statisticsTick();
    }
}

void NetfilterSource::apply(std::uint8_t proto, std::uint32_t packetId, Decision::Verdict verdict,
                            std::uint32_t ruleId, bool incoming) {
    if (verdict == Decision::Verdict::Allow) {
        // A rule that counts or copies its connections has them marked with
        // its id: the packet goes through the chain once more, which marks
        // the connection and accepts. Others are accepted at once.
        const bool markable = ruleId != 0 && (ruleId & ~kRuleIdMask) == 0;
        const bool capture = markable && mCaptures && mCaptures(ruleId);
        const bool stats = markable && mCollects && mCollects(ruleId);
        if (capture || stats) {
            mCounted = mCounted || stats;
            mQueue.verdict(packetId, NF_REPEAT,
                           kAllowedFlag | ruleId | (capture ? kCaptureFlag : 0) | (stats ? kStatsFlag : 0) |
                               (incoming ? kIncomingFlag : 0));
        } else {
            mQueue.verdict(packetId, NF_ACCEPT);
        }
    } else if (proto == IPPROTO_TCP) {
        // Back through the chain, which answers the marked packet with a
        // reset: the program fails at once instead of retrying.
        mQueue.verdict(packetId, NF_REPEAT, kResetMark);
    } else {
        mQueue.verdict(packetId, NF_DROP);
    }
}

void NetfilterSource::remember(const Key& key, Decision::Verdict verdict) {
    const auto now = Clock::now();
    while (!mDecidedOrder.empty() && mDecidedOrder.front().second <= now) {
        auto it = mDecided.find(mDecidedOrder.front().first);
        if (it != mDecided.end() && it->second.second <= now) mDecided.erase(it);
        mDecidedOrder.pop_front();
    }
    const auto until = now + mSettings.decidedKeep;
    mDecided[key] = {verdict, until};
    mDecidedOrder.emplace_back(key, until);
}

const std::string& NetfilterSource::interfaceName(std::uint32_t index) {
    static const std::string kNone;
    if (index == 0) return kNone;
    const auto now = Clock::now();
    auto it = mInterfaces.find(index);
    if (it == mInterfaces.end() || now - it->second.second >= kInterfaceKeep) {
        char name[IF_NAMESIZE] = {};
        if (!::if_indextoname(index, name)) {
            if (it != mInterfaces.end()) mInterfaces.erase(it);
            return kNone;
        }
        if (it == mInterfaces.end() && mInterfaces.size() >= kMaxInterfaces) mInterfaces.clear();
        it = mInterfaces.insert_or_assign(index, std::pair{std::string(name), now}).first;
    }
    return it->second.first;
}

void NetfilterSource::readQueue() {
    const auto admitOne = [this](const NfQueue::Packet& p) { admit(p); };
    constexpr std::size_t kBatch = 64;
    for (std::size_t read = 0; read < kReadsPerTurn;) {
        const std::size_t n = mQueue.read(admitOne, kBatch);
        read += n;
        if (n < kBatch) break;  // nothing more waits
    }
    // The verdicts of this turn (the last decision's, the refused) in one write.
    mQueue.flush();
}

std::uint32_t NetfilterSource::userOf(const NfQueue::Packet& p, const PacketTuple& tuple) {
    if (p.uid) return *p.uid;
    if (p.hook == NF_INET_LOCAL_IN) {
        if (auto it = mSenders.find(tuple); it != mSenders.end()) return it->second;
    }
    return kOtherMachines;
}

bool NetfilterSource::heldTuple(const PacketTuple& tuple, std::uint8_t hook) const {
    auto it = mHeldByKey.lower_bound(Key{tuple, hook, 0, 0});
    return it != mHeldByKey.end() && it->first.tuple == tuple && it->first.hook == hook;
}

void NetfilterSource::admit(const NfQueue::Packet& p) {
    const auto tuple = parseIpv4(p.data, p.size);
    if (!tuple) {
        // Nothing a rule could match: the chains queue TCP and UDP only.
        mQueue.verdict(p.id, NF_ACCEPT);
        return;
    }
    const Waiting w{p.id, *tuple, p.hook, p.uid, userOf(p, *tuple), p.indev, p.outdev};
    UserLoad& load = mUsers[w.user];
    // Most likely a retransmission of a held connection: never the no-answer
    // verdict, which would end the connection the user is still asked about.
    const bool retransmission = heldTuple(w.tuple, w.hook);
    if (retransmission && load.queued >= mSettings.queuedPerUser) {
        mQueue.verdict(w.id, NF_DROP);
        return;
    }
    if (load.queued >= mSettings.queuedPerUser || (!retransmission && load.held >= mSettings.heldPerUser)) {
        refuse(w);
        return;
    }
    ++load.queued;
    load.waiting.push_back(w);
    if (load.waiting.size() == 1) mTurns.push_back(w.user);
}

void NetfilterSource::refuse(const Waiting& w) {
    UserLoad& load = mUsers[w.user];
    if (!load.capped) {
        load.capped = true;
        const std::string who = w.user == kOtherMachines ? std::string("other machines") : "uid " + std::to_string(w.user);
        diag("NetfilterSource::admit",
             "%s: %zu connections held, %zu packets waiting; its new connections get the no-answer verdict until "
             "fewer wait",
             who.c_str(), load.held, load.queued);
    }
    load.lastRefused = Clock::now();
    apply(w.tuple.proto, w.id, mUnanswered);
    settle(w.user);
}

void NetfilterSource::settle(std::uint32_t user) {
    auto it = mUsers.find(user);
    if (it == mUsers.end()) return;
    UserLoad& load = it->second;
    if (load.capped && load.held <= mSettings.heldPerUser / 2 && load.queued <= mSettings.queuedPerUser / 2 &&
        Clock::now() - load.lastRefused >= kSpellQuiet)
        load.capped = false;
    if (!load.capped && load.held == 0 && load.queued == 0) mUsers.erase(it);
}

void NetfilterSource::wake() {
    if (mWoken || mWake < 0) return;
    const std::uint64_t one = 1;
    mWoken = ::write(mWake, &one, sizeof one) == sizeof one;
}

void NetfilterSource::decideWaiting() {
    if (!mRulesReady) return;
    for (std::size_t n = 0; n < kDecisionsPerPass && !mTurns.empty(); ++n) {
        const std::uint32_t user = mTurns.front();
        mTurns.pop_front();
        UserLoad& load = mUsers[user];
        const Waiting w = load.waiting.front();
        load.waiting.pop_front();
        --load.queued;
        if (!load.waiting.empty()) mTurns.push_back(user);
        decide(w);
        settle(user);
        // What came meanwhile is counted (or refused) before the next decision.
        readQueue();
    }
    if (!mTurns.empty()) wake();
}

void NetfilterSource::rulesReady(bool arrived) {
    if (mRulesReady) return;
    mRulesReady = true;
    if (!arrived) {
        diag("NetfilterSource::rulesReady", "the daemon's rules did not come in time: the waiting connections get the "
             "no-answer verdict, later ones are decided by the rules there are");
        for (const std::uint32_t user : mTurns) {
            UserLoad& load = mUsers[user];
            for (const Waiting& w : load.waiting) apply(w.tuple.proto, w.id, mUnanswered);
            load.queued -= load.waiting.size();
            load.waiting.clear();
            settle(user);
        }
        mTurns.clear();
        mQueue.flush();
    }
    wake();
}

void NetfilterSource::join(HeldConnection& held, std::uint32_t packetId) {
    if (held.packets.size() < kHeldPackets) {
        held.packets.push_back(packetId);
        ++mUsers[held.user].queued;
        return;
    }
    // Dropping the one in between costs the program a retransmission only.
    mQueue.verdict(held.packets.back(), NF_DROP);
    held.packets.back() = packetId;
}

void NetfilterSource::rememberSender(const PacketTuple& tuple, std::uint32_t user) {
    const auto now = Clock::now();
    while (!mSendersOrder.empty() &&
           (mSendersOrder.front().second <= now || mSendersOrder.size() >= kMaxSenders)) {
        mSenders.erase(mSendersOrder.front().first);
        mSendersOrder.pop_front();
    }
    mSenders[tuple] = user;
    mSendersOrder.emplace_back(tuple, now + kSenderKeep);
}

void NetfilterSource::decide(const Waiting& w) {
    const PacketTuple& tuple = w.tuple;
    SocketEvent e;
    e.kind = EventKind::kConnect;
    e.proto = tuple.proto;
    const bool incoming = w.hook == NF_INET_LOCAL_IN;
    e.direction = incoming ? SockDirection::kIncoming : SockDirection::kOutgoing;
    e.localAddr = incoming ? tuple.dst : tuple.src;
    e.localPort = incoming ? tuple.dport : tuple.sport;
    e.remoteAddr = incoming ? tuple.src : tuple.dst;
    e.remotePort = incoming ? tuple.sport : tuple.dport;
    e.interface = interfaceName(incoming ? w.indev : w.outdev);
    const SocketOwners::Owner owner =
        mOwners.find(tuple.proto, e.localAddr, static_cast<std::uint16_t>(e.localPort), e.remoteAddr,
                     static_cast<std::uint16_t>(e.remotePort), incoming);
    e.pid = owner.pid;
    e.uid = w.uid.value_or(owner.uid.value_or(0));
    e.source = this;

    const Key key{tuple, w.hook, e.uid, e.pid};
    // A retransmission of a held connection joins it: one event, one verdict.
    if (auto held = mHeldByKey.find(key); held != mHeldByKey.end()) {
        join(mHeld[held->second], w.id);
        return;
    }
    if (auto decided = mDecided.find(key); decided != mDecided.end() && decided->second.second > Clock::now()) {
        apply(tuple.proto, w.id, decided->second.first);
        return;
    }
    if (mUsers[w.user].held >= mSettings.heldPerUser) {
        refuse(w);
        return;
    }

    // The end of an earlier connection on this tuple was told before this
    // packet was queued: read it first, so it cannot end the new one.
    readConntrack();
    // Read once: the disconnect notices keep it, even when the process has ended by then.
    fillProcessPath(e);

    SocketEvent kept = e;
    kept.source = nullptr;
    const Decision d = mSink.socketEvent(std::move(e));
    if (d.verdict == Decision::Verdict::Held) {
        mHeld[d.eventId] = HeldConnection{key, {w.id}, d.ruleId, w.user, std::move(kept)};
        mHeldByKey[key] = d.eventId;
        UserLoad& load = mUsers[w.user];
        ++load.held;
        ++load.queued;
        return;
    }
    remember(key, d.verdict);
    apply(tuple.proto, w.id, d.verdict, d.ruleId, incoming);
    if (d.verdict == Decision::Verdict::Allow) {
        if (!incoming) rememberSender(tuple, w.user);
        allowed(key, kept);
    }
}

void NetfilterSource::onCaptured(const NfQueue::Packet& p) {
    mCaptureQueue.verdict(p.id, NF_ACCEPT);
    const std::uint32_t ruleId = p.mark & kRuleIdMask;
    const auto tuple = parseIpv4(p.data, p.size);
    const auto span = transportPayload(p.data, p.size);
    // Bare acknowledgements carry nothing to show.
    if (!tuple || !span || span->length == 0 || ruleId == 0 || !mCaptured) return;
    // The connection as its first packet went (out of or into this machine)
    // is in its mark.
    const bool reply = (p.mark & kReplyFlag) != 0;
    const bool incoming = (p.mark & kIncomingFlag) != 0;
    CapturedPacket c;
    c.sent = incoming == reply;
    c.localAddr = c.sent ? tuple->src : tuple->dst;
    c.localPort = c.sent ? tuple->sport : tuple->dport;
    c.remoteAddr = c.sent ? tuple->dst : tuple->src;
    c.remotePort = c.sent ? tuple->dport : tuple->sport;
    c.payload = p.data + span->offset;
    c.size = span->length;
    mCaptured(ruleId, c);
}

void NetfilterSource::allowed(const Key& key, const SocketEvent& event) {
    if (auto it = mTracked.find(key.tuple); it != mTracked.end()) {
        // A loopback connection is let out, then in. A second decision on
        // the same side is a new connection on the tuple: the kernel let the
        // earlier one go.
        if (it->second.hook != key.hook && it->second.events.size() == 1) {
            it->second.events.push_back(event);
            return;
        }
        ended(it);
    }
    if (mTracked.size() >= kMaxTracked) ended(mTracked.find(mTrackedOrder.begin()->second));
    const std::uint64_t seq = mNextSeq++;
    mTrackedOrder.emplace(seq, key.tuple);
    mTracked.emplace(key.tuple, Tracked{key.hook, seq, Clock::now(), mChecks, {event}});
}

// Its disconnect notices; the connection is no longer tracked.
void NetfilterSource::ended(TrackedMap::iterator it) {
    std::vector<SocketEvent> events = std::move(it->second.events);
    mTrackedOrder.erase(it->second.seq);
    mTracked.erase(it);
    for (SocketEvent& e : events) {
        e.kind = EventKind::kDetach;
        mSink.socketEvent(std::move(e));
    }
}

// The counters as this machine sent and received them.
void NetfilterSource::addCounters(RuleTotals& totals, const Conntrack::Flow& flow) {
    const bool incoming = (flow.mark & kIncomingFlag) != 0;
    const auto& c = flow.counters;
    totals.bytesSend += incoming ? c.bytesReply : c.bytesOrig;
    totals.pcktsSend += incoming ? c.pcktsReply : c.pcktsOrig;
    totals.bytesRecv += incoming ? c.bytesOrig : c.bytesReply;
    totals.pcktsRecv += incoming ? c.pcktsOrig : c.pcktsReply;
}

void NetfilterSource::connectionEvent(const Conntrack::Flow& flow) {
    if (flow.gone && (flow.mark & kStatsFlag)) addCounters(mClosedTotals[flow.mark & kRuleIdMask], flow);
    // The first sign of the end is the disconnect notice.
    if (auto it = mTracked.find(flow.tuple); it != mTracked.end()) ended(it);
}

void NetfilterSource::readConntrack() {
    if (mConntrack.readEvents([this](const Conntrack::Flow& f) { connectionEvent(f); })) return;
    // The socket overflowed and some ends never came: the next tick looks
    // the tracked connections up in the table.
    mEventsLost = true;
    const auto now = Clock::now();
    if (mLossSaid == Clock::time_point{} || now - mLossSaid >= kLossQuiet)
        diag("NetfilterSource::readConntrack",
             "connection-tracking events were lost (too many at once): open connections are checked against the "
             "kernel's table");
    mLossSaid = now;
}

// Tracked connections that the kernel's table no longer holds open have ended.
void NetfilterSource::checkTracked() {
    if (mTracked.empty()) {
        mEventsLost = false;
        return;
    }
    const auto now = Clock::now();
    const bool old = now - mLastCheck >= kCheckAfter &&
                     now - mTracked.at(mTrackedOrder.begin()->second).since >= kCheckAfter;
    if (!mEventsLost && !old) return;
    mEventsLost = false;
    mLastCheck = now;
    const std::uint32_t check = ++mChecks;
    const bool read = mConntrack.dump([&](const Conntrack::Flow& f) {
        if (auto it = mTracked.find(f.tuple); it != mTracked.end() && !f.closing) it->second.checked = check;
    });
    if (!read) return;
    for (auto it = mTracked.begin(); it != mTracked.end();) {
        const auto next = std::next(it);
        if (it->second.checked != check) ended(it);
        it = next;
    }
}

// netfilter sees no listen() call: new listening sockets are reported as the
// kernel's socket diagnostics list them, once a tick, as information only.
void NetfilterSource::listenTick(bool report) {
    std::vector<SocketOwners::Listener> now;
    if (!mOwners.listeners(now)) return;
    std::map<std::uint64_t, SocketEvent> seen;
    for (const SocketOwners::Listener& l : now) {
        if (l.inode == 0) continue;
        if (auto known = mListeners.find(l.inode); known != mListeners.end()) {
            seen.insert(mListeners.extract(known));
            continue;
        }
        SocketEvent e;
        e.kind = EventKind::kListen;
        e.proto = IPPROTO_TCP;
        e.direction = SockDirection::kListener;
        e.localAddr = l.addr;
        e.localPort = l.port;
        e.pid = mOwners.processOf(l.inode, l.uid);
        e.uid = l.uid;
        seen.emplace(l.inode, e);
        if (report) mSink.socketEvent(std::move(e));  // nobody waits: the socket listens already
    }
    // Those no longer listening: closed.
    for (auto& [inode, e] : mListeners) {
        e.kind = EventKind::kDetach;
        if (report) mSink.socketEvent(std::move(e));
    }
    mListeners = std::move(seen);
}

// Only connections of rules that collect statistics are counted: the
// kernel sends just those, and only while there may be any.
void NetfilterSource::statisticsTick() {
    if (!mStatistics) return;
    std::map<std::uint32_t, RuleTotals> totals = mClosedTotals;
    if (mCounted) {
        bool any = false;
        mConntrack.dumpMarked(kStatsFlag, [&](const Conntrack::Flow& f) {
            any = true;
            addCounters(totals[f.mark & kRuleIdMask], f);
        });
        mCounted = any;
    }
    const auto now = Clock::now();
    for (const auto& [rule, t] : totals) {
        if (auto due = mDue.find(rule); due != mDue.end() && now < due->second) continue;
        const auto freq = mStatistics(rule, t.bytesSend, t.pcktsSend, t.bytesRecv, t.pcktsRecv);
        if (!freq) {
            // The rule no longer collects (or is gone): its counters go too.
            mClosedTotals.erase(rule);
            mDue.erase(rule);
            continue;
        }
        mDue[rule] = now + std::chrono::seconds(*freq) - std::chrono::milliseconds(100);
    }
}

void NetfilterSource::verdict(std::uint32_t eventId, Decision::Verdict verdict) {
    auto it = mHeld.find(eventId);
    if (it == mHeld.end()) return;
    const HeldConnection held = std::move(it->second);
    mHeld.erase(it);
    mHeldByKey.erase(held.key);
    UserLoad& load = mUsers[held.user];
    --load.held;
    load.queued -= held.packets.size();
    if (verdict == Decision::Verdict::Held) {
        diag("NetfilterSource::verdict", "event %u: no verdict given; dropped", eventId);
        verdict = Decision::Verdict::Deny;
    }
    remember(held.key, verdict);
    for (std::uint32_t packet : held.packets)
        apply(held.key.tuple.proto, packet, verdict, held.ruleId, held.key.hook == NF_INET_LOCAL_IN);
    if (verdict == Decision::Verdict::Allow) {
        if (held.key.hook != NF_INET_LOCAL_IN) rememberSender(held.key.tuple, held.user);
        allowed(held.key, held.event);
    }
    settle(held.user);
    mQueue.flush();
}

}  // namespace tarvelle::kpeer
