/*
 * Tests how TarvelleSock decodes socket event records. A record is a fixed big-endian layout of
 * 32-bit words, 16-bit ports and length-prefixed strings, and a zero-length string reads back as
 * absent. A static path-lookup hook, installed per test by LookupScope, supplies a process's
 * executable path. The tests check that the hook runs only from resolveApplication, only when the
 * record sent no path, and only for pids that are positive as pid_t. They also check that
 * truncated or overlong input is rejected and that wireForm rebuilds the tagged bytes exactly.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "records/TarvelleSock.h"

using namespace tarvelle;

namespace {

// Socket record after its tag, every string empty: 48 bytes.
const Data kBareSock{
    0x00, 0x00, 0x00, 0x11,  // uniqueid 17
    0x00, 0x00, 0x00, 0x06,  // proto 6
    0xC0, 0xA8, 0x01, 0x02,  // local_addr 192.168.1.2
    0x1F, 0x90,              // local_port 8080
    0x0A, 0x00, 0x00, 0x01,  // remote_addr 10.0.0.1
    0x00, 0x50,              // remote_port 80
    0x00, 0x00, 0x00, 0x00,  // local_name ""
    0x00, 0x00, 0x00, 0x00,  // remote_name ""
    0x00, 0x00, 0x00, 0x00,  // interface ""
    0x00, 0x00, 0x00, 0x02,  // direction 2
    0x00, 0x00, 0x04, 0xD2,  // pid 1234
    0x00, 0x00, 0x01, 0xF5,  // uid 501
    0x00, 0x00, 0x00, 0x00,  // proc_path ""
};

// The same event with every text sent, the tag in front.
const Data kFullSock{
    0x00, 0x00, 0x00, 0x01,                                  // tag 1
    0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x06,          // uniqueid, proto
    0x7F, 0x00, 0x00, 0x01, 0x1F, 0x90,                      // 127.0.0.1:8080
    0x5D, 0xB8, 0xD8, 0x22, 0x01, 0xBB,                      // 93.184.216.34:443
    0x00, 0x00, 0x00, 0x02, 'l', 'o',                        // local_name
    0x00, 0x00, 0x00, 0x0B, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g',
    0x00, 0x00, 0x00, 0x04, 'e', 't', 'h', '0',              // interface
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x04, 0xD2,          // direction 2, pid 1234
    0x00, 0x00, 0x03, 0xE8,                                  // uid 1000
    0x00, 0x00, 0x00, 0x07, '/', 'b', 'i', 'n', '/', 's', 'h',  // proc_path
};

// The pid word starts at offset 36: 4+4+4+2+4+2 = 20 bytes of fixed fields, three empty strings at
// 4 bytes each (32), then the direction word (36). Bytes are written high first, so 1234 =
// 0x000004D2 becomes 00 00 04 D2.
Data withPid(std::uint32_t pid) {
    Data d = kBareSock;
    d[36] = static_cast<std::uint8_t>(pid >> 24);
    d[37] = static_cast<std::uint8_t>(pid >> 16);
    d[38] = static_cast<std::uint8_t>(pid >> 8);
    d[39] = static_cast<std::uint8_t>(pid);
    return d;
}

// Installs a path lookup for one test and records what it was asked.
struct LookupScope {
    // Each pid the hook was called with, in call order. An empty vector proves no lookup happened.
    std::vector<pid_t> asked;
    explicit LookupScope(std::function<std::optional<std::string>(pid_t)> answer) {
        // The hook writes into this object, so the scope must stay alive while any record in the
        // test resolves its path.
        TarvelleSock::setPathLookup([this, answer](pid_t pid) {
            asked.push_back(pid);
            return answer(pid);
        });
    }
    // Clearing the hook here means the next test starts with no lookup installed, as the
    // bare-record test relies on.
    ~LookupScope() { TarvelleSock::setPathLookup(nullptr); }
};

}  // namespace

TEST(TarvelleSock, BareRecordIs48BytesAfterTheTag) {
    TarvelleSock s;
    // The return value is the count of bytes consumed, and the tag is not part of it.
    ASSERT_EQ(s.deserialize(kBareSock, 0), 48);
    EXPECT_EQ(s.getUniqueId(), 17u);
    EXPECT_EQ(s.getProtocol(), 6u);
    EXPECT_EQ(s.getLocalAddr(), 0xC0A80102u);
    EXPECT_EQ(s.getLocalPort(), 8080u);
    EXPECT_EQ(s.getRemoteAddr(), 0x0A000001u);
    EXPECT_EQ(s.getRemotePort(), 80u);
    EXPECT_EQ(s.getDirection(), 2u);
    EXPECT_EQ(s.getProcessId(), 1234u);
    EXPECT_EQ(s.getUserId(), 501u);
    // A zero-length string decodes as nullopt, not as an empty string.
    EXPECT_EQ(s.getLocalName(), std::nullopt);
    EXPECT_EQ(s.getRemoteName(), std::nullopt);
    EXPECT_EQ(s.getInterface(), std::nullopt);
    EXPECT_EQ(s.getApplication(), std::nullopt);  // no lookup installed
    EXPECT_EQ(s.getLocalAddrReadable(), "192.168.1.2");
    EXPECT_EQ(s.getRemoteAddrReadable(), "10.0.0.1");
}

TEST(TarvelleSock, FullRecordAtAnOffsetAndSentPathIsNeverLookedUp) {
    LookupScope lookup([](pid_t) { return std::optional<std::string>("/stale"); });
    TarvelleSock s;
    // Offset 4 skips the tag. The buffer is 76 bytes, so 72 are consumed after the offset.
    ASSERT_EQ(s.deserialize(kFullSock, 4), static_cast<std::int32_t>(kFullSock.size() - 4));
    // The record already carries /bin/sh, so the hook's "/stale" answer must not replace it.
    s.resolveApplication();
    EXPECT_EQ(s.getLocalName(), "lo");
    EXPECT_EQ(s.getRemoteName(), "example.org");
    EXPECT_EQ(s.getInterface(), "eth0");
    EXPECT_EQ(s.getUserId(), 1000u);
    EXPECT_EQ(s.getApplication(), "/bin/sh");
    EXPECT_EQ(s.getRemoteAddrReadable(), "93.184.216.34");
    EXPECT_EQ(s.getRemotePort(), 443u);
    EXPECT_TRUE(lookup.asked.empty());
}

// Decoding does no I/O: the path is looked up only when a reader asks for it.
TEST(TarvelleSock, MissingPathIsFilledOnlyForRealProcessesWhenAsked) {
    struct Case {
        std::uint32_t pid;
        bool asked;
    };
    // As pid_t, 0x80000000 and 0xFFFFFFFF are negative. Together with 0, they must never reach the
    // hook.
    const Case cases[] = {{1234, true}, {1, true}, {0, false}, {0x80000000u, false}, {0xFFFFFFFFu, false}};
    for (const Case& c : cases) {
        LookupScope lookup([](pid_t pid) { return std::optional<std::string>("/proc/" + std::to_string(pid)); });
        TarvelleSock s;
        EXPECT_EQ(s.deserialize(withPid(c.pid), 0), 48) << c.pid;
        // Decoding alone never calls the hook, even for a real pid.
        EXPECT_TRUE(lookup.asked.empty()) << c.pid;
        EXPECT_EQ(s.getApplication(), std::nullopt) << c.pid;
        s.resolveApplication();
        if (c.asked) {
            // Exactly one call, carrying the record's own pid.
            EXPECT_EQ(lookup.asked, std::vector<pid_t>{static_cast<pid_t>(c.pid)});
            EXPECT_EQ(s.getApplication(), "/proc/" + std::to_string(c.pid));
        } else {
            EXPECT_TRUE(lookup.asked.empty()) << c.pid;
            EXPECT_EQ(s.getApplication(), std::nullopt) << c.pid;
        }
    }
}

TEST(TarvelleSock, FailedLookupLeavesThePathAbsentAndTheRecordValid) {
    {
        LookupScope none([](pid_t) { return std::nullopt; });
        TarvelleSock s;
        EXPECT_EQ(s.deserialize(kBareSock, 0), 48);
        s.resolveApplication();
        EXPECT_EQ(s.getApplication(), std::nullopt);
    }
    {
        // The exception must not escape resolveApplication, and the decoded fields stay usable.
        LookupScope failing([](pid_t) -> std::optional<std::string> { throw std::runtime_error("helper gone"); });
        TarvelleSock s;
        EXPECT_EQ(s.deserialize(kBareSock, 0), 48);
        s.resolveApplication();
        EXPECT_EQ(s.getApplication(), std::nullopt);
    }
}

TEST(TarvelleSock, ShortOrOverlongInputIsMalformedAndNotLookedUp) {
    LookupScope lookup([](pid_t) { return std::optional<std::string>("/x"); });
    // Every prefix from 0 to 47 bytes is incomplete, so each one must fail rather than read past
    // the end.
    for (std::size_t n = 0; n < kBareSock.size(); ++n) {
        TarvelleSock s;
        EXPECT_EQ(s.deserialize(Data(kBareSock.begin(), kBareSock.begin() + n), 0), kMalformed) << n;
    }
    Data overlong = kBareSock;
    // Byte 47 is the low byte of the last length word, so the record claims 16 path bytes where
    // none follow.
    overlong[47] = 0x10;  // proc_path announces 16 bytes that are not there
    TarvelleSock s;
    EXPECT_EQ(s.deserialize(overlong, 0), kMalformed);
    // No failed decode triggered any lookup.
    EXPECT_TRUE(lookup.asked.empty());
}

TEST(TarvelleSock, KernelSideFormReadsBackAsTheSameRecord) {
    TarvelleSock s;
    ASSERT_EQ(s.deserialize(kFullSock, 4), static_cast<std::int32_t>(kFullSock.size() - 4));
    // The output includes the tag, so it matches the whole fixture byte for byte, not just the
    // part after offset 4.
    EXPECT_EQ(s.wireForm(), kFullSock);
    EXPECT_TRUE(s.serialize().empty());  // clients still never send one
    TarvelleSock bare;
    ASSERT_EQ(bare.deserialize(kBareSock, 0), 48);
    // 4 tag bytes plus the 48-byte body.
    EXPECT_EQ(bare.wireForm().size(), 4u + 48u);
}
