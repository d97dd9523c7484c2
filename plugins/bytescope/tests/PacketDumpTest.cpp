// The dump texts of a packet and how a stream's dump view stacks its blocks.
#include <gtest/gtest.h>

#include <QImage>

#include "BytescopeTestSupport.h"
#include "PacketDump.h"
#include "StreamMonitorDataView.h"
#include "client/Utilities.h"

using namespace tarvelle;
using namespace tarvelle::bytescope;
using test::bytes;
using test::packet;

namespace {

// One table row: a payload dumped at a stream offset, the three column texts buildPacketDump
// should give for it, and `what`, which names the row in failure messages.
struct DumpCase {
    const char* what;
    Data payload;
    std::uint32_t offset;
    const char* bytes;
    const char* hex;
    const char* ascii;
};

}  // namespace

TEST(PacketDumpTest, ColumnsFollowTheLineRules) {
    // The rows trace the line rules. Sixteen bytes make a line, and the hex column splits it into
    // two groups of eight with three spaces between them. A seventeenth byte starts a new line at
    // offset 000010. Only 0x20 to 0x7E print as themselves, and every other byte shows as a dot.
    // Offsets count on from the given stream offset, so 20 gives 000014 and then 000024. Offsets
    // use at least six hex digits and grow wider when the offset needs more.
    const DumpCase cases[] = {
        {"one byte", {0x41}, 0, "000000", "41", "A"},
        {"full line", bytes(16, 0x30), 0, "000000", "30 31 32 33 34 35 36 37   38 39 3A 3B 3C 3D 3E 3F", "0123456789:;<=>?"},
        {"line and one", bytes(17, 0x61), 0, "000000\n000010",
         "61 62 63 64 65 66 67 68   69 6A 6B 6C 6D 6E 6F 70\n71", "abcdefghijklmnop\nq"},
        {"eight bytes end without blanks", bytes(8, 0x61), 0, "000000", "61 62 63 64 65 66 67 68", "abcdefgh"},
        {"edges of the printable range", {0x1F, 0x7F, 0x20, 0x7E, 0x00, 0xFF}, 0, "000000", "1F 7F 20 7E 00 FF",
         ".. ~.."},
        {"stream offset carries on", bytes(20), 20, "000014\n000024",
         "00 01 02 03 04 05 06 07   08 09 0A 0B 0C 0D 0E 0F\n10 11 12 13", "................\n...."},
        {"offset wider than six digits", {0x41}, 0x12345678, "12345678", "41", "A"},
    };
    // Each column is compared on its own, so a failure shows which column broke and, through
    // `what`, which row.
    for (const DumpCase& c : cases) {
        const PacketDumpText t = buildPacketDump(c.offset, *packet(1, c.payload));
        EXPECT_EQ(t.bytes, c.bytes) << c.what;
        EXPECT_EQ(t.hex, c.hex) << c.what;
        EXPECT_EQ(t.ascii, c.ascii) << c.what;
    }
}

// The expected date line comes from Utilities::dateToString on the same instant, so the test holds
// in any local time format. The assert keeps an empty date from matching by accident.
TEST(PacketDumpTest, HeaderNamesLengthDateAndEndpointsByDirection) {
    const auto out = packet(1, bytes(300), 0x5DB8D822, 443, PcktDirection::kOut);
    const auto in = packet(1, bytes(300), 0x5DB8D822, 443, PcktDirection::kIn);
    const std::string date =
        Utilities::dateToString(Utilities::Clock::time_point(std::chrono::seconds(1700000000)));
    ASSERT_FALSE(date.empty());
    // The length is written both ways: 300 is hex 0x12c. Outbound puts the local endpoint first.
    EXPECT_EQ(dumpHeader(*out), "data: dec 300, hex 0x12c\ndate: " + date + "\naddr: 10.00.00.02:50000 -> 93.184.216.34:443");
    // Inbound swaps the endpoints, so the remote side comes first.
    EXPECT_EQ(dumpHeader(*in), "data: dec 300, hex 0x12c\ndate: " + date + "\naddr: 93.184.216.34:443 -> 10.00.00.02:50000");
    // The first 21 characters are exactly the data line and its newline.
    EXPECT_EQ(buildPacketDump(0, *packet(1, {0x41})).head.substr(0, 21), "data: dec 1, hex 0x1\n");
}

// Twenty bytes take two dump lines (16 + 4), so each block is five lines high with its three
// header lines. The second block starts one kBlockGap below the first.
TEST(PacketDumpTest, ViewStacksBlocksFiveApartAndOffsetsRunOnAfterClear) {
    StreamMonitorDataView view;
    view.addPckt(*packet(1, bytes(20)));
    view.addPckt(*packet(1, bytes(20)));
    ASSERT_EQ(view.blocks().size(), 2u);
    const auto& first = view.blocks()[0];
    const auto& second = view.blocks()[1];
    EXPECT_EQ(first.y, 0);
    EXPECT_EQ(first.height, 5 * view.lineHeight());  // three header lines and two dump lines
    EXPECT_EQ(second.y, first.height + StreamMonitorDataView::kBlockGap);
    // Offsets run on across packets: the second packet starts at byte 20, shown as 000014.
    EXPECT_EQ(dumpLine(second.payload.data(), second.payload.size(), 0, second.offset).offset, "000014");
    EXPECT_EQ(view.height(), view.base());
    EXPECT_EQ(view.xfer(), 40u);

    // Empty payloads add nothing.
    view.addPckt(*packet(1, {}));
    // An empty payload adds no block and does not change xfer.
    EXPECT_EQ(view.blocks().size(), 2u);
    EXPECT_EQ(view.xfer(), 40u);

    // clear empties the blocks, height and buffered count, but xfer keeps its total. The next
    // block therefore starts at y 0 with offset 40, xfer becomes 43 and buffered counts only the 3
    // new bytes.
    view.clear();
    EXPECT_TRUE(view.blocks().empty());
    EXPECT_EQ(view.height(), 0);
    EXPECT_EQ(view.buffered(), 0u);
    view.addPckt(*packet(1, bytes(3)));
    ASSERT_EQ(view.blocks().size(), 1u);
    EXPECT_EQ(view.blocks()[0].y, 0);
    EXPECT_EQ(view.blocks()[0].offset, 40u);
    EXPECT_EQ(view.xfer(), 43u);
    EXPECT_EQ(view.buffered(), 3u);
}

TEST(PacketDumpTest, HexColumnIsGreenForInboundAndRedOtherwise) {
    // Only kIn is expected green. kOut and the raw direction value 2 both get the outbound tint.
    for (const auto& [direction, expected] : {std::pair{PcktDirection::kIn, test::kInboundTint},
                                              std::pair{PcktDirection::kOut, test::kOutboundTint},
                                              std::pair{2u, test::kOutboundTint}}) {
        StreamMonitorDataView view;
        view.addPckt(*packet(1, bytes(16, 0x20), 0x5DB8D822, 443, direction));
        EXPECT_TRUE(test::sameColour(test::hexTint(view, 0), expected)) << direction;
        // The whole view is rendered, and the pixel at (1, 1) lies in the header, which stays
        // white for every direction.
        QImage image(view.size(), QImage::Format_RGB32);
        view.render(&image);
        EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::white)) << "header background";
    }
}
