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
// Connections remembered for their notices and counters at most.
constexpr std::size_t kMaxTracked = 65536;
// A rule that collects no statistics is asked again after this long.
constexpr std::chrono::seconds kStatisticsRetry{5};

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
    mQueue.close();
    mCaptureQueue.close();
    mConntrack.close();
    if (mTimer >= 0) ::close(mTimer);
    mTimer = -1;
}

std::vector<int> NetfilterSource::descriptors() const {
    std::vector<int> fds;
    for (int fd : {mQueue.fd(), mCaptureQueue.fd(), mConntrack.eventFd(), mTimer})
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
        mConntrack.readEvents([this](const Conntrack::Flow& f) { connectionEnded(f); });
    } else if (fd == mTimer) {
        std::uint64_t ticks = 0;
        if (::read(mTimer, &ticks, sizeof ticks) != sizeof ticks) return;
        listenTick(true);
        statisticsTick();
    }
}

void NetfilterSource::apply(std::uint8_t proto, std::uint32_t packetId, Decision::Verdict verdict,
                            std::uint32_t ruleId) {
    if (verdict == Decision::Verdict::Allow) {
        // Through the chain once more, which marks the connection with the
        // deciding rule's id (for its counters) and accepts.
        constexpr std::uint32_t kFlags = kAllowedFlag | kCaptureFlag | kReplyFlag;
        if (ruleId != 0 && (ruleId & kFlags) == 0) {
            const bool capture = mCaptures && mCaptures(ruleId);
            mQueue.verdict(packetId, NF_REPEAT, kAllowedFlag | (capture ? kCaptureFlag : 0) | ruleId);
        }
        else
            mQueue.verdict(packetId, NF_ACCEPT);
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
    auto it = mInterfaces.find(index);
    if (it == mInterfaces.end()) {
        char name[IF_NAMESIZE] = {};
        if (!::if_indextoname(index, name)) return kNone;
        it = mInterfaces.emplace(index, name).first;
    }
    return it->second;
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
                     static_cast<std::uint16_t>(e.remotePort));
    e.pid = owner.pid;
    e.uid = p.uid.value_or(owner.uid.value_or(0));
    e.source = this;

    SocketEvent kept = e;
    kept.source = nullptr;
    const Decision d = mSink.socketEvent(std::move(e));
    if (d.verdict == Decision::Verdict::Held) {
        mHeld[d.eventId] = HeldConnection{key, {p.id}, d.ruleId, std::move(kept)};
        mHeldByKey[key] = d.eventId;
        return;
    }
    remember(key, d.verdict);
    apply(tuple->proto, p.id, d.verdict, d.ruleId);
    if (d.verdict == Decision::Verdict::Allow) allowed(key, kept);
}

void NetfilterSource::onCaptured(const NfQueue::Packet& p) {
    mCaptureQueue.verdict(p.id, NF_ACCEPT);
    const std::uint32_t ruleId = p.mark & ~(kAllowedFlag | kCaptureFlag | kReplyFlag);
    const auto tuple = parseIpv4(p.data, p.size);
    const auto span = transportPayload(p.data, p.size);
    // Bare acknowledgements carry nothing to show.
    if (!tuple || !span || span->length == 0 || ruleId == 0 || !mCaptured) return;
    // The connection as its first packet went: out of or into this machine.
    const bool reply = (p.mark & kReplyFlag) != 0;
    PacketTuple original = *tuple;
    if (reply) {
        std::swap(original.src, original.dst);
        std::swap(original.sport, original.dport);
    }
    auto it = mIncoming.find(original);
    const bool incoming = it != mIncoming.end() ? it->second : (p.hook == NF_INET_LOCAL_IN) != reply;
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
    if (mOpen.size() >= kMaxTracked || mIncoming.size() >= kMaxTracked) return;
    mOpen[key.tuple].push_back(event);
    mIncoming.emplace(key.tuple, key.hook == NF_INET_LOCAL_IN);
}

void NetfilterSource::addCounters(RuleTotals& totals, const Conntrack::Flow& flow) const {
    auto it = mIncoming.find(flow.tuple);
    const bool incoming = it != mIncoming.end() && it->second;
    const auto& c = flow.counters;
    totals.bytesSend += incoming ? c.bytesReply : c.bytesOrig;
    totals.pcktsSend += incoming ? c.pcktsReply : c.pcktsOrig;
    totals.bytesRecv += incoming ? c.bytesOrig : c.bytesReply;
    totals.pcktsRecv += incoming ? c.pcktsOrig : c.pcktsReply;
}

void NetfilterSource::connectionEnded(const Conntrack::Flow& flow) {
    if (flow.gone) {
        if (flow.mark != 0) addCounters(mClosedTotals[flow.mark & ~kCaptureFlag], flow);
        mIncoming.erase(flow.tuple);
    }
    // The first sign of the end is the disconnect notice.
    auto it = mOpen.find(flow.tuple);
    if (it == mOpen.end()) return;
    std::vector<SocketEvent> ended = std::move(it->second);
    mOpen.erase(it);
    for (SocketEvent& e : ended) {
        e.kind = EventKind::kDetach;
        mSink.socketEvent(std::move(e));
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
        e.pid = mOwners.processOf(l.inode);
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

void NetfilterSource::statisticsTick() {
    if (!mStatistics) return;
    std::map<std::uint32_t, RuleTotals> totals = mClosedTotals;
    mConntrack.dumpMarked([&](const Conntrack::Flow& f) { addCounters(totals[f.mark & ~kCaptureFlag], f); });
    const auto now = Clock::now();
    for (const auto& [rule, t] : totals) {
        auto& due = mDue[rule];
        if (now < due) continue;
        const auto freq = mStatistics(rule, t.bytesSend, t.pcktsSend, t.bytesRecv, t.pcktsRecv);
        due = now + (freq ? std::chrono::seconds(*freq) - std::chrono::milliseconds(100) : kStatisticsRetry);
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
    for (std::uint32_t packet : held.packets) apply(held.key.tuple.proto, packet, verdict, held.ruleId);
    if (verdict == Decision::Verdict::Allow) allowed(held.key, held.event);
}

}  // namespace tarvelle::kpeer
