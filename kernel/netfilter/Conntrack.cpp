/*
 * Follows the kernel's connection-tracking table through libnetfilter_conntrack, using two
 * handles: one subscribed to update and destroy events, the other used for dumps. open switches on
 * conntrack accounting when it is off and keeps the old value for close to write back. It also
 * attaches a socket filter, so the event socket receives only IPv4 deletions and TCP updates in a
 * closing state. readFlow turns an entry into a Flow in host byte order, and eventCallback and
 * onDumped pass each Flow to the std::function given to readEvents, dump or dumpMarked, which
 * register it only for that call. close leaves both handles null, so the destructor's later close
 * does nothing more.
 */
#include "Conntrack.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {

// Counters come only with accounting on; it covers connections made after.
constexpr const char* kAccountingSwitch = "/proc/sys/net/netfilter/nf_conntrack_acct";
// Room for a burst of ends while the loop is busy elsewhere.
constexpr int kEventBufferBytes = 4 * 1024 * 1024;

// In the tracker's state order this spans FIN_WAIT through CLOSE, so CLOSE_WAIT, LAST_ACK and
// TIME_WAIT count as closing too.
bool closingState(std::uint8_t state) { return state >= TCP_CONNTRACK_FIN_WAIT && state <= TCP_CONNTRACK_CLOSE; }

bool readFlow(const nf_conntrack* ct, Conntrack::Flow& f) {
    // Only IPv4 TCP and UDP entries yield a Flow; anything else returns false and the callers skip
    // it.
    if (nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO) != AF_INET) return false;
    const std::uint8_t proto = nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
    if (proto != IPPROTO_TCP && proto != IPPROTO_UDP) return false;
    f.tuple.proto = proto;
    // Addresses and ports come from the original direction and are turned to host byte order.
    f.tuple.src = ntohl(nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC));
    f.tuple.dst = ntohl(nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_DST));
    f.tuple.sport = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
    f.tuple.dport = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
    // An entry without a mark reads as mark 0.
    f.mark = nfct_attr_is_set(ct, ATTR_MARK) ? nfct_get_attr_u32(ct, ATTR_MARK) : 0;
    f.closing = proto == IPPROTO_TCP && nfct_attr_is_set(ct, ATTR_TCP_STATE) &&
                closingState(nfct_get_attr_u8(ct, ATTR_TCP_STATE));
    // Only the original byte counter's presence is tested, then all four counters are read;
    // without accounting, the Flow's counters keep the values it was built with.
    if (nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES)) {
        f.counters.bytesOrig = nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES);
        f.counters.pcktsOrig = nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_PACKETS);
        f.counters.bytesReply = nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES);
        f.counters.pcktsReply = nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_PACKETS);
    }
    return true;
}

using FlowCallback = std::function<void(const Conntrack::Flow&)>;

int eventCallback(enum nf_conntrack_msg_type type, struct nf_conntrack* ct, void* data) {
    // data is the address of the std::function that readEvents registered.
    const auto& onEvent = *static_cast<const FlowCallback*>(data);
    Conntrack::Flow f;
    if (!readFlow(ct, f)) return NFCT_CB_CONTINUE;
    f.gone = type == NFCT_T_DESTROY;
    // Updates reach the callback only in a closing state; with the socket filter in place the
    // others are dropped earlier, and this test also covers a socket that has no filter.
    if (f.gone || f.closing) onEvent(f);
    return NFCT_CB_CONTINUE;
}

int onDumped(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
    const auto& onFlow = *static_cast<const FlowCallback*>(data);
    Conntrack::Flow f;
    if (readFlow(ct, f)) onFlow(f);
    return NFCT_CB_CONTINUE;
}

// Of the events, the kernel queues only those the peer reads: IPv4 entries
// leaving the table, and TCP ones in a closing state (each of them: an event
// tells the state when it is sent, which may be past the one that caused
// it). Every other TCP state change and every UDP update is dropped before
// it takes room in the socket.
bool filterEvents(int fd) {
    // The filter reads the netlink message from its start; kAttrs is the offset of the first
    // attribute, after the netlink and nfnetlink headers.
    constexpr std::uint32_t kAttrs = NLMSG_HDRLEN + sizeof(nfgenmsg);
    // The low byte of nlmsg_type holds the message kind.
    constexpr std::uint32_t kKind =
        offsetof(nlmsghdr, nlmsg_type) + (std::endian::native == std::endian::little ? 0 : 1);
    constexpr std::uint32_t kFamily = NLMSG_HDRLEN + offsetof(nfgenmsg, nfgen_family);
    // kAccept returns the whole message and kReject drops it; the static_assert below keeps
    // kReject as the last instruction.
    constexpr std::uint8_t kAccept = 18, kReject = 19;  // instruction indexes below
    // A jump counts the instructions skipped after the current one: to(kReject, 1) is 19 - 1 - 1 =
    // 17, which from instruction 1 lands on 19.
    auto to = [](std::uint8_t target, std::uint8_t at) { return static_cast<std::uint8_t>(target - at - 1); };
    // A family other than AF_INET is dropped, and a delete is kept. Otherwise the kernel's
    // attribute search finds CTA_PROTOINFO, then its TCP nest, then the state, each returning 0
    // when absent, which drops the message, so UDP updates go. Instruction 14 moves the state
    // attribute's offset to X, and 15 loads its first payload byte, which is kept only in the
    // FIN_WAIT to CLOSE range.
    sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kFamily),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, to(kReject, 1)),
        /* 2 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kKind),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPCTNL_MSG_CT_DELETE, to(kAccept, 3), 0),
        // An update: the TCP state inside its protocol information.
        /* 4 */ BPF_STMT(BPF_LD | BPF_IMM, kAttrs),
        /* 5 */ BPF_STMT(BPF_LDX | BPF_IMM, CTA_PROTOINFO),
        /* 6 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR)),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, to(kReject, 7), 0),
        /* 8 */ BPF_STMT(BPF_LDX | BPF_IMM, CTA_PROTOINFO_TCP),
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR_NEST)),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, to(kReject, 10), 0),
        /* 11 */ BPF_STMT(BPF_LDX | BPF_IMM, CTA_PROTOINFO_TCP_STATE),
        /* 12 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR_NEST)),
        /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, to(kReject, 13), 0),
        /* 14 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
        /* 15 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, NLA_HDRLEN),
        /* 16 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, TCP_CONNTRACK_FIN_WAIT, 0, to(kReject, 16)),
        /* 17 */ BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, TCP_CONNTRACK_CLOSE, to(kReject, 17), to(kAccept, 17)),
        /* 18 */ BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
        /* 19 */ BPF_STMT(BPF_RET | BPF_K, 0),
    };
    static_assert(sizeof code / sizeof code[0] == kReject + 1);
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // A false return leaves errno from setsockopt for the caller's message.
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

Conntrack::~Conntrack() { close(); }

void Conntrack::close() {
    // Both handles are closed and nulled, so a second close finds nothing to close.
    if (mEvents) nfct_close(mEvents);
    if (mDump) nfct_close(mDump);
    mEvents = mDump = nullptr;
    // Accounting costs every connection of the machine; switched on only for the peer's counters.
    if (mAccountingFound) {
        std::ofstream acct(kAccountingSwitch);
        acct << *mAccountingFound;
        if (!acct) diag("Conntrack::close", "cannot put %s back", kAccountingSwitch);
        mAccountingFound.reset();
    }
}

// Returns -1 while the event handle is not open.
int Conntrack::eventFd() const { return mEvents ? nfct_fd(mEvents) : -1; }

Result<void> Conntrack::open() {
    // Skipped when a value is already saved, so a second open cannot replace the original setting
    // with "1\n".
    if (!mAccountingFound) {
        std::ostringstream found;
        found << std::ifstream(kAccountingSwitch).rdbuf();
        // Only the exact text "1\n" counts as on; for example "0\n" is overwritten with "1\n" and
        // saved for close.
        if (found.str() != "1\n") {
            std::ofstream acct(kAccountingSwitch);
            acct << "1\n";
            // When the switch could not be read, the saved value is "0\n"; when writing fails,
            // nothing is saved and the counters stay unset.
            if (acct)
                mAccountingFound = found.str().empty() ? std::string("0\n") : found.str();
            else
                diag("Conntrack::open", "cannot switch on %s: statistics stay at 0", kAccountingSwitch);
        }
    }
    // One socket for both keeps them in the order they happened.
    mEvents = nfct_open(CONNTRACK, NF_NETLINK_CONNTRACK_UPDATE | NF_NETLINK_CONNTRACK_DESTROY);
    // The dump handle joins no event group.
    mDump = nfct_open(CONNTRACK, 0);
    if (!mEvents || !mDump) {
        // The message is built before close runs, so errno still reports the failed open; close
        // also restores accounting and frees whichever handle did open.
        Failure failure{std::string("conntrack: ") + std::strerror(errno)};
        close();
        return failure;
    }
    // The event socket is made non-blocking so readEvents can drain it until EAGAIN; the result of
    // enlarging its buffer is not checked.
    const int fd = nfct_fd(mEvents);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kEventBufferBytes, sizeof kEventBufferBytes);
    // Without a filter, the callback's own check still drops the unwanted updates, at the cost of
    // reading them.
    if (!filterEvents(fd)) diag("Conntrack::open", "no event filter (%s): every update is read", std::strerror(errno));
    ::fcntl(nfct_fd(mDump), F_SETFD, FD_CLOEXEC);
    return {};
}

bool Conntrack::readEvents(const std::function<void(const Flow&)>& onEvent) {
    if (!mEvents) return true;
    bool complete = true;
    // The const_cast only meets the library's void* parameter; eventCallback reads the function
    // through a const pointer.
    nfct_callback_register(mEvents, NFCT_T_ALL, eventCallback, const_cast<void*>(static_cast<const void*>(&onEvent)));
    // Returns once the socket has nothing more (EAGAIN); after an overflow
    // (ENOBUFS) the events still queued are read on.
    for (;;) {
        // Each successful catch is followed by another, until the socket reports an error.
        if (nfct_catch(mEvents) >= 0) continue;
        if (errno == EINTR) continue;
        // ENOBUFS means the kernel dropped events; reading continues, but false is returned so the
        // caller knows the stream has gaps.
        if (errno == ENOBUFS) {
            complete = false;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) diag("Conntrack::readEvents", "%s", std::strerror(errno));
        break;
    }
    // Unregistered before returning, because the registered pointer refers to onEvent, which lives
    // only for this call.
    nfct_callback_unregister(mEvents);
    // Returns true when there is no handle, since nothing was missed.
    return complete;
}

bool Conntrack::dump(const std::function<void(const Flow&)>& onFlow) {
    if (!mDump) return false;
    nfct_callback_register(mDump, NFCT_T_ALL, onDumped, const_cast<void*>(static_cast<const void*>(&onFlow)));
    std::uint32_t family = AF_INET;
    // A full IPv4 dump: onDumped passes every IPv4 TCP or UDP entry whatever its state, and the
    // result tells whether the query succeeded.
    const bool read = nfct_query(mDump, NFCT_Q_DUMP, &family) >= 0;
    if (!read) diag("Conntrack::dump", "%s", std::strerror(errno));
    nfct_callback_unregister(mDump);
    return read;
}

void Conntrack::dumpMarked(std::uint32_t bits, const std::function<void(const Flow&)>& onFlow) {
    if (!mDump) return;
    nfct_filter_dump* filter = nfct_filter_dump_create();
    // A failed filter allocation returns without calling onFlow.
    if (!filter) return;
    // The kernel walks its table and sends only the marked entries.
    const nfct_filter_dump_mark mark{bits, bits};
    nfct_filter_dump_set_attr(filter, NFCT_FILTER_DUMP_MARK, &mark);
    nfct_filter_dump_set_attr_u8(filter, NFCT_FILTER_DUMP_L3NUM, AF_INET);
    nfct_callback_register(mDump, NFCT_T_ALL, onDumped, const_cast<void*>(static_cast<const void*>(&onFlow)));
    if (nfct_query(mDump, NFCT_Q_DUMP_FILTER, filter) < 0) diag("Conntrack::dumpMarked", "%s", std::strerror(errno));
    nfct_callback_unregister(mDump);
    // The callback is unregistered and the filter freed whether or not the query succeeded.
    nfct_filter_dump_destroy(filter);
}

}  // namespace tarvelle::kpeer
