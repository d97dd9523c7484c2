// One fuzz input through a kernel peer held in process: shared by the
// libFuzzer target and the regression test that replays saved inputs.
//
// Input: one flags byte, then chunks of [kind][length, 2 bytes big-endian][bytes].
// An even kind goes into the client's stream, an odd one is a test-control
// line. Flag bit 0 sets small queue limits and a small socket buffer, and the
// client reads nothing until its stream has ended, so cutting it is reachable.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "KernelPeer.h"
#include "client/TarvelleException.h"
#include "client/WireFraming.h"

namespace tarvelle::test {

// A smaller record limit than the peer's own keeps each run's buffers small.
inline constexpr std::size_t kFuzzRecordLimit = 16384;
inline constexpr std::size_t kFuzzClientQueue = 4096;
inline constexpr std::size_t kFuzzTotalQueue = 6144;
inline constexpr int kFuzzSettlePasses = 10000;

// Everything the peer writes must read back as whole records.
class PeerOutput {
public:
    explicit PeerOutput(std::size_t limit) : mReader(limit) { mReader.setKeepUnknownBodiless(true); }
    void drain(int fd) {
        std::uint8_t buf[64 * 1024];
        for (;;) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) return;
            std::size_t off = 0;
            while (off < static_cast<std::size_t>(r)) {
                std::size_t n = 0;
                try {
                    n = mReader.feed(ByteView(buf + off, static_cast<std::size_t>(r) - off));
                    while (mReader.next([](TransRef t) {
                        if (!t || !t->mesg()) __builtin_trap();
                        (void)t->serializeBody();
                    })) {
                    }
                } catch (const TarvelleException&) {
                    __builtin_trap();  // the peer sent something its own clients cannot read
                }
                if (n == 0) __builtin_trap();
                off += n;
            }
        }
    }

private:
    FrameReader mReader;
};

inline void peerFuzzOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    kpeer::PeerSettings settings;
    settings.recordLimit = kFuzzRecordLimit;
    if (data[0] & 1) {
        settings.clientQueueLimit = kFuzzClientQueue;
        settings.totalQueueLimit = kFuzzTotalQueue;
    }
    kpeer::KernelPeer peer(settings);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
    const bool sleepy = data[0] & 1;
    if (sleepy) {
        const int small = 4096;
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    if (!peer.adoptClient(sv[0])) {
        ::close(sv[1]);
        return;
    }
    PeerOutput heard(settings.recordLimit);
    std::size_t off = 1;
    while (off + 3 <= size) {
        const std::uint8_t kind = data[off];
        const std::size_t len = std::min<std::size_t>((std::size_t{data[off + 1]} << 8) | data[off + 2], size - off - 3);
        const std::uint8_t* chunk = data + off + 3;
        off += 3 + len;
        if (kind & 1) {
            const std::string answer = peer.controlAnswer(std::string(reinterpret_cast<const char*>(chunk), len));
            const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
            if (!parsed.is_object() || !parsed.contains("ok") || !parsed["ok"].is_boolean()) __builtin_trap();
        } else {
            std::size_t sent = 0;
            while (sent < len) {
                const ssize_t w = ::send(sv[1], chunk + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) sent += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR) break;  // the peer closed the client
                peer.runOnce(0);
                if (!sleepy) heard.drain(sv[1]);
            }
        }
        peer.runOnce(0);
        if (!sleepy) heard.drain(sv[1]);
    }
    // The end of the stream closes the client, and nothing stays queued for it.
    ::shutdown(sv[1], SHUT_WR);
    for (int i = 0; i < kFuzzSettlePasses && peer.clientCount() > 0; ++i) {
        peer.runOnce(0);
        heard.drain(sv[1]);
    }
    if (peer.clientCount() != 0 || peer.queuedBytes() != 0) __builtin_trap();
    ::close(sv[1]);
}

}  // namespace tarvelle::test
