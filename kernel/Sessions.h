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
// Frames one message of a stream into the client's queue; false once the
// part it may leave unread is full.
using StreamPut = std::function<bool(const Transaction&)>;
// Puts the stream's next messages until put answers false; true once its
// last message is put.
using StreamProducer = std::function<bool(const StreamPut& put)>;

struct Client {
    std::uint64_t id = 0;
    int fd = -1;
    ucred cred{};
    std::vector<gid_t> groups;
    std::string name;
    FrameReader reader;
    Data out;
    std::size_t head = 0;  // first byte of out not yet written
    bool writeArmed = false;
    bool dirty = false;
    bool closing = false;
    // Behind out, in order: streams still to be framed and the messages
    // queued after them.
    struct Waiting {
        StreamProducer stream;
        Data bytes;
    };
    std::deque<Waiting> waiting;
    std::size_t waitingBytes = 0;  // framed into waiting
    std::size_t streams = 0;       // streams in waiting

    std::size_t pending() const { return out.size() - head; }
    // Every framed byte not yet written.
    std::size_t unsent() const { return pending() + waitingBytes; }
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
    // Sends what the producer puts a part at a time, each part once c has
    // read most of the one before, so a long listing never passes c's queue
    // limit. Messages queued for c meanwhile follow the stream's last.
    void stream(Client& c, StreamProducer producer);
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

private:
    void accept(int fd);
    void refuseAtCap(int fd);
    void ready(std::uint64_t id, std::uint32_t events);
    void read(Client& c);
    void flush(Client& c);
    // Frames what waits behind out while less than a part is unread.
    void refill(Client& c);
    bool frame(Client& c, const Transaction& t, Data& into);
    std::size_t streamPart() const;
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
