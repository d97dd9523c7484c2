// The floor of the queue design: a reader of one netfilter queue that
// accepts every packet at once. traffic.sh runs it in place of the peer,
// behind chains of the same shape, to show what the queue alone costs.
//   nfq-floor QUEUE_NUM
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

volatile sig_atomic_t gStop = 0;
mnl_socket* gSock = nullptr;
unsigned gQueue = 0;

void config(nlmsghdr* nlh) {
    if (mnl_socket_sendto(gSock, nlh, nlh->nlmsg_len) < 0) {
        std::perror("nfq-floor: config");
        std::exit(1);
    }
}

int onPacket(const nlmsghdr* nlh, void*) {
    nlattr* attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) return MNL_CB_OK;
    const auto* ph = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    alignas(nlmsghdr) char buf[256];
    nlmsghdr* v = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, gQueue);
    nfq_nlmsg_verdict_put(v, static_cast<int>(ntohl(ph->packet_id)), NF_ACCEPT);
    mnl_socket_sendto(gSock, v, v->nlmsg_len);
    return MNL_CB_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: nfq-floor QUEUE_NUM\n", stderr);
        return 2;
    }
    gQueue = static_cast<unsigned>(std::atoi(argv[1]));
    struct sigaction sa{};
    sa.sa_handler = [](int) { gStop = 1; };
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    gSock = mnl_socket_open(NETLINK_NETFILTER);
    if (!gSock || mnl_socket_bind(gSock, 0, MNL_SOCKET_AUTOPID) < 0) {
        std::perror("nfq-floor: netlink");
        return 1;
    }
    std::vector<char> buf(0xFFFF + MNL_SOCKET_BUFFER_SIZE / 2);
    nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, gQueue);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
    config(nlh);
    nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, gQueue);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 128);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, 4096);
    config(nlh);
    std::puts("nfq-floor: ready");
    std::fflush(stdout);
    while (!gStop) {
        const ssize_t n = mnl_socket_recvfrom(gSock, buf.data(), buf.size());
        if (n < 0) continue;  // EINTR at the stop, ENOBUFS under a flood
        mnl_cb_run(buf.data(), static_cast<std::size_t>(n), 0, mnl_socket_get_portid(gSock), onPacket, nullptr);
    }
    mnl_socket_close(gSock);
    return 0;
}
