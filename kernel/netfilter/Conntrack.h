// The kernel's connection tracking seen from the peer: ends of connections
// (events), the table as it stands (a dump), and the byte and packet
// counters of connections with given mark bits, with accounting switched on
// while open. Owned by NetfilterSource, used on the peer's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
        bool gone = false;     // left the table
        bool closing = false;  // a TCP connection that began to close
    };

    Conntrack() = default;
    ~Conntrack();
    Conntrack(const Conntrack&) = delete;
    Conntrack& operator=(const Conntrack&) = delete;

    Result<void> open();
    // Closes the sockets and puts accounting back as open() found it.
    void close();
    int eventFd() const;
    // Reads the waiting events of IPv4 TCP and UDP flows, in the order they
    // happened: a TCP connection that began to close, a flow that left the
    // table. False when the kernel dropped events because the socket was
    // full: those are lost.
    bool readEvents(const std::function<void(const Flow&)>& onEvent);
    // Every IPv4 TCP or UDP flow in the table; false when it could not be read.
    bool dump(const std::function<void(const Flow&)>& onFlow);
    // Every IPv4 flow whose mark has all of bits set.
    void dumpMarked(std::uint32_t bits, const std::function<void(const Flow&)>& onFlow);

private:
    std::optional<std::string> mAccountingFound;  // the value open() changed
    nfct_handle* mEvents = nullptr;
    nfct_handle* mDump = nullptr;
};

}  // namespace tarvelle::kpeer
