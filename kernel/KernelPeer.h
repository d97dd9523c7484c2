// tarvelle-kpeer: the user-space stand-in for the kernel extension. One
// EventLoop on one thread runs every service, so none of them needs a lock;
// writes to a connection leave in the order they were queued, and a slow
// reader only fills its own queue. KernelPeer makes the services, wires
// them together (the request table among them), starts and stops them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "DnsFeed.h"
#include "EventLoop.h"
#include "EventService.h"
#include "HeldConnections.h"
#include "Listeners.h"
#include "Listings.h"
#include "PeerSettings.h"
#include "Relays.h"
#include "Router.h"
#include "RuleService.h"
#include "Sessions.h"
#include "SocketEvent.h"
#include "Subscriptions.h"
#include "TestControl.h"

namespace tarvelle::kpeer {

class KernelPeer : public SocketEventSink {
public:
    explicit KernelPeer(PeerSettings settings);
    ~KernelPeer();
    KernelPeer(const KernelPeer&) = delete;
    KernelPeer& operator=(const KernelPeer&) = delete;

    // Binds both sockets; false (with a log line) when that fails.
    bool open();
    // Serves until requestStop(); then closes every connection and removes the
    // socket files.
    void run();
    // One pass of the loop, waiting at most maxWaitMs (-1: until something
    // happens or a timer is due); false once a stop was requested.
    bool runOnce(int maxWaitMs = -1);
    // Serves a connected stream socket as an accepted client; takes the descriptor.
    bool adoptClient(int fd) { return mSessions.adopt(fd); }
    // One line of the test control, answered with a JSON object holding "ok".
    std::string controlAnswer(const std::string& line) { return mControl.answer(line); }
    std::size_t clientCount() const { return mSessions.count(); }
    // Bytes framed for clients and not yet written, across all clients.
    std::size_t queuedBytes() const { return mSessions.queuedBytes(); }
    // Async-signal-safe.
    void requestStop();

    // Matches the event against the rule list, tells the handlers and
    // decides (or holds) it. Runs on the peer's thread.
    Decision socketEvent(SocketEvent event) override { return mEvents.socketEvent(std::move(event)); }

    // For event sources: the loop that runs every callback, and the
    // descriptors it watches for them (onReadable also on hang-up or error;
    // std::system_error when the loop cannot watch fd).
    EventLoop& loop() { return mLoop; }
    void watchDescriptor(int fd, std::function<void()> onReadable);
    void unwatchDescriptor(int fd);
    // A rule's counters since start, sent to the statistics handlers when the
    // rule collects statistics; its statfreq in seconds then, else none.
    std::optional<std::uint32_t> ruleStatistics(std::uint32_t ruleId, std::uint64_t bytesSend, std::uint64_t pcktsSend,
                                                std::uint64_t bytesRecv, std::uint64_t pcktsRecv) {
        return mListings.ruleStatistics(ruleId, bytesSend, pcktsSend, bytesRecv, pcktsRecv);
    }
    bool collectsStatistics(std::uint32_t ruleId) const { return mListings.collectsStatistics(ruleId); }
    // Calls ready once: with true when the daemon says its saved rules are
    // back in the list, with false when wait passes first.
    void awaitDaemonRules(std::chrono::milliseconds wait, std::function<void(bool arrived)> ready);

    // Captured packets of rules that capture them, to the packet handlers.
    bool capturesPackets(std::uint32_t ruleId) const { return mListings.capturesPackets(ruleId); }
    void capturedPacket(std::uint32_t ruleId, std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
                        std::uint16_t remotePort, std::uint32_t direction, std::string_view payload) {
        mListings.capturedPacket(ruleId, localAddr, localPort, remoteAddr, remotePort, direction, payload);
    }

private:
    void route();
    bool setName(Client& c, const TransRef& t);
    void daemonRulesIn(Client& c, const TarvelleMesg& m);
    void rulesReady(bool arrived);
    void commands();
    void closeListeners();

    PeerSettings mSettings;
    EventLoop mLoop;
    Listeners mListeners;
    Sessions mSessions;
    Subscriptions mSubs;
    RuleService mRules;
    DnsFeed mDns;
    HeldConnections mHeld;
    Relays mRelays;
    Listings mListings;
    EventService mEvents;
    TestControl mControl;
    Router mRouter;
    int mListen = -1;
    int mControlListen = -1;
    int mStopFd = -1;
    bool mSocketsBound = false;
    bool mStopRequested = false;
    std::function<void(bool)> mRulesReady;
    EventLoop::TimerId mRulesTimer = 0;
};

}  // namespace tarvelle::kpeer
