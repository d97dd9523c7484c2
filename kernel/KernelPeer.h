// tarvelle-kpeer: the user-space stand-in for the kernel extension. One epoll
// loop on one thread owns every connection, the rule list and the
// subscriptions, so none of them needs a lock; writes to a connection leave
// in the order they were queued, and a slow reader only fills its own queue.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "PeerSettings.h"
#include "RuleMatcher.h"
#include "RuleTable.h"
#include "SocketEvent.h"
#include "client/Transaction.h"
#include <nlohmann/json.hpp>

namespace tarvelle::kpeer {

// Error codes of replies (act3). None means "end" (8, 0x200) or a verdict.
namespace Error {
inline constexpr std::uint32_t kRefused = 0x10000;      // the sender may not do this
inline constexpr std::uint32_t kBadRequest = 0x10001;   // words or body do not make a request
inline constexpr std::uint32_t kUnknownRule = 0x10002;  // no rule with that ruleid
inline constexpr std::uint32_t kNameInUse = 0x10003;    // another client holds the name
inline constexpr std::uint32_t kUnsupported = 0x10004;  // a request this peer does not serve
}  // namespace Error

// What a registration subscribes to.
enum class SubKind { Hangup, UserList, GroupList, ProcLookup, ProcChange, LogRead, DnsLookup, Statistics, Packets,
                     RuleChange, RuleAction };
const char* subKindName(SubKind kind);

struct Subscription {
    SubKind kind;
    std::uint32_t tran;
    std::uint32_t list = 0;  // rule handlers: 0 = any
    std::uint32_t term = 0;
};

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
    bool adoptClient(int fd);
    // One line of the test control, answered with a JSON object holding "ok".
    std::string controlAnswer(const std::string& line);
    std::size_t clientCount() const { return mClients.size(); }
    // Bytes framed for clients and not yet written, across all clients.
    std::size_t queuedBytes() const { return mQueuedBytes; }
    // Async-signal-safe.
    void requestStop();

    // Matches the event against the rule list, tells the handlers and
    // decides (or holds) it. Runs on the peer's thread.
    Decision socketEvent(SocketEvent event) override;

    // A descriptor of a socket-event source: onReadable runs on the peer's
    // thread whenever it is readable, until unwatched.
    void watchDescriptor(int fd, std::function<void()> onReadable);
    void unwatchDescriptor(int fd);
    // A rule's counters since start, sent to the statistics handlers when the
    // rule collects statistics; its statfreq in seconds then, else none.
    std::optional<std::uint32_t> ruleStatistics(std::uint32_t ruleId, std::uint64_t bytesSend, std::uint64_t pcktsSend,
                                                std::uint64_t bytesRecv, std::uint64_t pcktsRecv);

private:
    struct Client;
    struct ControlClient;

    void acceptClients();
    void acceptControl();
    // Out of descriptors (or another accept failure): the listeners rest for
    // a while instead of waking the loop again at once.
    void pauseAccepting(const char* func, int error);
    void resumeAccepting();
    void acceptedAgain();
    void refuseAtCap(int fd);
    void releaseQueue(Client& c);
    void cutSlowest();
    void readClient(Client& c);
    void readControl(ControlClient& c);
    void flush(Client& c);
    void flushControl(ControlClient& c);
    void processExited(pid_t pid);
    void closePending();
    void dropClient(std::uint64_t id);
    void markClose(Client& c, const char* why);

    void handle(Client& c, const TransRef& t);
    void handleRule(Client& c, const TransRef& t);
    void handleSystem(Client& c, const TransRef& t);
    void handleProcess(Client& c, const TransRef& t);
    void handleHandlerKind(Client& c, const TransRef& t, SubKind kind, bool daemonRole);
    void removeHandlers(Client& c, const TransRef& t);

    void insertRule(Client& c, const TarvelleMesg& m, RuleRef rule);
    void updateRule(Client& c, const TarvelleMesg& m, RuleRef rule);
    void deleteRule(Client& c, const TarvelleMesg& m);
    void selectRules(Client& c, const TarvelleMesg& m);
    void hangup(Client& c, const TarvelleMesg& m);
    void setName(Client& c, const TarvelleMesg& m);
    void subscribe(Client& c, const TarvelleMesg& m, Subscription sub);

    // Every rule-change handler whose list and term match hears the change.
    void echo(std::uint32_t act2, const TarvelleRule& rule, bool withBody);
    void removeRuleWithEcho(std::uint32_t ruleId);
    void watchQuitRule(const TarvelleRule& rule);
    void unwatch(pid_t pid);
    void unwatchIfUnused(pid_t pid);

    // Queues the whole message for c (dropped with a log line when it would not fit the client's reader).
    void send(Client& c, const Transaction& t);
    void reply(Client& c, const TarvelleMesg& request, std::uint32_t act3);
    void reply(Client& c, const TarvelleMesg& request, std::uint32_t act3, std::uint32_t arg1);
    void refuse(Client& c, const TarvelleMesg& m, const char* what);
    void fail(Client& c, const TarvelleMesg& m, std::uint32_t code, const char* what);
    bool privileged(const Client& c) const;
    bool memberOrPrivileged(const Client& c) const;

    nlohmann::json injectAnswer(const nlohmann::json& request);
    nlohmann::json heldAnswer(const nlohmann::json& request) const;

    // Socket events.
    using Clock = std::chrono::steady_clock;
    struct Held {
        std::uint32_t id = 0;
        std::uint64_t client = 0;  // owner of the authorisation handler
        std::uint32_t tran = 0;
        std::uint32_t ruleId = 0;
        Clock::time_point deadline;
        bool deferred = false;
        SocketEventSource* source = nullptr;  // told the verdict
        std::uint32_t eventId = 0;
    };
    struct Outcome {
        std::uint32_t verdict = 0;
        std::string how;
    };
    void fillProcess(SocketEvent& e) const;
    void loadGroups(SocketEvent& e) const;
    void noteMatch(TarvelleRule& rule) const;
    void sendToHandlerRule(const RuleEntry& e, MesgRef m, const Data& body);
    void connectionInfo(const SocketEvent& e, std::uint32_t eventId, const Data& body);
    void logEvent(const RuleEntry& rule, const SocketEvent& e, const Data& body);
    void ruleAction(const RuleEntry& rule, const SocketEvent& e, const Data& body);
    const RuleEntry* authorisationHandler() const;
    void handleVerdict(Client& c, const TarvelleMesg& m);
    void resolveHeld(std::uint32_t id, std::uint32_t verdict, const char* how);
    void heldClientGone(std::uint64_t client);
    void expireTimers();
    int msToNextTimer() const;

    // Relays and questions to the daemon.
    enum class RelayKind { UserList, GroupList, LogRead };
    struct Relay {
        RelayKind kind = RelayKind::UserList;
        std::uint64_t asker = 0;
        MesgRef request;           // the asker's message, for the words of its answers
        std::uint64_t handler = 0; // the daemon's connection once forwarded
        Clock::time_point deadline;
    };
    struct Question {
        std::uint32_t pid = 0;
        std::uint64_t handler = 0;
        std::string state;  // "asked", "found", "not-found", "unanswered"
        std::string path;
    };
    void expireRelays(Clock::time_point now);
    std::optional<Clock::time_point> nextRelayDeadline() const;
    // The newest registration of the kind, with its connection; null when none.
    const Subscription* handlerOf(SubKind kind, Client** owner);
    void listRequest(Client& c, const TarvelleMesg& m);
    void forwardList(std::uint32_t token, Relay& r);
    void forwardPendingLists();
    void listReply(Client& c, const TransRef& t);
    void logRequest(Client& c, const TarvelleMesg& m);
    void logReply(Client& c, const TransRef& t);
    void answerAsker(const Relay& r, std::uint32_t act3, std::optional<Data> body);
    void relayClientGone(std::uint64_t client);
    bool processAnswer(Client& c, const TransRef& t);
    void askDns(const TarvelleRule& rule);
    void dnsEntry(Client& c, const TransRef& t);
    void dnsSelect(Client& c, const TarvelleMesg& m);
    nlohmann::json askPathAnswer(const nlohmann::json& request);
    nlohmann::json relaysAnswer() const;
    nlohmann::json dnsAnswer() const;

    // Listings, process changes, statistics and packets.
    void procSelect(Client& c, const TarvelleMesg& m);
    void intfSelect(Client& c, const TarvelleMesg& m);
    void sockSelect(Client& c, const TarvelleMesg& m);
    void trackSocket(const SocketEvent& e, std::uint32_t eventId, bool allowed);
    void toEvery(SubKind kind, std::uint32_t act1, std::uint32_t act2, const Data& body);
    nlohmann::json processAnswer(const nlohmann::json& request, bool started);
    nlohmann::json statsAnswer(const nlohmann::json& request);
    nlohmann::json packetAnswer(const nlohmann::json& request);

    PeerSettings mSettings;
    RuleTable mRules;
    // This run's start stamp, sent in the end message of every rule listing
    // (arg4 the start time, arg5 a random word): a client that saw another
    // stamp before knows the rule list was made afresh since.
    std::uint32_t mStartTime = 0;
    std::uint32_t mStartNonce = 0;
    int mEpoll = -1;
    int mListen = -1;
    int mControl = -1;
    int mStopFd = -1;
    bool mGroupKnown = false;
    gid_t mGroup = 0;
    uid_t mOwnUid = 0;
    std::uint64_t mNextId = 1;
    std::map<std::uint64_t, std::unique_ptr<Client>> mClients;
    std::map<std::uint64_t, std::unique_ptr<ControlClient>> mControlClients;
    std::map<pid_t, int> mWatched;  // pid of Quit rules -> its pidfd
    std::map<int, std::function<void()>> mSourceFds;  // descriptors of socket-event sources
    std::vector<std::uint64_t> mToClose;
    std::vector<std::uint64_t> mDirty;  // clients with bytes to write
    bool mSocketsBound = false;
    bool mStopRequested = false;
    std::optional<Clock::time_point> mAcceptResume;  // listeners out of epoll until then
    bool mAcceptTrouble = false;                     // said once, until an accept works again
    std::size_t mRefusedAtCap = 0;
    std::size_t mQueuedBytes = 0;

    DnsAddresses mDns;
    std::uint32_t mNextEventId = 1;
    std::uint32_t mNextHeldId = 1;
    std::map<std::uint32_t, Held> mHeld;
    std::map<std::uint32_t, Outcome> mDecided;  // recent outcomes of held connections
    std::deque<std::uint32_t> mDecidedOrder;

    std::map<std::uint32_t, Relay> mRelays;  // by token
    std::uint32_t mNextToken = 1;
    std::map<std::uint32_t, Question> mQuestions;  // by question id
    std::deque<std::uint32_t> mQuestionOrder;
    std::uint32_t mNextQuestion = 1;
    std::map<std::uint32_t, SocketEvent> mOpen;  // connections let through, by event id
};

}  // namespace tarvelle::kpeer
