/*
 * Wraps one nfnetlink queue on a libmnl socket: open binds the queue and sets copy size, length
 * and flags through acknowledged requests; read drains waiting packet messages in batches with
 * recvmmsg and hands each parsed Packet to the caller's callback; verdict appends verdict messages
 * to a buffer that flush sends in one write. The callback pointer is set only during read, and a
 * Packet's data points into the receive buffer, so it is valid only inside the callback. close
 * flushes pending verdicts before closing the socket.
 */
#include "NfQueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {

// Room in the socket for every packet the queue may hold (a message with a
// short copy takes about this much); a full socket drops what does not fit.
constexpr std::size_t kBytesPerMessage = 1024;
// The receive buffer is the queue length times 1 KiB, clamped: a length of 1024 gives 1 MiB,
// raised to 4 MiB; 65536 gives 64 MiB.
constexpr std::size_t kMinReceiveBufferBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxReceiveBufferBytes = 256 * 1024 * 1024;
// Short copies are read many to a call; a message of a short copy fits this.
constexpr std::uint32_t kShortCopy = 1024;
constexpr std::size_t kShortSlotBytes = 4096;
// A copy of at most 1024 bytes gives 64 slots of 4 KiB, a 256 KiB buffer; a larger copy gets one
// slot.
constexpr std::size_t kShortSlots = 64;
// Verdicts sent in one write at most (bytes).
constexpr std::size_t kVerdictBatchBytes = 32 * 1024;

}  // namespace

NfQueue::~NfQueue() { close(); }

void NfQueue::close() {
    flush();
    if (mSock) mnl_socket_close(mSock);
    mSock = nullptr;
}

int NfQueue::fd() const { return mSock ? mnl_socket_get_fd(mSock) : -1; }

// Sends one request with a fresh sequence number and waits for its acknowledgement; mnl_cb_run
// checks sequence and port id, returns STOP on the acknowledgement and ERROR with errno set on an
// error reply.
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

Result<void> NfQueue::open(std::uint16_t num, std::uint32_t maxLen, std::uint32_t copyBytes, bool passWhenFull) {
    // Reopening closes the earlier socket first, flushing its verdicts.
    close();
    mNum = num;
    mSlots = copyBytes <= kShortCopy ? kShortSlots : 1;
    // One large slot has room for a full 64 KiB payload plus message headers.
    mSlotBytes = mSlots > 1 ? kShortSlotBytes : 0xFFFF + (MNL_SOCKET_BUFFER_SIZE / 2);
    mBuf.assign(mSlots * mSlotBytes, 0);
    mHeaders.assign(mSlots, mmsghdr{});
    mIov.assign(mSlots, iovec{});
    // The extra 1 KiB over the batch limit holds the message that crosses it, so appending rarely
    // reallocates.
    mVerdicts.reserve(kVerdictBatchBytes + 1024);
    mSock = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!mSock) return Failure{std::string("netlink socket: ") + std::strerror(errno)};
    if (mnl_socket_bind(mSock, 0, MNL_SOCKET_AUTOPID) < 0) {
        Failure failure{std::string("netlink bind: ") + std::strerror(errno)};
        close();
        return failure;
    }
    // Kept for mnl_cb_run's port check on every message read.
    mPortId = mnl_socket_get_portid(mSock);

    // Requests are built in mBuf, which no packet uses yet.
    nlmsghdr* nlh = nfq_nlmsg_put(mBuf.data(), NFQNL_MSG_CONFIG, num);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
    if (auto bound = request(nlh); !bound) {
        close();
        return Failure{"queue " + std::to_string(num) + ": bind: " + bound.error()};
    }
    nlh = nfq_nlmsg_put(mBuf.data(), NFQNL_MSG_CONFIG, num);
    // Packets arrive with at most copyBytes of their contents.
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, static_cast<int>(copyBytes));
    nfq_nlmsg_cfg_put_qmaxlen(nlh, maxLen);
    // The owner's uid and gid with each packet.
    const std::uint32_t flags = NFQA_CFG_F_UID_GID | (passWhenFull ? NFQA_CFG_F_FAIL_OPEN : 0);
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
    // The mask limits the change to these two bits: uid and gid always come with packets, and
    // fail-open follows passWhenFull.
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_UID_GID | NFQA_CFG_F_FAIL_OPEN));
    if (auto configured = request(nlh); !configured) {
        close();
        return Failure{"queue " + std::to_string(num) + ": configure: " + configured.error()};
    }
    const int one = 1;
    ::setsockopt(fd(), SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    const int receiveBuffer = static_cast<int>(
        std::clamp(maxLen * kBytesPerMessage, kMinReceiveBufferBytes, kMaxReceiveBufferBytes));
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
    ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) | O_NONBLOCK);
    return {};
}

int NfQueue::onMessage(const nlmsghdr* nlh, void* data) {
    auto* self = static_cast<NfQueue*>(data);
    nlattr* attr[NFQA_MAX + 1] = {};
    // A message without a packet header is skipped with MNL_CB_OK so the rest of the batch is
    // still parsed.
    if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) return MNL_CB_OK;
    const auto* ph = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    Packet p;
    p.id = ntohl(ph->packet_id);
    p.hook = ph->hook;
    // Attributes arrive in network order; uid, gid and devices are filled only when the message
    // carries them.
    if (attr[NFQA_UID]) p.uid = ntohl(mnl_attr_get_u32(attr[NFQA_UID]));
    if (attr[NFQA_GID]) p.gid = ntohl(mnl_attr_get_u32(attr[NFQA_GID]));
    if (attr[NFQA_MARK]) p.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
    if (attr[NFQA_IFINDEX_INDEV]) p.indev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_INDEV]));
    if (attr[NFQA_IFINDEX_OUTDEV]) p.outdev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_OUTDEV]));
    if (attr[NFQA_PAYLOAD]) {
        // Points into mBuf, overwritten by the next recvmmsg.
        p.data = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
        p.size = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
    }
    (*self->mOnPacket)(p);
    return MNL_CB_OK;
}

// Reads at most max messages and returns how many arrived, counting any that held no packet.
std::size_t NfQueue::read(const std::function<void(const Packet&)>& onPacket, std::size_t max) {
    if (!mSock) return 0;
    mOnPacket = &onPacket;
    std::size_t got = 0;
    while (got < max) {
        const std::size_t want = std::min(mSlots, max - got);
        for (std::size_t i = 0; i < want; ++i) {
            // Headers are rebuilt each round because recvmmsg writes msg_len into them.
            mIov[i] = {mBuf.data() + i * mSlotBytes, mSlotBytes};
            mHeaders[i] = {};
            mHeaders[i].msg_hdr.msg_iov = &mIov[i];
            mHeaders[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd(), mHeaders.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            // ENOBUFS, like an empty socket, ends the read without a log line.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)
                diag("NfQueue::read", "queue %u: %s", mNum, std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Sequence 0 skips the sequence check; the port id is still checked.
            if (mnl_cb_run(mBuf.data() + static_cast<std::size_t>(i) * mSlotBytes, mHeaders[i].msg_len, 0, mPortId,
                           onMessage, this) == MNL_CB_ERROR &&
                errno != 0)
                diag("NfQueue::read", "queue %u: %s", mNum, std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
        // Fewer messages than asked means the socket is drained.
        if (static_cast<std::size_t>(n) < want) break;
    }
    mOnPacket = nullptr;
    return got;
}

// Queues one verdict, with a new packet mark when given; without a socket it is dropped.
void NfQueue::verdict(std::uint32_t id, int verdict, std::optional<std::uint32_t> mark) {
    if (!mSock) return;
    // MNL_SOCKET_BUFFER_SIZE at its largest, fixed so the buffer is no variable-length array.
    alignas(nlmsghdr) char buf[8192];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, mNum);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
    if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
    // NLMSG_ALIGN padding keeps each batched message aligned for the kernel's parser.
    mVerdicts.insert(mVerdicts.end(), buf, buf + NLMSG_ALIGN(nlh->nlmsg_len));
    // Below 32 KiB verdicts wait for the next flush or close.
    if (mVerdicts.size() >= kVerdictBatchBytes) flush();
}

void NfQueue::flush() {
    if (mVerdicts.empty()) return;
    // The kernel takes every message of one write in turn.
    if (mSock && mnl_socket_sendto(mSock, mVerdicts.data(), mVerdicts.size()) < 0)
        diag("NfQueue::flush", "queue %u: %zu bytes of verdicts: %s", mNum, mVerdicts.size(), std::strerror(errno));
    // The buffer is cleared even after a failed send, so that batch's verdicts are not resent.
    mVerdicts.clear();
}

}  // namespace tarvelle::kpeer
