/*
 * Checks the message header and the process-wide transaction counter gTransId. An empty message
 * encodes to 44 bytes: tag 4, its transaction id, then zero words. A message with payload
 * round-trips, and a message cut short is refused. New messages draw ids starting at 1, distinct
 * across threads and never 0 after a wrap, while copies, clones and decoding keep the id without
 * moving the counter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "records/TarvelleMesg.h"

using namespace tarvelle;

TEST(TarvelleMesgDeathTest, FirstMessagesOfAProcessTakeOneThenTwo) {
    // A fresh process, so no earlier test has moved the counter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TarvelleMesg a;
            TarvelleMesg b;
            std::exit(a.tran() == 1 && b.tran() == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TarvelleMesg, EmptyHeaderIs44Bytes) {
    TarvelleMesg m;
    const Data wire = m.serialize();
    ASSERT_EQ(wire.size(), 44u);
    Data expected(44, 0);
    // Only the tag (4, in byte 3) and the big-endian transaction id in bytes 4 to 7 are nonzero
    // for a fresh message.
    expected[3] = 4;
    const std::uint32_t t = m.tran();
    expected[4] = static_cast<std::uint8_t>(t >> 24);
    expected[5] = static_cast<std::uint8_t>(t >> 16);
    expected[6] = static_cast<std::uint8_t>(t >> 8);
    expected[7] = static_cast<std::uint8_t>(t);
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(m.act3(), 0u);
}

TEST(TarvelleMesg, RoundTripWithData) {
    TarvelleMesg m;
    m.setAct1(Act1::kRule);
    m.setAct2(Act2::kSelect);
    m.setAct3(Act3::kEndOfRules);
    m.setArg1(1);
    m.setArg2(2);
    m.setArg3(3);
    m.setArg4(4);
    m.setArg5(0xFFFFFFFFu);
    m.setData(Data{'t', 'a', 'r', 'v'});
    const Data wire = m.serialize();
    // 44 header bytes plus the 4 data bytes.
    ASSERT_EQ(wire.size(), 48u);

    const std::uint32_t before = gTransId.load();
    // Built from an empty value map, so neither construction nor decoding draws an id; the counter
    // check below relies on that.
    auto back = std::make_shared<TarvelleMesg>(ValueMap{});
    EXPECT_EQ(back->deserialize(wire, 4), 44);  // 40 + n
    EXPECT_EQ(gTransId.load(), before);
    EXPECT_EQ(back->tran(), m.tran());
    EXPECT_EQ(back->act1(), Act1::kRule);
    EXPECT_EQ(back->act2(), Act2::kSelect);
    EXPECT_EQ(back->act3(), Act3::kEndOfRules);
    EXPECT_EQ(back->arg5(), 0xFFFFFFFFu);
    ASSERT_NE(back->data(), nullptr);
    EXPECT_EQ(*back->data(), (Data{'t', 'a', 'r', 'v'}));
    EXPECT_EQ(back->serialize(), wire);
}

TEST(TarvelleMesg, TruncatedHeaderIsMalformed) {
    TarvelleMesg m;
    m.setData(Data(10, 1));
    Data wire = m.serialize();
    TarvelleMesg back(ValueMap{});
    // 43 bytes cuts the header itself; dropping the last byte cuts the 10-byte payload.
    EXPECT_EQ(back.deserialize(Data(wire.begin(), wire.begin() + 43), 4), kMalformed);
    EXPECT_EQ(back.deserialize(Data(wire.begin(), wire.end() - 1), 4), kMalformed);
}

TEST(TarvelleMesg, CopyKeepsTransactionIdAndCounter) {
    TarvelleMesg m;
    m.setAct1(Act1::kSystem);
    const std::uint32_t before = gTransId.load();
    // Building from the values keeps the original's id rather than drawing a new one.
    TarvelleMesg copy(m.values());
    EXPECT_EQ(copy.tran(), m.tran());
    EXPECT_EQ(copy.act1(), Act1::kSystem);
    auto cloned = std::dynamic_pointer_cast<TarvelleMesg>(m.clone());
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(cloned->tran(), m.tran());
    EXPECT_EQ(gTransId.load(), before);
}

TEST(TarvelleMesg, ConcurrentMessagesTakeDistinctIds) {
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::vector<std::vector<std::uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kEach; ++i) ids[t].push_back(TarvelleMesg().tran());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::uint32_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    // 40000 messages from 8 threads must give 40000 different ids, so each draw must be atomic.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(TarvelleMesg, CounterWrapSkipsZero) {
    // This moves the shared counter for any later test in the same process.
    gTransId.store(UINT32_MAX - 1);
    EXPECT_EQ(TarvelleMesg().tran(), UINT32_MAX);
    EXPECT_EQ(TarvelleMesg().tran(), 1u);  // 0 asks for no reply, so it is never handed out
    EXPECT_EQ(nextTransId(), 2u);
}
