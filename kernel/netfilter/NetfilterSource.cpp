#include "NetfilterSource.h"

// The C library's socket headers before the kernel's, which then stand back.
#include <net/if.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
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

}  // namespace

NetfilterSource::NetfilterSource(NetfilterSettings settings, SocketEventSink& sink)
    : mSettings(std::move(settings)), mSink(sink), mTable(mSettings) {}

NetfilterSource::~NetfilterSource() { stop(); }

Result<void> NetfilterSource::start() {
    if (auto opened = mOwners.open(); !opened) return opened;
    if (auto bound = mQueue.open(mSettings.queueNum, mSettings.queueMaxLen, kCopyBytes, mSettings.failOpen); !bound)
        return bound;
    // Copies pass at once; a full capture queue lets packets through uncopied.
    if (auto bound = mCaptureQueue.open(mSettings.captureQueueNum, mSettings.queueMaxLen, kCaptureCopyBytes, true);
        !bound) {
        mQueue.close();
        return bound;
    }
    if (auto tracked = mConntrack.open(); !tracked)
        diag("NetfilterSource::start", "%s: no statistics and no disconnect notices", tracked.error().c_str());
    mTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const itimerspec second{{1, 0}, {1, 0}};
    if (mTimer >= 0) ::timerfd_settime(mTimer, 0, &second, nullptr);
    if (auto installed = mTable.install(); !installed) {
        mQueue.close();
        mCaptureQueue.close();
        mConntrack.close();
        if (mTimer >= 0) ::close(mTimer);
        mTimer = -1;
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
    mHeld.clear();
    mHeldByKey.clear();
    mTracked.clear();
    mTrackedOrder.clear();
    mQueue.close();
    mCaptureQueue.close();
    mConntrack.close();
    if (mTimer >= 0) ::close(mTimer);
    mTimer = -1;
}

std::vector<int> NetfilterSource::descriptors() const {
    std::vector<int> fds;
    for (int fd : {mQueue.fd(), mCaptureQueue.fd(), mConntrack.eventFd(), mOwners.exitFd(), mTimer})
        if (fd >= 0) fds.push_back(fd);
    return fds;
}

void NetfilterSource::onReadable(int fd) {
    if (fd < 0) return;
    if (fd == mQueue.fd()) {
        mQueue.read([this](const NfQueue::Packet& p) { onPacket(p); });
    } else if (fd == mCaptureQueue.fd()) {
        mCaptureQueue.read([this](const NfQueue::Packet& p) { onCaptured(p); });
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

void NetfilterSource::onPacket(const NfQueue::Packet& p) {
    const auto tuple = parseIpv4(p.data, p.size);
    if (!tuple) {
        // Nothing a rule could match: the chains queue TCP and UDP only.
        mQueue.verdict(p.id, NF_ACCEPT);
        return;
    }
    const Key key{*tuple, p.hook};
    // A retransmission of a held connection joins it: one event, one verdict.
    if (auto held = mHeldByKey.find(key); held != mHeldByKey.end()) {
        mHeld[held->second].packets.push_back(p.id);
        return;
    }
    if (auto decided = mDecided.find(key); decided != mDecided.end() && decided->second.second > Clock::now()) {
        apply(tuple->proto, p.id, decided->second.first);
        return;
    }

    // The end of an earlier connection on this tuple was told before this
    // packet was queued: read it first, so it cannot end the new one.
    readConntrack();

    SocketEvent e;
    e.kind = EventKind::kConnect;
    e.proto = tuple->proto;
    const bool incoming = p.hook == NF_INET_LOCAL_IN;
    e.direction = incoming ? SockDirection::kIncoming : SockDirection::kOutgoing;
    e.localAddr = incoming ? tuple->dst : tuple->src;
    e.localPort = incoming ? tuple->dport : tuple->sport;
    e.remoteAddr = incoming ? tuple->src : tuple->dst;
    e.remotePort = incoming ? tuple->sport : tuple->dport;
    e.interface = interfaceName(incoming ? p.indev : p.outdev);
    const SocketOwners::Owner owner =
        mOwners.find(tuple->proto, e.localAddr, static_cast<std::uint16_t>(e.localPort), e.remoteAddr,
                     static_cast<std::uint16_t>(e.remotePort), incoming);
    e.pid = owner.pid;
    e.uid = p.uid.value_or(owner.uid.value_or(0));
    e.source = this;
    // Read once: the disconnect notices keep it, even when the process has ended by then.
    fillProcessPath(e);

    SocketEvent kept = e;
    kept.source = nullptr;
    const Decision d = mSink.socketEvent(std::move(e));
    if (d.verdict == Decision::Verdict::Held) {
        mHeld[d.eventId] = HeldConnection{key, {p.id}, d.ruleId, std::move(kept)};
        mHeldByKey[key] = d.eventId;
        return;
    }
    remember(key, d.verdict);
    apply(tuple->proto, p.id, d.verdict, d.ruleId, incoming);
    if (d.verdict == Decision::Verdict::Allow) allowed(key, kept);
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
    if (verdict == Decision::Verdict::Held) {
        diag("NetfilterSource::verdict", "event %u: no verdict given; dropped", eventId);
        verdict = Decision::Verdict::Deny;
    }
    remember(held.key, verdict);
    for (std::uint32_t packet : held.packets)
        apply(held.key.tuple.proto, packet, verdict, held.ruleId, held.key.hook == NF_INET_LOCAL_IN);
    if (verdict == Decision::Verdict::Allow) allowed(held.key, held.event);
}

}  // namespace tarvelle::kpeer
