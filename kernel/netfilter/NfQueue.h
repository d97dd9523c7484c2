// One nfnetlink queue: its socket, its packets and their verdicts. Owned by
// NetfilterSource, used on the peer's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/Result.h"

struct mnl_socket;
struct nlmsghdr;

namespace tarvelle::kpeer {

class NfQueue {
public:
    struct Packet {
        std::uint32_t id = 0;
        std::uint8_t hook = 0;  // NF_INET_LOCAL_OUT, NF_INET_LOCAL_IN...
        std::optional<std::uint32_t> uid;  // the sending socket's owner
        std::optional<std::uint32_t> gid;
        std::uint32_t mark = 0;  // the packet's mark
        std::uint32_t indev = 0;  // interface indexes, 0 when none
        std::uint32_t outdev = 0;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    NfQueue() = default;
    ~NfQueue();
    NfQueue(const NfQueue&) = delete;
    NfQueue& operator=(const NfQueue&) = delete;

    // Binds queue num, copying at most copyBytes of each packet; else the
    // reason (another program holds the queue, no permission...).
    Result<void> open(std::uint16_t num, std::uint32_t maxLen, std::uint32_t copyBytes, bool failOpen);
    void close();
    int fd() const;

    // Reads the packets waiting (a bounded batch), calling onPacket for each.
    void read(const std::function<void(const Packet&)>& onPacket);
    // NF_ACCEPT, NF_DROP or NF_REPEAT, with a packet mark when given.
    bool verdict(std::uint32_t id, int verdict, std::optional<std::uint32_t> mark = std::nullopt);

private:
    Result<void> request(nlmsghdr* nlh);
    static int onMessage(const nlmsghdr* nlh, void* self);

    mnl_socket* mSock = nullptr;
    std::uint32_t mPortId = 0;
    std::uint32_t mSeq = 0;
    std::uint16_t mNum = 0;
    std::vector<char> mBuf;
    const std::function<void(const Packet&)>* mOnPacket = nullptr;
};

}  // namespace tarvelle::kpeer
