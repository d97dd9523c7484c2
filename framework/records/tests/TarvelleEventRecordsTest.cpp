/*
 * Checks the event record types against hand-written wire forms. Each fixture must decode from
 * offset 4, just past its tag, consume every remaining byte, encode back byte for byte, clone into
 * an object of the same type that does not share values with its original, and be reported
 * malformed at every shorter length. Further tests check accessors, how absent fields are written,
 * 64-bit counters split over two words and the packet record's readable endpoints. kProcWire comes
 * from the shared test support.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "records/TarvelleRule.h"
#include "records/TarvelleIntf.h"
#include "records/TarvelleLogr.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleSock.h"
#include "records/TarvelleStat.h"
#include "records/TarvelleSyst.h"
#include "support/RecordWires.h"

using namespace tarvelle;
using tarvelle::test::kProcWire;

namespace {

// Complete forms, tag first, written out by hand.
const Data kLogrWire{
    0x00, 0x00, 0x00, 0x80,                                  // tag 128
    0x00, 0x00, 0x00, 0x03,                                  // ctrl
    0x00, 0x00, 0x00, 0x2A,                                  // tran
    0x00, 0x00, 0x00, 0x08, 'o', 'n', 'e', '\n', 't', 'w', 'o', '\n',  // data
};

const Data kIntfWire{
    0x00, 0x00, 0x01, 0x00,                          // tag 256
    0x00, 0x00, 0x00, 0x04, 'e', 't', 'h', '0',      // name
    0x00, 0x00, 0x00, 0x00,                          // unit 0
    0x00, 0x00, 0x00, 0x06,                          // type 6
    0x00, 0x00, 0x00, 0x08, 'E', 't', 'h', 'e', 'r', 'n', 'e', 't',  // fullname
};

// 48 bytes: tag, id and five 8-byte counters, each sent high word first, so 00 00 00 01 00 00 00
// 02 reads as 2^32 + 2.
const Data kStatWire{
    0x00, 0x00, 0x04, 0x00,                          // tag 1024
    0x00, 0x00, 0x00, 0x09,                          // id 9
    0x00, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00,  // updt_sec
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,  // bytes_send 2^32 + 2
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,  // pckts_send
    0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,  // bytes_recv, top bit set
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,  // pckts_recv
};

// 39 bytes: each endpoint is a 4-byte address and a 2-byte port, and the payload is a length word
// followed by 3 bytes, so decoding consumes 35.
const Data kPcktWire{
    0x00, 0x00, 0x08, 0x00,                          // tag 2048
    0x00, 0x00, 0x00, 0x07,                          // id 7
    0x0A, 0x00, 0x00, 0x01, 0x00, 0x50,              // 10.0.0.1:80
    0xC0, 0xA8, 0x64, 0xC8, 0xFF, 0xFF,              // 192.168.100.200:65535
    0x00, 0x00, 0x00, 0x01,                          // direction 1
    0x00, 0x05, 0xF5, 0xE1, 0x00, 0x00, 0x00, 0x00,  // time
    0x00, 0x00, 0x00, 0x03, 0xDE, 0xAD, 0x01,        // data
};

// A zero data length means no blob at all, so an empty system record encodes to exactly these 16
// bytes.
const Data kEmptySystWire{
    0x00, 0x00, 0x02, 0x00,  // tag 512
    0x00, 0x00, 0x00, 0x00,  // ctrl
    0x00, 0x00, 0x00, 0x00,  // tran
    0x00, 0x00, 0x00, 0x00,  // data: none
};

// The wire member refers to the file-level fixtures, which live for the whole run; make builds a
// fresh record for each use.
struct RecordCase {
    const char* name;
    const Data& wire;
    std::function<std::shared_ptr<TarvelleObject>()> make;
};

const RecordCase kRecords[] = {
    {"proc", kProcWire, [] { return std::make_shared<TarvelleProc>(); }},
    {"logr", kLogrWire, [] { return std::make_shared<TarvelleLogr>(); }},
    {"intf", kIntfWire, [] { return std::make_shared<TarvelleIntf>(); }},
    {"stat", kStatWire, [] { return std::make_shared<TarvelleStat>(); }},
    {"pckt", kPcktWire, [] { return std::make_shared<TarvellePckt>(); }},
    {"syst", kEmptySystWire, [] { return std::make_shared<TarvelleSyst>(); }},
};

}  // namespace

TEST(EventRecords, FixturesDecodeAndEncodeBackUnchanged) {
    for (const RecordCase& c : kRecords) {
        auto r = c.make();
        // deserialize returns the number of bytes consumed after the offset, here everything past
        // the tag.
        EXPECT_EQ(r->deserialize(c.wire, 4), static_cast<std::int32_t>(c.wire.size() - 4)) << c.name;
        EXPECT_EQ(r->serialize(), c.wire) << c.name;
        // A copy encodes alike and is independent of its original.
        auto copy = std::dynamic_pointer_cast<TarvelleObject>(r->clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(typeid(*copy), typeid(*r)) << c.name;
        // The change goes to the copy's values whether or not the record has a ctrl field; the
        // original must still encode to the same bytes.
        copy->setObject(Value{std::uint32_t{99}}, "ctrl");
        EXPECT_EQ(r->serialize(), c.wire) << c.name;
    }
}

TEST(EventRecords, EveryShortInputIsMalformed) {
    for (const RecordCase& c : kRecords) {
        // Every length from the bare tag up to one byte short must be refused, never read past its
        // end.
        for (std::size_t n = 4; n < c.wire.size(); ++n) {
            auto r = c.make();
            EXPECT_EQ(r->deserialize(Data(c.wire.begin(), c.wire.begin() + n), 4), kMalformed)
                << c.name << " cut to " << n;
        }
    }
}

TEST(EventRecords, AbsentFieldsGoOutAsZeroAndEmpty) {
    // 16 bytes: tag 0x40 followed by 12 zero bytes. The packet form is 36 bytes: tag 0x800 and
    // zeros, one zero word standing for the absent payload.
    const Data emptyProc{0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Data emptyPckt{0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(TarvelleProc().serialize(), emptyProc);
    EXPECT_EQ(TarvellePckt().serialize(), emptyPckt);
    // 48 bytes: the tag, the id and five 8-byte counters, all written even when absent.
    EXPECT_EQ(TarvelleStat().serialize().size(), 48u);
    EXPECT_EQ(TarvelleSyst().serialize(), kEmptySystWire);
}

// kProcWire is 23 bytes: tag, pid, uid and "/bin/ls" with its 4-byte length. The parent pid is not
// part of it, so it reads back as none.
TEST(TarvelleProc, SevenBytePathIs23BytesAndParentStaysInMemory) {
    TarvelleProc p;
    p.setPid(1234);
    p.setUid(501);
    p.setPath("/bin/ls");
    p.setPPid(1);
    EXPECT_EQ(p.serialize(), kProcWire);
    EXPECT_EQ(p.ppid(), 1u);

    TarvelleProc back;
    ASSERT_EQ(back.deserialize(kProcWire, 4), 19);
    EXPECT_EQ(back.pid(), 1234u);
    EXPECT_EQ(back.uid(), 501u);
    EXPECT_EQ(back.path(), "/bin/ls");
    EXPECT_EQ(back.ppid(), std::nullopt);
    // Setting none removes the path instead of storing an empty one.
    back.setPath(std::nullopt);
    EXPECT_EQ(back.path(), std::nullopt);
}

TEST(TarvelleLogrIntf, Accessors) {
    TarvelleLogr l;
    ASSERT_GT(l.deserialize(kLogrWire, 4), 0);
    EXPECT_EQ(l.ctrl(), 3u);
    EXPECT_EQ(l.tran(), 42u);
    EXPECT_EQ(l.data(), "one\ntwo\n");

    TarvelleIntf i;
    ASSERT_GT(i.deserialize(kIntfWire, 4), 0);
    EXPECT_EQ(i.name(), "eth0");
    EXPECT_EQ(i.unit(), 0u);  // a zero that was sent is a value, not none
    EXPECT_EQ(i.type(), 6u);
    EXPECT_EQ(i.fullname(), "Ethernet");
    // Setting none removes the value, so unit reads as none again.
    i.setUnit(std::nullopt);
    EXPECT_EQ(i.unit(), std::nullopt);
}

TEST(TarvelleStat, CountersRoundTripUnderTheSameKeys) {
    TarvelleStat s;
    ASSERT_EQ(s.deserialize(kStatWire, 4), 44);
    EXPECT_EQ(s.statId(), 9u);
    // updt_sec arrives as 00 00 00 00 65 00 00 00; with the high word first that is 0x65000000.
    EXPECT_EQ(s.numberForKey("updt_sec"), 0x65000000u);
    EXPECT_EQ(s.bytesSend(), 0x100000002u);
    EXPECT_EQ(s.pcktsSend(), 3u);
    EXPECT_EQ(s.bytesRecv(), 0x8000000000000004u);
    EXPECT_EQ(s.pcktsRecv(), 5u);

    TarvelleStat again;
    ASSERT_EQ(again.deserialize(s.serialize(), 4), 44);
    // Re-encoding and decoding again yields the same value map, keys and all.
    EXPECT_EQ(again.values(), s.values());
}

TEST(TarvellePckt, FieldsAndReadableEndpoints) {
    TarvellePckt p;
    ASSERT_EQ(p.deserialize(kPcktWire, 4), 35);
    EXPECT_EQ(p.pcktId(), 7u);
    EXPECT_EQ(p.locPort(), 80u);
    EXPECT_EQ(p.remPort(), 65535u);
    EXPECT_EQ(p.direction(), 1u);
    EXPECT_EQ(p.time(), 0x0005F5E100000000u);
    ASSERT_NE(p.data(), nullptr);
    EXPECT_EQ(*p.data(), (Data{0xDE, 0xAD, 0x01}));
    EXPECT_EQ(p.hrLocAddrPort(), "10.00.00.01:80");
    EXPECT_EQ(p.hrRemAddrPort(), "192.168.100.200:65535");
    EXPECT_EQ(TarvellePckt().hrLocAddrPort(), "00.00.00.00:0");
}

TEST(TarvellePckt, EmptyPayloadIs36BytesAndStoresNoData) {
    // Dropping the 3 payload bytes and zeroing the low byte of their length word gives a packet
    // with an empty payload.
    Data wire(kPcktWire.begin(), kPcktWire.end() - 3);
    wire[wire.size() - 1] = 0;  // payload length 0
    ASSERT_EQ(wire.size(), 36u);
    TarvellePckt p;
    // A zero-length payload stores no "data" key at all, and encoding writes the zero length back.
    EXPECT_EQ(p.deserialize(wire, 4), 32);
    EXPECT_EQ(p.data(), nullptr);
    EXPECT_EQ(p.objectForKey("data"), std::nullopt);
    EXPECT_EQ(p.serialize(), wire);
}
