// Real traffic as socket events: the first packet of every new IPv4
// connection of this machine waits in a netfilter queue until the peer
// decides it. Loop-agnostic: the owner watches descriptors() and calls
// onReadable(fd); everything runs on that one thread. The peer's main owns
// it and stops it after the loop ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "Conntrack.h"
#include "NetfilterSettings.h"
#include "NetfilterTable.h"
#include "NfQueue.h"
#include "PacketTuple.h"
#include "SocketEvent.h"
#include "SocketOwners.h"

namespace tarvelle::kpeer {

class NetfilterSource : public SocketEventSource {
public:
    NetfilterSource(NetfilterSettings settings, SocketEventSink& sink);
    ~NetfilterSource() override;
    NetfilterSource(const NetfilterSource&) = delete;
    NetfilterSource& operator=(const NetfilterSource&) = delete;

    // Binds the queue and installs the chains; else the reason.
    Result<void> start();
    // Removes the chains; held packets are dropped.
    void stop();

    std::vector<int> descriptors() const;
    void onReadable(int fd);

    void verdict(std::uint32_t eventId, Decision::Verdict verdict) override;

    // Counters of one rule's connections since start (sent and received as
    // this machine sees them). Answers the seconds until the next report, or
    // none when the rule collects no statistics.
    using Statistics = std::function<std::optional<std::uint32_t>(std::uint32_t ruleId, std::uint64_t bytesSend,
                                                                  std::uint64_t pcktsSend, std::uint64_t bytesRecv,
                                                                  std::uint64_t pcktsRecv)>;
    // Whether a rule collects statistics (only its connections are counted),
    // and where their counters go.
    void setStatistics(std::function<bool(std::uint32_t ruleId)> collects, Statistics statistics) {
        mCollects = std::move(collects);
        mStatistics = std::move(statistics);
    }

    // A copy of a later packet of a connection whose rule captures packets.
    struct CapturedPacket {
        std::uint32_t localAddr = 0;  // host order
        std::uint16_t localPort = 0;
        std::uint32_t remoteAddr = 0;
        std::uint16_t remotePort = 0;
        bool sent = true;  // by this machine's side of the connection
        const std::uint8_t* payload = nullptr;
        std::size_t size = 0;
    };
    // Whether a rule captures its connections' packets, and where the copies go.
    void setCapture(std::function<bool(std::uint32_t ruleId)> captures,
                    std::function<void(std::uint32_t ruleId, const CapturedPacket&)> captured) {
        mCaptures = std::move(captures);
        mCaptured = std::move(captured);
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Key {
        PacketTuple tuple;
        std::uint8_t hook = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct HeldConnection {
        Key key;
        std::vector<std::uint32_t> packets;  // the first packet and its retransmissions
        std::uint32_t ruleId = 0;
        SocketEvent event;
    };
    struct RuleTotals {
        std::uint64_t bytesSend = 0, pcktsSend = 0, bytesRecv = 0, pcktsRecv = 0;
    };

    // A connection let through and not yet ended: its notices wait for the end.
    struct Tracked {
        std::uint8_t hook = 0;   // of its first decision
        std::uint64_t seq = 0;   // order of tracking
        Clock::time_point since;
        std::uint32_t checked = 0;  // the last table check that found it open
        std::vector<SocketEvent> events;  // a loopback connection is let out and in: two
    };
    using TrackedMap = std::map<PacketTuple, Tracked>;

    void onPacket(const NfQueue::Packet& p);
    void onCaptured(const NfQueue::Packet& p);
    void apply(std::uint8_t proto, std::uint32_t packetId, Decision::Verdict verdict, std::uint32_t ruleId = 0,
               bool incoming = false);
    void remember(const Key& key, Decision::Verdict verdict);
    void allowed(const Key& key, const SocketEvent& event);
    void ended(TrackedMap::iterator it);
    void connectionEvent(const Conntrack::Flow& flow);
    void readConntrack();
    void checkTracked();
    static void addCounters(RuleTotals& totals, const Conntrack::Flow& flow);
    void statisticsTick();
    void listenTick(bool report);
    const std::string& interfaceName(std::uint32_t index);

    NetfilterSettings mSettings;
    SocketEventSink& mSink;
    NetfilterTable mTable;
    NfQueue mQueue;
    NfQueue mCaptureQueue;
    std::function<bool(std::uint32_t)> mCaptures;
    std::function<void(std::uint32_t, const CapturedPacket&)> mCaptured;
    SocketOwners mOwners;
    bool mStarted = false;

    std::map<std::uint32_t, HeldConnection> mHeld;  // by event id
    std::map<Key, std::uint32_t> mHeldByKey;
    std::map<Key, std::pair<Decision::Verdict, Clock::time_point>> mDecided;  // verdict, kept until
    std::deque<std::pair<Key, Clock::time_point>> mDecidedOrder;
    // index -> name, looked up again once old: an index may be given to a new interface
    std::map<std::uint32_t, std::pair<std::string, Clock::time_point>> mInterfaces;

    Conntrack mConntrack;
    int mTimer = -1;  // statistics tick
    std::function<bool(std::uint32_t)> mCollects;
    Statistics mStatistics;
    bool mCounted = false;  // connections of rules that collect statistics may be in the table
    // Connections let through, for their disconnect notices, by the original
    // direction's tuple; the oldest first in mTrackedOrder.
    TrackedMap mTracked;
    std::map<std::uint64_t, PacketTuple> mTrackedOrder;
    std::uint64_t mNextSeq = 1;
    // Checks of the tracked connections against the kernel's table: after
    // lost events, and for connections open long.
    bool mEventsLost = false;
    std::uint32_t mChecks = 0;
    Clock::time_point mLastCheck;
    Clock::time_point mLossSaid;  // the last time lost events were logged
    std::map<std::uint32_t, RuleTotals> mClosedTotals;  // by rule: connections that left the table
    std::map<std::uint32_t, Clock::time_point> mDue;    // by rule: next statistics report
    std::map<std::uint64_t, SocketEvent> mListeners;    // listening sockets seen, by inode
};

}  // namespace tarvelle::kpeer
