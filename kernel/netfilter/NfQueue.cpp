#include "NfQueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {

// Messages read in one call; the loop calls again while more wait.
constexpr int kReadBatch = 64;
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

}  // namespace

NfQueue::~NfQueue() { close(); }

void NfQueue::close() {
    if (mSock) mnl_socket_close(mSock);
    mSock = nullptr;
}

int NfQueue::fd() const { return mSock ? mnl_socket_get_fd(mSock) : -1; }

Result<void> NfQueue::request(nlmsghdr* nlh) {
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++mSeq;
    if (mnl_socket_sendto(mSock, nlh, nlh->nlmsg_len) < 0) return Failure{std::string("send: ") + std::strerror(errno)};
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(mSock, mBuf.data(), mBuf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure{std::string("receive: ") + std::strerror(errno)};
        }
        const int rc = mnl_cb_run(mBuf.data(), static_cast<std::size_t>(n), mSeq, mPortId, nullptr, nullptr);
        if (rc == MNL_CB_ERROR) return Failure{std::strerror(errno)};
        if (rc == MNL_CB_STOP) return {};
    }
}

Result<void> NfQueue::open(std::uint16_t num, std::uint32_t maxLen, std::uint32_t copyBytes, bool failOpen) {
    close();
    mNum = num;
    mBuf.assign(0xFFFF + (MNL_SOCKET_BUFFER_SIZE / 2), 0);
    mSock = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!mSock) return Failure{std::string("netlink socket: ") + std::strerror(errno)};
    if (mnl_socket_bind(mSock, 0, MNL_SOCKET_AUTOPID) < 0) {
        Failure failure{std::string("netlink bind: ") + std::strerror(errno)};
        close();
        return failure;
    }
    mPortId = mnl_socket_get_portid(mSock);

    nlmsghdr* nlh = nfq_nlmsg_put(mBuf.data(), NFQNL_MSG_CONFIG, num);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
    if (auto bound = request(nlh); !bound) {
        close();
        return Failure{"queue " + std::to_string(num) + ": bind: " + bound.error()};
    }
    nlh = nfq_nlmsg_put(mBuf.data(), NFQNL_MSG_CONFIG, num);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, static_cast<int>(copyBytes));
    nfq_nlmsg_cfg_put_qmaxlen(nlh, maxLen);
    // The owner's uid and gid with each packet; a full queue passes packets
    // on in the open fail mode instead of dropping them.
    const std::uint32_t flags = NFQA_CFG_F_UID_GID | (failOpen ? NFQA_CFG_F_FAIL_OPEN : 0);
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_UID_GID | NFQA_CFG_F_FAIL_OPEN));
    if (auto configured = request(nlh); !configured) {
        close();
        return Failure{"queue " + std::to_string(num) + ": configure: " + configured.error()};
    }
    const int one = 1;
    ::setsockopt(fd(), SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) | O_NONBLOCK);
    return {};
}

int NfQueue::onMessage(const nlmsghdr* nlh, void* data) {
    auto* self = static_cast<NfQueue*>(data);
    nlattr* attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) return MNL_CB_OK;
    const auto* ph = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    Packet p;
    p.id = ntohl(ph->packet_id);
    p.hook = ph->hook;
    if (attr[NFQA_UID]) p.uid = ntohl(mnl_attr_get_u32(attr[NFQA_UID]));
    if (attr[NFQA_GID]) p.gid = ntohl(mnl_attr_get_u32(attr[NFQA_GID]));
    if (attr[NFQA_MARK]) p.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
    if (attr[NFQA_IFINDEX_INDEV]) p.indev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_INDEV]));
    if (attr[NFQA_IFINDEX_OUTDEV]) p.outdev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_OUTDEV]));
    if (attr[NFQA_PAYLOAD]) {
        p.data = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
        p.size = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
    }
    (*self->mOnPacket)(p);
    return MNL_CB_OK;
}

void NfQueue::read(const std::function<void(const Packet&)>& onPacket) {
    if (!mSock) return;
    mOnPacket = &onPacket;
    for (int i = 0; i < kReadBatch; ++i) {
        const ssize_t n = ::recv(fd(), mBuf.data(), mBuf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)
                diag("NfQueue::read", "queue %u: %s", mNum, std::strerror(errno));
            break;
        }
        if (mnl_cb_run(mBuf.data(), static_cast<std::size_t>(n), 0, mPortId, onMessage, this) == MNL_CB_ERROR &&
            errno != 0)
            diag("NfQueue::read", "queue %u: %s", mNum, std::strerror(errno));
    }
    mOnPacket = nullptr;
}

bool NfQueue::verdict(std::uint32_t id, int verdict, std::optional<std::uint32_t> mark) {
    if (!mSock) return false;
    // MNL_SOCKET_BUFFER_SIZE at its largest, fixed so the buffer is no variable-length array.
    alignas(nlmsghdr) char buf[8192];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, mNum);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
    if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
    if (mnl_socket_sendto(mSock, nlh, nlh->nlmsg_len) < 0) {
        diag("NfQueue::verdict", "queue %u, packet %u: %s", mNum, id, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace tarvelle::kpeer
