// Packets and settings for the stream monitor's tests.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "StreamMonitorDataView.h"
#include "records/TarvellePckt.h"
#include "support/PrivateSettings.h"
#include "support/QtWaits.h"
#include "support/Waits.h"

namespace tarvelle::test {

inline std::shared_ptr<TarvellePckt> packet(std::uint32_t id, const Data& payload, std::uint32_t remAddr = 0x5DB8D822,
                                            std::uint32_t remPort = 443, std::uint32_t direction = PcktDirection::kOut) {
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

// The hex column's tints: green for what came in, red for what was sent.
inline const QColor kInboundTint = QColor::fromRgbF(0.69f, 0.96f, 0.69f);
inline const QColor kOutboundTint = QColor::fromRgbF(0.96f, 0.69f, 0.69f);

inline ::testing::AssertionResult sameColour(const QColor& got, const QColor& expected) {
    const bool near = std::abs(got.red() - expected.red()) <= 2 && std::abs(got.green() - expected.green()) <= 2 &&
                      std::abs(got.blue() - expected.blue()) <= 2;
    if (near) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.name().toStdString() << ", expected "
                                         << expected.name().toStdString();
}

// The tint drawn behind a block's hex column, taken at its right edge, which
// the hex text never reaches whatever the font.
inline QColor hexTint(bytescope::StreamMonitorDataView& view, std::size_t block) {
    QImage image(view.size(), QImage::Format_RGB32);
    view.render(&image);
    const QRect area = view.hexArea(view.blocks().at(block));
    return image.pixelColor(area.right() - 1, area.top() + view.lineHeight() / 2);
}

// Polls cond while the main thread's queued work runs.
template <class Cond>
bool eventuallyOnMain(Cond cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return tarvelle::test::serveUntil(cond, timeout);
}

}  // namespace tarvelle::test
