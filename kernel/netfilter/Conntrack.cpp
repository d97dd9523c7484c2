#include "Conntrack.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {

// Counters come only with accounting on; it covers connections made after.
constexpr const char* kAccountingSwitch = "/proc/sys/net/netfilter/nf_conntrack_acct";

bool readFlow(const nf_conntrack* ct, Conntrack::Flow& f) {
    if (nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO) != AF_INET) return false;
    const std::uint8_t proto = nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
    if (proto != IPPROTO_TCP && proto != IPPROTO_UDP) return false;
    f.tuple.proto = proto;
    f.tuple.src = ntohl(nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC));
    f.tuple.dst = ntohl(nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_DST));
    f.tuple.sport = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
    f.tuple.dport = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
    f.mark = nfct_attr_is_set(ct, ATTR_MARK) ? nfct_get_attr_u32(ct, ATTR_MARK) : 0;
    if (nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES)) {
        f.counters.bytesOrig = nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES);
        f.counters.pcktsOrig = nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_PACKETS);
        f.counters.bytesReply = nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES);
        f.counters.pcktsReply = nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_PACKETS);
    }
    return true;
}

int onEvent(enum nf_conntrack_msg_type type, struct nf_conntrack* ct, void* data) {
    const auto& onEnd = *static_cast<const std::function<void(const Conntrack::Flow&)>*>(data);
    Conntrack::Flow f;
    if (!readFlow(ct, f)) return NFCT_CB_CONTINUE;
    if (type == NFCT_T_DESTROY) {
        f.gone = true;
        onEnd(f);
    } else if (f.tuple.proto == IPPROTO_TCP && nfct_attr_is_set(ct, ATTR_TCP_STATE)) {
        const std::uint8_t state = nfct_get_attr_u8(ct, ATTR_TCP_STATE);
        if (state >= TCP_CONNTRACK_FIN_WAIT && state <= TCP_CONNTRACK_CLOSE) onEnd(f);
    }
    return NFCT_CB_CONTINUE;
}

int onDumped(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
    const auto& onFlow = *static_cast<const std::function<void(const Conntrack::Flow&)>*>(data);
    Conntrack::Flow f;
    if (readFlow(ct, f) && f.mark != 0) onFlow(f);
    return NFCT_CB_CONTINUE;
}

}  // namespace

Conntrack::~Conntrack() { close(); }

void Conntrack::close() {
    if (mEvents) nfct_close(mEvents);
    if (mDump) nfct_close(mDump);
    mEvents = mDump = nullptr;
}

int Conntrack::eventFd() const { return mEvents ? nfct_fd(mEvents) : -1; }

Result<void> Conntrack::open() {
    {
        std::ofstream acct(kAccountingSwitch);
        acct << "1\n";
        if (!acct) diag("Conntrack::open", "cannot switch on %s: statistics stay at 0", kAccountingSwitch);
    }
    mEvents = nfct_open(CONNTRACK, NF_NETLINK_CONNTRACK_UPDATE | NF_NETLINK_CONNTRACK_DESTROY);
    mDump = nfct_open(CONNTRACK, 0);
    if (!mEvents || !mDump) {
        Failure failure{std::string("conntrack: ") + std::strerror(errno)};
        close();
        return failure;
    }
    const int fd = nfct_fd(mEvents);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(nfct_fd(mDump), F_SETFD, FD_CLOEXEC);
    return {};
}

void Conntrack::readEvents(const std::function<void(const Flow&)>& onEnd) {
    if (!mEvents) return;
    nfct_callback_register(mEvents, static_cast<nf_conntrack_msg_type>(NFCT_T_UPDATE | NFCT_T_DESTROY), onEvent, const_cast<void*>(static_cast<const void*>(&onEnd)));
    // Returns once the socket has nothing more (EAGAIN).
    if (nfct_catch(mEvents) < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS)
        diag("Conntrack::readEvents", "%s", std::strerror(errno));
    nfct_callback_unregister(mEvents);
}

void Conntrack::dumpMarked(const std::function<void(const Flow&)>& onFlow) {
    if (!mDump) return;
    nfct_callback_register(mDump, NFCT_T_ALL, onDumped, const_cast<void*>(static_cast<const void*>(&onFlow)));
    std::uint32_t family = AF_INET;
    if (nfct_query(mDump, NFCT_Q_DUMP, &family) < 0) diag("Conntrack::dumpMarked", "%s", std::strerror(errno));
    nfct_callback_unregister(mDump);
}

}  // namespace tarvelle::kpeer
