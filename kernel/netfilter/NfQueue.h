// One nfnetlink queue: its socket, its packets and their verdicts. Owned by
// NetfilterSource, used on the peer's thread only.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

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
    // reason (another program holds the queue, no permission...). A full
    // queue passes packets on when passWhenFull, else drops them.
    Result<void> open(std::uint16_t num, std::uint32_t maxLen, std::uint32_t copyBytes, bool passWhenFull);
    void close();
    int fd() const;

    // Reads the packets waiting, at most max, calling onPacket for each;
    // answers how many messages were read (0: none waited).
    std::size_t read(const std::function<void(const Packet&)>& onPacket, std::size_t max = 64);
    // NF_ACCEPT, NF_DROP or NF_REPEAT, with a packet mark when given. Sent
    // with the others of the same turn by flush(), or when many wait.
    void verdict(std::uint32_t id, int verdict, std::optional<std::uint32_t> mark = std::nullopt);
    void flush();

private:
    Result<void> request(nlmsghdr* nlh);
    static int onMessage(const nlmsghdr* nlh, void* self);

    mnl_socket* mSock = nullptr;
    std::uint32_t mPortId = 0;
    std::uint32_t mSeq = 0;
    std::uint16_t mNum = 0;
    std::vector<char> mBuf;     // mSlots messages of mSlotBytes each
    std::size_t mSlots = 1;
    std::size_t mSlotBytes = 0;
    std::vector<char> mVerdicts;  // verdict messages not sent yet
    std::vector<mmsghdr> mHeaders;  // one per slot
    std::vector<iovec> mIov;
    const std::function<void(const Packet&)>* mOnPacket = nullptr;
};

}  // namespace tarvelle::kpeer
