#include "NetfilterSource.h"

// The C library's socket headers before the kernel's, which then stand back.
#include <net/if.h>
#include <netinet/in.h>
#include <linux/netfilter.h>

#include "client/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {

// Enough of the first packet for the IPv4 header with options and the ports.
constexpr std::uint32_t kCopyBytes = 128;

}  // namespace

NetfilterSource::NetfilterSource(NetfilterSettings settings, SocketEventSink& sink)
    : mSettings(std::move(settings)), mSink(sink), mTable(mSettings) {}

NetfilterSource::~NetfilterSource() { stop(); }

bool NetfilterSource::start(std::string& error) {
    if (!mOwners.open(error)) return false;
    if (!mQueue.open(mSettings.queueNum, mSettings.queueMaxLen, kCopyBytes, mSettings.failOpen, error)) return false;
    if (!mTable.install(error)) {
        mQueue.close();
        return false;
    }
    mStarted = true;
    return true;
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
}

std::vector<int> NetfilterSource::descriptors() const {
    if (mQueue.fd() < 0) return {};
    return {mQueue.fd()};
}

void NetfilterSource::onReadable(int fd) {
    if (fd != mQueue.fd()) return;
    mQueue.read([this](const NfQueue::Packet& p) { onPacket(p); });
}

void NetfilterSource::apply(std::uint8_t proto, std::uint32_t packetId, Decision::Verdict verdict) {
    if (verdict == Decision::Verdict::Allow) {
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

    const Decision d = mSink.socketEvent(std::move(e));
    if (d.verdict == Decision::Verdict::Held) {
        mHeld[d.eventId] = HeldConnection{key, {p.id}};
        mHeldByKey[key] = d.eventId;
        return;
    }
    remember(key, d.verdict);
    apply(tuple->proto, p.id, d.verdict);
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
    for (std::uint32_t packet : held.packets) apply(held.key.tuple.proto, packet, verdict);
}

}  // namespace tarvelle::kpeer
