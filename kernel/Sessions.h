// The peer's client connections: accepting, reading records, queuing and
// writing replies in order, closing, and who may do what. Owns every Client;
// other services hold clients by reference only while handling one event
// and learn of a closed client through onClientGone.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "PeerSettings.h"
#include "client/Transaction.h"
#include "client/WireFraming.h"
#include "records/ProtocolNumbers.h"

namespace tarvelle::kpeer {

class Listeners;

// Error codes of replies (act3). None means "end" (8, 0x200) or a verdict.
namespace Error = ::tarvelle::ErrorCode;
struct Client {
    // A framed message waiting behind a listing, in the order it was made.
    struct Held {
        Data bytes;
        bool listing = false;  // part of a listing
    };

    std::uint64_t id = 0;
    int fd = -1;
    ucred cred{};
    std::vector<gid_t> groups;
    std::string name;
    FrameReader reader;
    Data out;
    std::size_t head = 0;  // first byte of out not yet written
    std::uint32_t events = 0;  // what the loop watches the descriptor for
    bool dirty = false;
    bool closing = false;
    // A listing goes into out only as fast as the client reads; what is sent to
    // the client after it waits behind it, and so do its further requests.
    std::deque<Held> held;
    std::size_t heldOwn = 0;  // bytes in held that are not a listing's
    std::deque<TransRef> waiting;
    // When the record the reader holds part of began, while the peer reads.
    std::optional<EventLoop::Clock::time_point> partialSince;
    EventLoop::TimerId partialTimer = 0;

    std::size_t pending() const { return out.size() - head; }
    // Requests are read and handled (nothing waits behind a listing).
    bool reading() const { return held.empty() && waiting.empty(); }
    std::string describe() const;
};

class Sessions {
public:
    using RequestHandler = std::function<void(Client&, const TransRef&)>;
    using GoneHandler = std::function<void(std::uint64_t client)>;

    Sessions(EventLoop& loop, const PeerSettings& settings);
    ~Sessions();
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    // Looks up the group whose members may change rules; a missing group is said once.
    void loadGroup();
    bool groupKnown() const { return mGroupKnown; }
    gid_t groupId() const { return mGroup; }
    // Serves the listening socket through listeners; the socket stays theirs.
    void listen(Listeners& listeners, int fd);
    // Serves a connected stream socket as an accepted client; takes the descriptor.
    bool adopt(int fd);
    // Closes every client at once (the peer stops): nobody hears of it.
    void closeAll();

    // Every whole record a client sends goes here; a throw closes the client.
    void onRequest(RequestHandler handler) { mOnRequest = std::move(handler); }
    // Called in the order added once a client is gone, after it left the table.
    void onClientGone(GoneHandler handler) { mGone.push_back(std::move(handler)); }

    // After every pass: closes what was marked, then writes what was queued.
    void afterPass();

    // Ids for every connection the peer serves, the test control's included.
    std::uint64_t nextId() { return mNextId++; }

    // The client, or null when it is gone or closing.
    Client* open(std::uint64_t id);
    const std::map<std::uint64_t, std::unique_ptr<Client>>& clients() const { return mClients; }
    std::size_t count() const { return mClients.size(); }
    // Bytes framed for clients and not yet written, across all clients.
    std::size_t queuedBytes() const { return mQueuedBytes; }

    // Queues the whole message for c (dropped with a log line when it would
    // not fit the client's reader).
    void send(Client& c, const Transaction& t);

    // A listing's messages, framed as they are made: the client gets the
    // listing as it was when asked for, whenever it reads it.
    struct Listing {
        std::deque<Data> messages;
    };
    // Frames t into the listing (dropped with a log line as send drops it).
    void add(Listing& listing, const Client& c, const Transaction& t) const;
    // Sends a listing of any size without passing the client's queue limit:
    // at most half the limit of it waits unread at a time, the rest follows
    // as the client reads. Until it has all of it, what else is sent to the
    // client waits behind it (counted against the limit) and the client's
    // further requests wait unread.
    void sendListing(Client& c, Listing listing);
    void reply(Client& c, const TarvelleMesg& request, std::uint32_t act3);
    void reply(Client& c, const TarvelleMesg& request, std::uint32_t act3, std::uint32_t arg1);
    void fail(Client& c, const TarvelleMesg& m, std::uint32_t code, const char* what);
    void refuse(Client& c, const TarvelleMesg& m, const char* what);
    void markClose(Client& c, const char* why);

    bool privileged(const Client& c) const;
    bool memberOrPrivileged(const Client& c) const;
    bool privilegedUid(uid_t uid) const { return uid == 0 || uid == mOwnUid; }

    // system insert of the client's name: unique, UTF-8, "tarvelled" for uid 0 only.
    void setName(Client& c, const TarvelleMesg& m);

    // Past max_clients this many more connections are served, of root, the
    // peer's own user and the group's members whose user holds fewer than
    // kReserveUserLimit of them: another user's connections never lock out
    // the daemon or a user's own agent and application.
    static constexpr std::size_t kReservedClients = 16;
    static constexpr std::size_t kReserveUserLimit = 4;

private:
    std::unique_ptr<Client> identify(int fd);
    bool fromReserve(const Client& c) const;
    bool serve(std::unique_ptr<Client> c);
    void accept(int fd);
    void refuseAtCap(const Client& c);
    void ready(std::uint64_t id, std::uint32_t events);
    void read(Client& c);
    void handle(Client& c, const TransRef& t);
    void flush(Client& c);
    bool frame(const Client& c, const Transaction& t, Data& out) const;
    // Bytes appended to out: counted, checked against the limits, written after the pass.
    void queued(Client& c, std::size_t bytes);
    // Behind a listing: what of it is not the listing's counts against the client's limit.
    void hold(Client& c, Data bytes, bool listing);
    void cutForQueue(Client& c);
    void pump(Client& c);
    void runWaiting(Client& c);
    void rearm(Client& c);
    void watchPartial(Client& c, bool recordsEnded);
    void partialDue(std::uint64_t id);
    void releaseQueue(Client& c);
    void cutSlowest();
    void closePending();
    void drop(std::uint64_t id);

    EventLoop& mLoop;
    const PeerSettings& mSettings;
    RequestHandler mOnRequest;
    std::vector<GoneHandler> mGone;
    bool mGroupKnown = false;
    gid_t mGroup = 0;
    uid_t mOwnUid = 0;
    std::uint64_t mNextId = 1;
    std::map<std::uint64_t, std::unique_ptr<Client>> mClients;
    std::vector<std::uint64_t> mToClose;
    std::vector<std::uint64_t> mDirty;  // clients with bytes to write
    std::size_t mRefusedAtCap = 0;
    std::size_t mQueuedBytes = 0;
};

}  // namespace tarvelle::kpeer
