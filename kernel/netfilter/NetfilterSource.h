// Real traffic as socket events: the first packet of every new IPv4
// connection of this machine waits in a netfilter queue until the peer
// decides it. Loop-agnostic: the owner watches descriptors() and calls
// onReadable(fd); everything runs on that one thread. The peer's main owns
// it and stops it after the loop ends.
//
// The queue is read ahead of the decisions: each packet read is counted
// against its user's limits at once (cheaply, before any owner look-up),
// so one user's flood never makes other users' packets wait for room.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <unordered_map>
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
    // unanswered: the verdict of a connection that gets no answer (a user
    // past its limits, the daemon's rules not in within the wait).
    NetfilterSource(NetfilterSettings settings, SocketEventSink& sink, Decision::Verdict unanswered);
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

    // In the closed fail mode nothing is decided before this: the daemon has
    // put its rules back (arrived), or the wait for them is over (the
    // connections that waited get the no-answer verdict).
    void rulesReady(bool arrived);
    bool waitsForRules() const { return !mRulesReady; }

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
    // One connection as decided: the same tuple from another program (or
    // user) is another connection.
    struct Key {
        PacketTuple tuple;
        std::uint8_t hook = 0;
        std::uint32_t uid = 0;
        std::uint32_t pid = 0;  // 0: the owner was not found
        auto operator<=>(const Key&) const = default;
    };
    // A packet read and counted, not decided yet.
    struct Waiting {
        std::uint32_t id = 0;
        PacketTuple tuple;
        std::uint8_t hook = 0;
        std::optional<std::uint32_t> uid;  // the sending socket's, when it came with the packet
        std::uint32_t user = 0;            // whose limits it counts against
        std::uint32_t indev = 0, outdev = 0;
    };
    struct HeldConnection {
        Key key;
        std::vector<std::uint32_t> packets;  // the first packet and the latest retransmission
        std::uint32_t ruleId = 0;
        std::uint32_t user = 0;
        SocketEvent event;
    };
    // What one user keeps waiting: held connections, and packets without a
    // verdict (waiting or held). capped: its spell past a limit was logged;
    // the spell lasts until the load halved and nothing was refused a while.
    struct UserLoad {
        std::deque<Waiting> waiting;  // in arrival order
        std::size_t held = 0;
        std::size_t queued = 0;
        bool capped = false;
        std::chrono::steady_clock::time_point lastRefused;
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

    void readQueue();
    void admit(const NfQueue::Packet& p);
    void decideWaiting();
    void decide(const Waiting& w);
    // Past its user's limits: the no-answer verdict, and one log line a spell.
    void refuse(const Waiting& w);
    void join(HeldConnection& held, std::uint32_t packetId);
    // Forgets a user whose load is gone; ends its spell once the load halved.
    void settle(std::uint32_t user);
    std::uint32_t userOf(const NfQueue::Packet& p, const PacketTuple& tuple);
    bool heldTuple(const PacketTuple& tuple, std::uint8_t hook) const;
    void rememberSender(const PacketTuple& tuple, std::uint32_t user);
    void wake();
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
    const Decision::Verdict mUnanswered;
    NetfilterTable mTable;
    NfQueue mQueue;
    NfQueue mCaptureQueue;
    std::function<bool(std::uint32_t)> mCaptures;
    std::function<void(std::uint32_t, const CapturedPacket&)> mCaptured;
    SocketOwners mOwners;
    bool mStarted = false;

    bool mRulesReady = true;
    // Users with packets waiting, in turn: one user's flood delays another
    // user's packet by one decision at most.
    std::deque<std::uint32_t> mTurns;
    int mWake = -1;                // readable while decisions wait for the next pass
    bool mWoken = false;
    std::unordered_map<std::uint32_t, UserLoad> mUsers;  // by user
    // Who sent what went out lately: a loopback connection's way in (which
    // carries no owner) counts against the user who made it.
    std::map<PacketTuple, std::uint32_t> mSenders;
    std::deque<std::pair<PacketTuple, Clock::time_point>> mSendersOrder;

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
