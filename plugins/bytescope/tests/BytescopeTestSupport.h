// Packets and settings for the stream monitor's tests.
#pragma once

#include <QCoreApplication>
#include <cstdint>
#include <memory>
#include <string>

#include "records/TarvellePckt.h"
#include "support/PrivateSettings.h"
#include "support/QtWaits.h"
#include "support/Waits.h"

namespace tarvelle::test {

inline std::shared_ptr<TarvellePckt> packet(std::uint32_t id, const Data& payload, std::uint32_t remAddr = 0x5DB8D822,
                                            std::uint32_t remPort = 443, std::uint32_t direction = 2) {
    ValueMap v;
    v["id"] = id;
    v["loc_addr"] = std::uint32_t{0x0A000002};
    v["loc_port"] = std::uint32_t{50000};
    v["rem_addr"] = remAddr;
    v["rem_port"] = remPort;
    v["direction"] = direction;
    v["time"] = std::uint64_t{1700000000123456};
    if (!payload.empty()) v["data"] = payload;
    return std::make_shared<TarvellePckt>(v);
}

inline Data bytes(std::size_t n, std::uint8_t first = 0) {
    Data d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(first + i);
    return d;
}

// Polls cond while the main thread's queued work runs.
template <class Cond>
bool eventuallyOnMain(Cond cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return tarvelle::test::serveUntil(cond, timeout);
}

}  // namespace tarvelle::test
