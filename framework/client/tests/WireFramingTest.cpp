/*
 * Tests the framing of transactions on the byte stream in both directions. FrameReader turns
 * length-prefixed records, fed in any pieces, back into transactions. frameTransaction writes a
 * transaction as a header record, an optional body record and a terminator. The reader tests feed
 * each stream whole, a byte at a time or in seeded random pieces, and drain next() after every
 * feed, because one feed can complete several records. Other cases pin the exact exception, name
 * and reason for broken or oversized records, the inclusive size limit, bounded storage, and that
 * framed output reads back to the same message.
 */
#include <gtest/gtest.h>

#include <random>
#include <typeinfo>

#include "ProbeRecords.h"
#include "client/TarvelleException.h"
#include "client/WireFraming.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// How readAll cuts a stream: all at once, one byte per feed, or pieces of 1 to 23 bytes from a
// fixed seed.
enum class Pieces { Whole, OneByte, Random };

// Advances only by the count feed() reports as taken, and drains next() after each feed until no
// whole record is left; a stream must end on a record boundary or the held() check below fails.
std::vector<TransRef> readAll(const Data& stream, Pieces pieces, std::size_t limit = kDefaultReadBufferLimit) {
    std::vector<TransRef> got;
    FrameReader reader(limit);
    auto deliver = [&got](TransRef t) { got.push_back(std::move(t)); };
    // Fixed seed 7 makes the Random split the same on every run, so a failure repeats.
    std::mt19937 rng(7);
    std::size_t off = 0;
    while (off < stream.size()) {
        std::size_t n = stream.size() - off;
        if (pieces == Pieces::OneByte) n = 1;
        if (pieces == Pieces::Random) n = std::min(n, std::uniform_int_distribution<std::size_t>(1, 23)(rng));
        off += reader.feed(ByteView(stream.data() + off, n));
        // next() returns true for each record it consumes, whether or not that record delivered a
        // transaction, so this loop stops only when no whole record is held.
        while (reader.next(deliver)) {
        }
    }
    // A nonzero count means bytes were left mid-record when the stream ran out.
    EXPECT_EQ(reader.held(), 0u);
    return got;
}

// What one delivered transaction should be: tran, act1 and body text ("" = no body).
struct Expect {
    std::uint32_t tran;
    std::uint32_t act1;
    const char* body;
};

// One reader case: a named byte stream and the transactions it must give, in order.
struct StreamCase {
    const char* name;
    Data stream;
    std::vector<Expect> expected;
};

// The cases cover the following: the probe act1 keeps a bodiless message while act1 16 and act1 0
// give nothing. A record with an unknown tag is skipped and never becomes a body. A body with no
// message before it is paired with an empty message of tran 0 and act1 0.
std::vector<StreamCase> streamCases() {
    return {
        {"message, three rules, terminator",
         concat({wireMesg(kRuleProbeAct1, 11), wireRule("a"), wireRule("bb"), wireRule("ccc"), terminator()}),
         {{11, kRuleProbeAct1, "a"}, {11, kRuleProbeAct1, "bb"}, {11, kRuleProbeAct1, "ccc"}}},
        {"bodiless message of a registered act1", concat({wireMesg(kRuleProbeAct1, 12), terminator()}),
         {{12, kRuleProbeAct1, ""}}},
        {"bodiless DNS message gives nothing", concat({wireMesg(16, 13), terminator()}), {}},
        {"bodiless message of act1 0 gives nothing", concat({wireMesg(0, 14), terminator()}), {}},
        {"unknown tag is skipped and is no body",
         concat({wireMesg(kRuleProbeAct1, 15), wireRecord(concat({{0, 1, 0xFF, 0xFF}, Data(30, 0xAB)})), terminator()}),
         {{15, kRuleProbeAct1, ""}}},
        {"body before any message gets an empty message", concat({wireRule("orphan"), terminator()}),
         {{0, 0, "orphan"}}},
        {"terminator alone gives nothing", terminator(), {}},
        {"two messages in a row",
         concat({wireMesg(kRuleProbeAct1, 16), terminator(), wireMesg(kRuleProbeAct1, 17), wireRule("x"),
                 terminator()}),
         {{16, kRuleProbeAct1, ""}, {17, kRuleProbeAct1, "x"}}},
    };
}

}  // namespace

// Every case must give the same transactions under every piece mode, so splitting the stream never
// changes the result.
TEST(FrameReader, StreamsGiveTheirTransactionsInAnyPieces) {
    for (const StreamCase& c : streamCases()) {
        for (Pieces pieces : {Pieces::Whole, Pieces::OneByte, Pieces::Random}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", pieces " << static_cast<int>(pieces));
            std::vector<TransRef> got = readAll(c.stream, pieces);
            ASSERT_EQ(got.size(), c.expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_NE(got[i]->mesg(), nullptr);
                EXPECT_EQ(got[i]->mesg()->tran(), c.expected[i].tran);
                EXPECT_EQ(got[i]->mesg()->act1(), c.expected[i].act1);
                // Bodiless messages of the probe act1 also come back as RuleProbeTrans, with
                // record() null.
                auto typed = std::dynamic_pointer_cast<RuleProbeTrans>(got[i]);
                ASSERT_NE(typed, nullptr);
                // A body string whose first character is its terminating zero marks a case with no
                // body record.
                if (*c.expected[i].body) {
                    ASSERT_NE(typed->record(), nullptr);
                    EXPECT_EQ(typed->record()->text(), c.expected[i].body);
                } else {
                    EXPECT_EQ(typed->record(), nullptr);
                }
            }
        }
    }
}

// Two rule records after one header give two transactions holding the same message object,
// compared by pointer.
TEST(FrameReader, BodiesOfOneMessageShareIt) {
    auto got = readAll(concat({wireMesg(kRuleProbeAct1, 5), wireRule("a"), wireRule("b"), terminator()}), Pieces::Whole);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->mesg(), got[1]->mesg());
}

TEST(FrameReader, PeerSideKeepsBodilessMessagesOfAnyAct1) {
    // The kernel peer must see DNS handler registrations, which come without body.
    FrameReader reader;
    // With this flag set, the bodiless act1 16 message, which the default reader drops, is
    // delivered with body() null.
    reader.setKeepUnknownBodiless(true);
    std::vector<TransRef> got;
    const Data stream = concat({wireMesg(16, 31), terminator(), wireMesg(kRuleProbeAct1, 32), terminator()});
    reader.feed(ByteView(stream.data(), stream.size()));
    while (reader.next([&got](TransRef t) { got.push_back(std::move(t)); })) {
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->mesg()->act1(), 16u);
    EXPECT_EQ(got[0]->mesg()->tran(), 31u);
    EXPECT_EQ(got[0]->body(), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<RuleProbeTrans>(got[1]), nullptr);
}

// Decoding a received header must leave the global counter gTransId where it was.
TEST(FrameReader, ReceivingAHeaderTakesNoTransactionId) {
    const std::uint32_t before = gTransId.load();
    readAll(concat({wireMesg(kRuleProbeAct1, 99), terminator()}), Pieces::Whole);
    EXPECT_EQ(gTransId.load(), before);
}

TEST(FrameReader, RecordWaitsUntilItIsWhole) {
    const Data stream = concat({wireMesg(kRuleProbeAct1, 3), wireRule("abc")});
    FrameReader reader;
    int delivered = 0;
    auto deliver = [&delivered](TransRef) { ++delivered; };
    reader.feed(ByteView(stream.data(), 47));  // the 48-byte header record minus its last byte
    EXPECT_FALSE(reader.next(deliver));
    // All fed bytes stay held until the record completes; no part of it is consumed early.
    EXPECT_EQ(reader.held(), 47u);
    reader.feed(ByteView(stream.data() + 47, stream.size() - 47));
    EXPECT_TRUE(reader.next(deliver));  // the header
    EXPECT_TRUE(reader.next(deliver));  // the rule
    // Two records were consumed, but only the rule delivered: the header alone completes a next()
    // call without delivering.
    EXPECT_EQ(delivered, 1);
}

// Each case must throw under both whole and one-byte feeding, with the exact class, name() and
// reason(). The "instead of" figure counts record bytes after the tag. For example, the rule here
// serializes to 100 bytes (tag 4, text length 4, text 92), the 4 extra bytes make 104, and the
// reason reports 100.
TEST(FrameReader, BrokenStreamsRaiseTheirNamedExceptions) {
    // A rule record of 100 payload bytes whose decoder uses 96: a 92-byte text, then 4 more bytes.
    Data shortRule = RuleProbe(std::string(92, 'r')).serialize();
    shortRule.insert(shortRule.end(), 4, 0);
    // A header with 4 bytes after its empty data blob.
    Data longMesg = TarvelleMesg(ValueMap{}).serialize();
    longMesg.insert(longMesg.end(), 4, 0);
    // A header cut short: its data blob announces more than there is.
    Data cutMesg = TarvelleMesg(ValueMap{}).serialize();
    // The header ends in its data blob's length word, whose low byte is the last byte; making it 9
    // with no bytes after it makes the decoder report -1 bytes used.
    cutMesg[cutMesg.size() - 1] = 9;
    Data oversize;
    // A record's size is its length word plus 8 (the length word and the tag), so 100000 - 8 + 1
    // gives a 100001-byte record, one over the default limit.
    putWord(oversize, 100000 - 8 + 1);
    putWord(oversize, kRuleProbeTag);
    Data huge;
    putWord(huge, 0xFFFFFFFF);  // 8 + L must not wrap to something small
    putWord(huge, kRuleProbeTag);

    struct Case {
        const char* name;
        Data stream;
        const char* exception;
        const std::type_info& type;
        const char* reason;
    } cases[] = {
        {"rule decoded short", concat({wireMesg(kRuleProbeAct1, 1), wireRecord(shortRule)}),
         "RuleProbeDeserializeException", typeid(DeserializeException),
         "-[Tarvelle readLoop].. used 96 bytes instead of 100"},
        {"header with trailing bytes", wireRecord(longMesg), "TarvelleMesgDeserializeException",
         typeid(DeserializeException), "-[Tarvelle readLoop].. used 40 bytes instead of 44"},
        {"header cut short", wireRecord(cutMesg), "TarvelleMesgDeserializeException", typeid(DeserializeException),
         "-[Tarvelle readLoop].. used -1 bytes instead of 40"},
        {"record one byte over the limit", oversize, "RecordSizeException", typeid(RecordSizeException),
         "-[Tarvelle readLoop].. record of 100001 bytes exceeds the limit of 100000"},
        {"length word near 2^32", huge, "RecordSizeException", typeid(RecordSizeException),
         "-[Tarvelle readLoop].. record of 4294967303 bytes exceeds the limit of 100000"},
    };
    for (const Case& c : cases) {
        for (Pieces pieces : {Pieces::Whole, Pieces::OneByte}) {
            SCOPED_TRACE(c.name);
            FrameReader reader;
            try {
                for (std::size_t off = 0; off < c.stream.size();) {
                    const std::size_t n = pieces == Pieces::Whole ? c.stream.size() : 1;
                    off += reader.feed(ByteView(c.stream.data() + off, std::min(n, c.stream.size() - off)));
                    while (reader.next([](TransRef) {})) {
                    }
                }
                // Reached only when the whole stream was fed and drained without a throw.
                ADD_FAILURE() << "no exception";
            } catch (const TarvelleException& e) {
                // typeid of the caught reference gives the dynamic type, so a subclass of the
                // expected type also fails here.
                EXPECT_EQ(typeid(e), c.type);
                EXPECT_EQ(e.name(), c.exception);
                EXPECT_EQ(e.reason(), c.reason);
            }
        }
    }
}

// The limit is inclusive: a record of exactly 100000 bytes, fed in random pieces, is accepted.
TEST(FrameReader, RecordOfExactlyTheLimitIsAccepted) {
    const Data rule = wireRule(std::string(100000 - 12, 'x'));  // length word, tag, text length word, text
    ASSERT_EQ(rule.size(), 100000u);
    auto got = readAll(concat({wireMesg(kRuleProbeAct1, 2), rule, terminator()}), Pieces::Random);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<RuleProbeTrans>(got[0])->record()->text().size(), 100000u - 12);
}

TEST(FrameReader, StorageStaysBoundedUnderSteadyTraffic) {
    // Pieces that always leave part of a record behind: the held bytes never
    // reach zero, so only compaction keeps the storage from creeping upward.
    const std::size_t limit = 1000;
    const Data one = concat({wireMesg(kRuleProbeAct1, 1), wireRule(std::string(50, 'q')), terminator()});
    FrameReader reader(limit);
    std::size_t delivered = 0;
    auto deliver = [&delivered](TransRef) { ++delivered; };
    std::mt19937 rng(3);
    Data stream;
    for (int i = 0; i < 5000; ++i) stream.insert(stream.end(), one.begin(), one.end());
    std::size_t maxCapacity = 0;
    for (std::size_t off = 0; off < stream.size();) {
        const std::size_t n = std::min(stream.size() - off, std::uniform_int_distribution<std::size_t>(1, 300)(rng));
        off += reader.feed(ByteView(stream.data() + off, n));
        while (reader.next(deliver)) {
        }
        maxCapacity = std::max(maxCapacity, reader.capacity());
    }
    EXPECT_EQ(delivered, 5000u);
    // Across 5000 messages in pieces of 1 to 300 bytes, capacity after each drain must never pass
    // twice the read limit.
    EXPECT_LE(maxCapacity, 2 * limit);
}

// The expected bytes are length word 40, the word 4, the tran the message got at construction,
// then 44 zero bytes. Of those, 36 finish the 48-byte header record and 8 are the terminator.
TEST(WireFrame, BareRequestIs56Bytes) {
    auto mesg = std::make_shared<TarvelleMesg>();
    const std::uint32_t tran = mesg->tran();
    Data out;
    ASSERT_TRUE(frameTransaction(Transaction(mesg), out));
    Data expected;
    putWord(expected, 40);
    putWord(expected, 4);
    putWord(expected, tran);
    expected.insert(expected.end(), 9 * 4 + 8, 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.size(), 56u);
}

// Each way of having or lacking a body must frame to one of two hand-built streams. A present
// record and ready serialized bytes give the body stream. A null record, the no-body flag and
// absent ready bytes give the bodiless stream.
TEST(WireFrame, BodyForms) {
    auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
    auto body = std::make_shared<RuleProbe>(std::string(15, 'p'));  // 23 bytes serialized
    const Data header = wireRecord(mesg->serialize());
    const Data withBody = concat({header, wireRecord(body->serialize()), terminator()});
    const Data alone = concat({header, terminator()});
    ASSERT_EQ(body->serialize().size(), 23u);
    EXPECT_EQ(withBody[header.size() + 3], 19);  // length word: 23 - 4

    // The no-body flag wins over a present record: this transaction frames as the bodiless stream.
    RuleProbeTrans noBodyFlag(mesg, body);
    noBodyFlag.setNoBody(true);
    struct Case {
        const char* name;
        const Transaction& trans;
        Data expected;
    } cases[] = {
        {"body", RuleProbeTrans(mesg, body), withBody},
        {"no body record", RuleProbeTrans(mesg, nullptr), alone},
        {"no-body flag", noBodyFlag, alone},
        {"ready-made bytes", EasyTrans(mesg, body->serialize()), withBody},
        {"no ready-made bytes", EasyTrans(mesg, std::nullopt), alone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Data out;
        EXPECT_TRUE(frameTransaction(c.trans, out));
        EXPECT_EQ(out, c.expected);
    }
}

// A refused transaction must add nothing to the output, not even its header. The oversized case
// has a 100000-character text, which serializes to 100008 bytes and makes a 100012-byte record,
// above the 100000 limit.
TEST(WireFrame, UnframeableTransactionsAreRefusedWhole) {
    auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
    struct Case {
        const char* name;
        TransRef trans;
    } cases[] = {
        {"no message", std::make_shared<Transaction>()},
        // A 4-byte body would go out with length word 0: a terminator.
        {"body of only a tag", std::make_shared<EasyTrans>(mesg, Data{0, 0, 0, 8})},
        {"body shorter than a tag", std::make_shared<EasyTrans>(mesg, Data{1})},
        {"body over the peer's limit", std::make_shared<RuleProbeTrans>(
                                           mesg, std::make_shared<RuleProbe>(std::string(100000, 'z')))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset bytes show that frameTransaction appends to the buffer rather than overwriting
        // it.
        Data out{1, 2, 3};
        EXPECT_FALSE(frameTransaction(*c.trans, out));
        EXPECT_EQ(out, (Data{1, 2, 3}));
    }
}

// Round trip with act1, arg3 and data set: the rebuilt header must serialize to the same bytes,
// and the body text must survive.
TEST(WireFrame, FramedTransactionsReadBack) {
    auto mesg = std::make_shared<TarvelleMesg>();
    mesg->setAct1(kRuleProbeAct1);
    mesg->setArg3(77);
    mesg->setData(Data{'n', 'a', 'm', 'e'});
    Data stream;
    ASSERT_TRUE(frameTransaction(RuleProbeTrans(mesg, std::make_shared<RuleProbe>("hello")), stream));
    auto got = readAll(stream, Pieces::Random);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->mesg()->serialize(), mesg->serialize());
    EXPECT_EQ(std::dynamic_pointer_cast<RuleProbeTrans>(got[0])->record()->text(), "hello");
}
