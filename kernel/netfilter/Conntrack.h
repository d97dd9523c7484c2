// The kernel's connection tracking seen from the peer: ends of connections
// (events) and the byte and packet counters of marked ones (a dump), with
// accounting switched on. Owned by NetfilterSource, used on the peer's
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PacketTuple.h"
#include "client/Result.h"

struct nfct_handle;

namespace tarvelle::kpeer {

class Conntrack {
public:
    struct Counters {
        std::uint64_t bytesOrig = 0, pcktsOrig = 0, bytesReply = 0, pcktsReply = 0;
    };
    struct Flow {
        PacketTuple tuple;  // original direction
        std::uint32_t mark = 0;
        Counters counters;
        bool gone = false;  // left the table (else: a TCP connection began to close)
    };

    Conntrack() = default;
    ~Conntrack();
    Conntrack(const Conntrack&) = delete;
    Conntrack& operator=(const Conntrack&) = delete;

    Result<void> open();
    void close();
    int eventFd() const;
    // Reads the waiting events: a TCP connection that began to close, and
    // every IPv4 TCP or UDP flow that left the table.
    void readEvents(const std::function<void(const Flow&)>& onEnd);
    // Every IPv4 flow in the table that carries a mark.
    void dumpMarked(const std::function<void(const Flow&)>& onFlow);

private:
    nfct_handle* mEvents = nullptr;
    nfct_handle* mDump = nullptr;
};

}  // namespace tarvelle::kpeer
