/*
 * Tests drive a Tarvelle client against a FakePeer that sits on the other end of its connection.
 * The ClientTest fixture builds a fresh client whose default handler is a Collector, and
 * startConnected starts the client and has the peer accept. Each test then either feeds bytes from
 * the peer or queues transactions for the peer to read. Many checks end a batch with a reply
 * carrying a high "sentinel" tran and wait for the collector to hear it, so everything sent before
 * it has been handled. Printed reports are checked through captured stdout.
 */
#include <fcntl.h>

#include <map>
#include <optional>
#include <set>
#include <thread>

#include "ClientTestSupport.h"
#include "client/TarvelleException.h"
#include "records/TarvelleSock.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { makeClient(fastSettings()); }

    void makeClient(const ClientSettings& settings) {
        // The old client is destroyed, which the destruction test shows also stops it, before the
        // new one is built, so two clients never exist at once against the same peer.
        client.reset();
        client = std::make_unique<Tarvelle>(settings);
        // Every transaction with no registered handler for its tran ends up in the collector,
        // which is what most checks below read.
        client->setDefaultHandler(collector, Transaction::selector(&Collector::heard));
    }
    // These are ASSERTs inside a helper, so a failure returns only from this function; callers
    // carry on after it.
    void startConnected() {
        ASSERT_TRUE(client->start());
        ASSERT_TRUE(peer.accept());
    }
    // Builds a rule-probe transaction carrying the text as its record; the message supplies its
    // own tran, which tests later read back with mesg()->tran().
    static TransRef request(const std::string& text) {
        auto mesg = std::make_shared<TarvelleMesg>();
        mesg->setAct1(kRuleProbeAct1);
        return std::make_shared<RuleProbeTrans>(mesg, std::make_shared<RuleProbe>(text));
    }
    // A reply the peer sends: bodiless, so the probe kind makes one transaction of it.
    static Data reply(std::uint32_t tran) { return concat({wireMesg(kRuleProbeAct1, tran), terminator()}); }

    // Members are destroyed in reverse order, so the client goes first, before the collector, peer
    // and root it depends on.
    RunRoot root;
    FakePeer peer;
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
    std::unique_ptr<Tarvelle> client;
};

// The count is atomic because callbacks run on the client's threads while the test reads it; raise
// counts first and then throws, to show a throwing callback is still called again later.
struct Listener {
    std::atomic<int> calls{0};
    void heard(const TransRef&, const Transaction::Context&) { ++calls; }
    void raise(const TransRef&, const Transaction::Context&) {
        ++calls;
        throw AddTransException("Queue is full");
    }
};

// The tran is the key handlers are registered and deleted under; a null listener leaves the
// transaction without a callback, for lookups, deletions or setting a callback afterwards.
TransRef handlerFor(std::uint32_t tran, const std::shared_ptr<Listener>& listener,
                    void (Listener::*method)(const TransRef&, const Transaction::Context&) = &Listener::heard) {
    auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
    mesg->setTran(tran);
    auto t = std::make_shared<Transaction>(mesg);
    if (listener) t->setCallback(listener, method);
    return t;
}

}  // namespace

// Two threads race to be first to call getInstance; both must get the same object, and so must a
// later call.
TEST(TarvelleInstance, OnePerProcessEvenWhenTwoThreadsAskFirst) {
    Tarvelle* seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = &Tarvelle::getInstance(); });
    std::thread b([&] { seen[1] = &Tarvelle::getInstance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &Tarvelle::getInstance());
    // The queue semaphores' names are dropped as soon as they are opened.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        EXPECT_EQ(entry.path().filename().string().find("sem.vt_"), std::string::npos) << entry.path();
}

TEST_F(ClientTest, ReceivedStreamsBecomeTransactions) {
    // A record of a kind the client has no decoder for; the case using it expects it to be skipped
    // and the rest of the message still delivered.
    Data unknown = wireRecord(concat({{0, 1, 0xFF, 0xFF}, Data(12, 1)}));
    // Each case lists the transactions the collector should hear before the sentinel reply, in
    // order; the act1 16 case expects none at all.
    struct Case {
        const char* name;
        Data stream;
        std::vector<std::pair<std::uint32_t, std::string>> expected;  // tran, body text ("" none)
    } cases[] = {
        {"three rules",
         concat({wireMesg(kRuleProbeAct1, 21), wireRule("a"), wireRule("b"), wireRule("c"), terminator()}),
         {{21, "a"}, {21, "b"}, {21, "c"}}},
        {"bodiless registered act1", reply(22), {{22, ""}}},
        {"bodiless act1 16", concat({wireMesg(16, 23), terminator()}), {}},
        {"unknown tag skipped", concat({wireMesg(kRuleProbeAct1, 24), unknown, terminator()}), {{24, ""}}},
    };
    startConnected();
    // Sentinels start far above the case trans (21 to 24), so until() can't stop early on a case's
    // own transaction.
    std::uint32_t sentinel = 0x5E000000;
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
            // Every stream is followed by a fresh sentinel reply; until() returns what was heard
            // before it, excluding the sentinel itself, as the size checks rely on.
            peer.send(concat({c.stream, reply(++sentinel)}), piece);
            std::optional<std::vector<TransRef>> got = collector->until(sentinel);
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), c.expected.size());
            for (std::size_t i = 0; i < got->size(); ++i) {
                auto t = std::dynamic_pointer_cast<RuleProbeTrans>((*got)[i]);
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->mesg()->tran(), c.expected[i].first);
                // Transactions without a record compare against the empty string, matching the ""
                // entries in the cases.
                EXPECT_EQ(t->record() ? t->record()->text() : "", c.expected[i].second);
            }
        }
    }
    // None of the streams, including the unknown tag, may have stopped the client.
    EXPECT_TRUE(client->isStarted());
}

// Callbacks run as records are cut from each read: whatever the reads hold
// (many messages, or a header or body split between two), every handler hears
// in arrival order, registered ones and the default handler alike.
TEST_F(ClientTest, CallbacksKeepArrivalOrderAcrossHandlersAndReads) {
    // Trans 60 and 61 get registered handlers and 62 falls to the default handler, but all three
    // call the same collector, so one list shows the order across all of them.
    for (std::uint32_t tran : {60u, 61u}) {
        auto handler = handlerFor(tran, nullptr);
        handler->setCallback(collector, &Collector::heard);
        client->addLocalTransHandler(handler);
    }
    Data stream;
    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i) {
        const std::uint32_t tran = 60 + static_cast<std::uint32_t>(i % 3);  // 62: the default handler
        // The i % 7 dots vary body lengths by 0 to 6 bytes, so each piece size below splits
        // headers and bodies in shifting places; for i = 9 the text is "9..".
        stream = concat({stream, wireMesg(kRuleProbeAct1, tran), wireRule(std::to_string(i) + std::string(i % 7, '.')),
                         terminator()});
    }
    startConnected();
    std::uint32_t sentinel = 0x5F000000;
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{1000}}) {
        SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
        peer.send(concat({stream, reply(++sentinel)}), piece);
        // A longer wait, since 300 messages in 1-byte pieces take many reads.
        std::optional<std::vector<TransRef>> got = collector->until(sentinel, 5000ms);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), std::size_t{kMessages});
        for (int i = 0; i < kMessages; ++i) {
            auto t = std::dynamic_pointer_cast<RuleProbeTrans>((*got)[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(t && t->record());
            EXPECT_EQ(t->mesg()->tran(), 60 + static_cast<std::uint32_t>(i % 3));
            EXPECT_EQ(t->record()->text(), std::to_string(i) + std::string(i % 7, '.'));
        }
    }
    // One put in the receive queue by hand is handed out too.
    auto byHand = std::make_shared<TarvelleMesg>(ValueMap{});
    // A transaction queued directly, then a peer reply with the next tran; both must reach the
    // collector, the queued one first.
    byHand->setTran(++sentinel);
    client->addTransToRecvQueue(std::make_shared<Transaction>(byHand));
    peer.send(reply(sentinel + 1));
    EXPECT_TRUE(collector->until(sentinel));
    EXPECT_TRUE(collector->until(sentinel + 1));
}

TEST_F(ClientTest, BareRequestOnTheWire) {
    startConnected();
    auto mesg = std::make_shared<TarvelleMesg>();
    client->addTransToSendQueue(std::make_shared<Transaction>(mesg));
    Data expected;
    // Three words then 44 zero bytes: 12 + 44 = 56, exactly the length read back, so no extra
    // bytes may come before the comparison.
    putWord(expected, 40);
    putWord(expected, 4);
    putWord(expected, mesg->tran());
    expected.insert(expected.end(), 44, 0);
    EXPECT_EQ(peer.read(56), expected);
}

TEST_F(ClientTest, BrokenStreamsStopTheClient) {
    // Four zero bytes appended after a serialized probe make the record longer than what decoding
    // consumes; the expected report gives 96 bytes used of 100.
    Data shortRule = RuleProbe(std::string(92, 'r')).serialize();
    shortRule.insert(shortRule.end(), 4, 0);
    Data oversize;
    // A record header whose size word the client must refuse with RecordSizeException.
    putWord(oversize, 0x00FFFFFF);
    putWord(oversize, kRuleProbeTag);
    struct Case {
        const char* name;
        Data stream;
        const char* report;
    } cases[] = {
        {"rule decoded short", concat({wireMesg(kRuleProbeAct1, 1), wireRecord(shortRule)}),
         "RuleProbeDeserializeException: -[Tarvelle readLoop].. used 96 bytes instead of 100"},
        {"record over the limit", oversize, "RecordSizeException"},
        {"peer closes", {}, "connection closed by the peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A long reader wait: the stop must come from the stream, not from a timeout.
        ClientSettings settings = fastSettings();
        settings.readerWait = std::chrono::seconds(30);
        makeClient(settings);
        startConnected();
        ::testing::internal::CaptureStdout();
        // An empty stream marks the case where the peer closes instead of sending.
        if (c.stream.empty())
            peer.closeConnection();
        else
            peer.send(c.stream);
        // The reader stops the client on its own thread, so the test polls rather than checking
        // once.
        const bool stopped = eventually([&] { return !client->isStarted(); });
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(stopped);
        EXPECT_NE(out.find(c.report), std::string::npos) << out;
        // For corrupt streams the client must close its side itself; in the close case the peer
        // closed first, so there is nothing to check.
        if (!c.stream.empty()) {
            EXPECT_TRUE(peer.sawEndOfStream());
        }
    }
}

TEST_F(ClientTest, HardWriteErrorStopsTheClient) {
    startConnected();
    // The peer stops reading: writes now fail with EPIPE, which must neither
    // raise SIGPIPE nor be ignored.
    ASSERT_EQ(::shutdown(peer.connection(), SHUT_RD), 0);
    ::testing::internal::CaptureStdout();
    // Queuing a request forces a write into the connection the peer no longer reads.
    client->addTransToSendQueue(request("lost"));
    const bool stopped = eventually([&] { return !client->isStarted(); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stopped);
    EXPECT_NE(out.find("write failed"), std::string::npos) << out;
}

TEST_F(ClientTest, LargeRecordsCrossInManyPieces) {
    startConnected();
    // 99000 bytes cross in both directions; sent back in 1000-byte pieces, one record spans about
    // 99 reads.
    const std::string big(99000, 'L');
    client->addTransToSendQueue(request(big));
    auto sent = peer.receive(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<RuleProbeTrans>(sent[0])->record()->text(), big);
    peer.send(concat({wireMesg(kRuleProbeAct1, 31), wireRule(big), terminator()}), 1000);
    auto got = collector->waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<RuleProbeTrans>(got[0])->record()->text(), big);
}

// Callers write themselves while the connection keeps up; once the peer falls
// behind, the rest of a record and what follows go through the sender. Every
// record arrives whole, each caller's in the order it sent them.
TEST_F(ClientTest, RequestsArriveWholeAndInOrderWhenThePeerFallsBehind) {
    startConnected();
    constexpr int kEach = 300;
    // Each request is about 2004 bytes, so 600 of them far exceed what the socket buffers while
    // the peer is not reading.
    const std::string pad(2000, '.');
    auto sendAll = [&](char who) {
        for (int i = 0; i < kEach; ++i) client->addTransToSendQueue(request(who + std::to_string(i) + pad));
    };
    std::thread other([&] { sendAll('b'); });
    sendAll('a');  // far more than the socket holds: the peer reads nothing yet
    other.join();
    auto got = peer.receive(2 * kEach, 5000ms);
    ASSERT_EQ(got.size(), std::size_t{2 * kEach});
    // next holds, per caller letter, the index expected from that caller next; a missing key
    // starts at 0.
    std::map<char, int> next;
    for (const TransRef& t : got) {
        auto probe = std::dynamic_pointer_cast<RuleProbeTrans>(t);
        ASSERT_TRUE(probe && probe->record());
        const std::string& text = probe->record()->text();
        // Length check against a truncated or merged record: "a12" plus pad is 2003 bytes, and
        // 2003 - 2 - 1 = 2000 = pad.size().
        ASSERT_EQ(text.size() - std::to_string(next[text[0]]).size() - 1, pad.size()) << text.substr(0, 8);
        // The number after the letter must equal the caller's next index, proving per-caller
        // order; the ++ advances it.
        EXPECT_EQ(text.substr(1, text.size() - 1 - pad.size()), std::to_string(next[text[0]]++));
    }
    EXPECT_EQ(next['a'], kEach);
    EXPECT_EQ(next['b'], kEach);
    EXPECT_TRUE(client->isStarted());
}

// The client is never started here, so nothing drains the queues and they fill to their limits,
// 1000 for send and 10000 for receive.
TEST_F(ClientTest, FullQueuesRefuseWithoutBlocking) {
    struct Case {
        const char* name;
        // Member-function pointers let one loop body run both queues.
        void (Tarvelle::*add)(TransRef);
        TransRef (Tarvelle::*take)();
        std::size_t limit;
    } cases[] = {
        {"send", &Tarvelle::addTransToSendQueue, &Tarvelle::getNextTransFromSendQueue, 1000},
        {"receive", &Tarvelle::addTransToRecvQueue, &Tarvelle::getNextTransFromRecvQueue, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TransRef> added;
        for (std::size_t i = 0; i < c.limit; ++i) {
            added.push_back(std::make_shared<Transaction>());
            (client.get()->*c.add)(added.back());
        }
        try {
            (client.get()->*c.add)(std::make_shared<Transaction>());
            // Reached only if the add past the limit returned instead of throwing.
            ADD_FAILURE() << "no exception";
        } catch (const AddTransException& e) {
            EXPECT_EQ(e.name(), "AddTransException");
            EXPECT_EQ(e.reason(), "Queue is full");
        }
        // Takes give back exactly the added objects in FIFO order, and an empty queue yields
        // nullptr instead of blocking.
        for (std::size_t i = 0; i < c.limit; ++i) ASSERT_EQ((client.get()->*c.take)(), added[i]);
        EXPECT_EQ((client.get()->*c.take)(), nullptr);
    }
}

TEST_F(ClientTest, HandlersRouteByTransactionId) {
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    auto high = std::make_shared<Listener>();
    auto raising = std::make_shared<Listener>();
    client->addLocalTransHandler(handlerFor(5, first));
    client->addLocalTransHandler(handlerFor(5, second));  // replaces the first
    client->delLocalTransHandler(handlerFor(6, nullptr));  // never registered: no change
    client->addLocalTransHandler(handlerFor(0x80000001u, high));
    client->addLocalTransHandler(handlerFor(7, raising, &Listener::raise));
    client->addLocalTransHandler(handlerFor(8, nullptr));  // no callback: raises on dispatch
    EXPECT_NE(client->handlerById(5), nullptr);
    // handlerById takes a signed 32-bit id, so this tran becomes negative after the cast and must
    // still be found.
    EXPECT_NE(client->handlerById(static_cast<std::int32_t>(0x80000001u)), nullptr);

    startConnected();
    ::testing::internal::CaptureStdout();
    // Expected routing: both 5s go to the second listener, the high tran goes to high, both 7s go
    // to raising, 8 has no callback, and 9 goes to the default handler.
    peer.send(concat({reply(5), reply(5), reply(0x80000001u), reply(7), reply(8), reply(7), reply(9)}));
    auto got = collector->until(9);  // no handler: the default handler
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got);
    // Empty means nothing before tran 9 reached the default handler, so every earlier reply was
    // routed to its registered handler.
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(first->calls, 0);
    EXPECT_EQ(second->calls, 2);
    EXPECT_EQ(high->calls, 1);
    EXPECT_EQ(raising->calls, 2);  // a raising callback does not end the processor
    EXPECT_NE(out.find("AddTransException"), std::string::npos) << out;
    EXPECT_NE(out.find("TransactionCallbackException"), std::string::npos) << out;

    // Deleting needs only a transaction with the same tran; after that, tran 5 falls to the
    // default handler and the second listener's count stays at 2.
    client->delLocalTransHandler(handlerFor(5, nullptr));
    EXPECT_EQ(client->handlerById(5), nullptr);
    peer.send(reply(5));
    got = collector->until(5);
    ASSERT_TRUE(got);
    EXPECT_EQ(second->calls, 2);

    client->delAllLocalTransHandlers();
    EXPECT_EQ(client->handlerById(static_cast<std::int32_t>(0x80000001u)), nullptr);
}

// stop and start both report success when there is nothing to do; the second start must not open a
// new connection.
TEST_F(ClientTest, StartAndStopOnlyActWhenTheStateChanges) {
    EXPECT_TRUE(client->stop());  // not started: nothing to do
    EXPECT_FALSE(client->isStarted());
    startConnected();
    EXPECT_TRUE(client->start());
    EXPECT_FALSE(peer.pending());  // the second start opened nothing
    EXPECT_TRUE(client->stop());
    EXPECT_TRUE(client->stop());
    EXPECT_FALSE(client->isStarted());
    EXPECT_TRUE(peer.sawEndOfStream());
    // F_GETFD fails only on a descriptor that isn't open, so this confirms stopping left
    // descriptor 0 alone.
    EXPECT_NE(::fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
}

TEST_F(ClientTest, RestartsLoseAndDoubleNothing) {
    // Long reader wait: every restart must end the previous reader at once.
    ClientSettings settings = fastSettings();
    settings.readerWait = std::chrono::seconds(30);
    makeClient(settings);
    const auto began = std::chrono::steady_clock::now();
    // A multiset keeps duplicates, so comparing its size with the set of sent trans catches any
    // request the peer received twice.
    std::multiset<std::uint32_t> peerSaw;
    std::set<std::uint32_t> sent;
    std::size_t replies = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<TransRef> batch;
        // Three requests are queued before each start and three after; the peer must get all six
        // in each round.
        for (int i = 0; i < 3; ++i) batch.push_back(request("queued while stopped"));
        for (auto& t : batch) client->addTransToSendQueue(t);
        startConnected();
        for (int i = 0; i < 3; ++i) {
            batch.push_back(request("sent while started"));
            client->addTransToSendQueue(batch.back());
        }
        for (auto& t : batch) sent.insert(t->mesg()->tran());
        auto got = peer.receive(batch.size());
        ASSERT_EQ(got.size(), batch.size());
        for (auto& t : got) peerSaw.insert(t->mesg()->tran());
        for (auto& t : got) peer.send(reply(t->mesg()->tran()));
        replies += got.size();
        // replies is a running total across rounds, and waitFor returns everything heard so far.
        ASSERT_EQ(collector->waitFor(replies).size(), replies);
        if (round == 1) {
            peer.closeConnection();  // this time the reader stops the client itself
            ASSERT_TRUE(eventually([&] { return !client->isStarted(); }));
        } else {
            client->stop();
        }
    }
    EXPECT_EQ(peerSaw.size(), sent.size());
    EXPECT_EQ(std::set<std::uint32_t>(peerSaw.begin(), peerSaw.end()), sent);
    std::map<std::uint32_t, int> heard;
    for (auto& t : collector->waitFor(replies)) ++heard[t->mesg()->tran()];
    EXPECT_EQ(heard.size(), sent.size());
    // Each sent tran's reply was heard exactly once across all three rounds.
    for (auto& [tran, n] : heard) EXPECT_EQ(n, 1) << tran;
    // With a 30 s reader wait, staying under 10 s shows no restart waited out the previous reader.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST_F(ClientTest, CallbackMayStopTheClient) {
    struct Stopper {
        Tarvelle* client;
        // stop is called from the client's own callback thread, which the test expects not to
        // deadlock.
        void heard(const TransRef&, const Transaction::Context&) { client->stop(); }
    };
    auto stopper = std::make_shared<Stopper>(Stopper{client.get()});
    auto handler = handlerFor(40, nullptr);
    handler->setCallback(stopper, &Stopper::heard);
    client->addLocalTransHandler(handler);
    startConnected();
    peer.send(reply(40));
    ASSERT_TRUE(eventually([&] { return !client->isStarted(); }));
    // The processor that stopped the client is joined by the next start.
    startConnected();
    peer.send(reply(41));
    EXPECT_TRUE(collector->until(41));
}

TEST_F(ClientTest, DestructionStopsAndJoins) {
    ClientSettings settings = fastSettings();
    settings.readerWait = std::chrono::seconds(30);
    makeClient(settings);
    startConnected();
    const auto began = std::chrono::steady_clock::now();
    client.reset();
    // Destruction must not wait out the 30 s reader wait, and it must close the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_TRUE(peer.sawEndOfStream());
}

namespace {

// Counts calls; load runs onLoad when set and otherwise fails, and unload returns unloadResult.
struct FakeLoader : KernelLoader {
    std::function<bool()> onLoad;
    bool unloadResult = true;
    std::atomic<int> loads{0};
    std::atomic<int> unloads{0};
    bool load() override {
        ++loads;
        return onLoad ? onLoad() : false;
    }
    bool unload() override {
        ++unloads;
        return unloadResult;
    }
};

}  // namespace

TEST(ClientLoading, MissingPeerIsLoadedThenRetried) {
    enum class Loader { None, Refuses, AcceptsNeverAppears, AcceptsAppears };
    struct Case {
        const char* name;
        Loader loader;
        bool started;
        int loads;
    } cases[] = {
        {"no loader", Loader::None, false, 0},
        {"load refused", Loader::Refuses, false, 1},
        {"loaded, control never appears", Loader::AcceptsNeverAppears, false, 1},
        {"loaded, control appears", Loader::AcceptsAppears, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own run root and client; the peer exists only once the accepting
        // loader creates it inside load().
        RunRoot root;
        std::optional<FakePeer> peer;
        ClientSettings settings = fastSettings();
        // A 20 ms gap keeps the retry timing checks short but still measurable.
        settings.connectRetryGap = std::chrono::milliseconds(20);
        Tarvelle client(settings);
        auto loader = std::make_shared<FakeLoader>();
        if (c.loader == Loader::AcceptsNeverAppears) loader->onLoad = [] { return true; };
        if (c.loader == Loader::AcceptsAppears) loader->onLoad = [&peer] {
            peer.emplace();
            return true;
        };
        if (c.loader != Loader::None) client.setKernelLoader(loader);
        ::testing::internal::CaptureStdout();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(client.start(), c.started);
        const auto took = std::chrono::steady_clock::now() - began;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(client.isStarted(), c.started);
        EXPECT_EQ(loader->loads, c.loads);
        if (c.loader == Loader::None) {
            EXPECT_NE(out.find("no kernel loader"), std::string::npos) << out;
        }
        // All retries, a gap after each failed one; none when the load was refused.
        if (c.loader == Loader::AcceptsNeverAppears) {
            // Every connection retry failed, each followed by a gap, so at least 3 × 20 ms = 60 ms
            // passed.
            EXPECT_GE(took, 3 * settings.connectRetryGap);
        }
        if (c.loader == Loader::Refuses) {
            // A refused load must return before even one retry gap.
            EXPECT_LT(took, settings.connectRetryGap);
        }
        if (c.started) {
            // The peer created during the load must now accept the client's connection.
            EXPECT_TRUE(peer->accept());
        }
    }
}

TEST_F(ClientTest, UnloadOnStopOnlyForARealStop) {
    struct Case {
        const char* name;
        bool flagBeforeStart;
        bool brokenStream;
        bool unloadResult;
        int unloads;
        bool handlersLeft;
    } cases[] = {
        {"stop unloads and forgets the handlers", false, false, true, 1, false},
        {"a failed unload keeps the handlers", false, false, false, 1, true},
        {"start clears the flag", true, false, true, 0, true},
        {"a broken stream never unloads", false, true, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeClient(fastSettings());
        auto loader = std::make_shared<FakeLoader>();
        loader->unloadResult = c.unloadResult;
        client->setKernelLoader(loader);
        client->addLocalTransHandler(handlerFor(50, std::make_shared<Listener>()));
        // A flag set before start is expected to be cleared by start, so that case sees no unload.
        if (c.flagBeforeStart) client->setUnloadKextOnStop(true);
        startConnected();
        if (!c.flagBeforeStart) client->setUnloadKextOnStop(true);
        ::testing::internal::CaptureStdout();
        if (c.brokenStream) {
            // A truncated record stops the client from the reader, which must not count as a real
            // stop for unloading.
            peer.send(concat({wireMesg(kRuleProbeAct1, 1), wireRecord(Data{0, 1, 0, 8, 0, 0, 0, 9})}));
            ASSERT_TRUE(eventually([&] { return !client->isStarted(); }));
        } else {
            client->stop();
        }
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(loader->unloads, c.unloads);
        // Handlers are dropped only after a successful unload; a failed unload or no unload leaves
        // tran 50 registered.
        EXPECT_EQ(client->handlerById(50) != nullptr, c.handlersLeft);
    }
}

TEST(SocketVerdicts, GoOutAsTheReceivedHeaderWithTheVerdict) {
    Tarvelle& client = Tarvelle::getInstance();  // not started: the queue only fills
    // Drains whatever earlier tests left in the shared instance's send queue, so the next take is
    // this case's verdict.
    while (client.getNextTransFromSendQueue()) {
    }
    struct Case {
        void (*send)(const MesgRef&);
        std::uint32_t act3;
    };
    // Allow, deny and defer are expected to set act3 to 32, 64 and 128, with everything else
    // copied from the received header.
    const Case cases[] = {{&TarvelleSock::connAuthAllow, 32}, {&TarvelleSock::connAuthDeny, 64},
                          {&TarvelleSock::connAuthDefer, 128}};
    for (const Case& c : cases) {
        auto received = std::make_shared<TarvelleMesg>(ValueMap{});
        received->setTran(17);
        received->setAct1(Act1::kSocket);
        received->setAct2(Act2::kAuthorize);
        received->setArg3(HandlerType::kRuleAction);
        c.send(received);
        TransRef sent = client.getNextTransFromSendQueue();
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->mesg()->tran(), 17u);
        EXPECT_EQ(sent->mesg()->act1(), Act1::kSocket);
        EXPECT_EQ(sent->mesg()->act2(), Act2::kAuthorize);
        EXPECT_EQ(sent->mesg()->arg3(), HandlerType::kRuleAction);
        EXPECT_EQ(sent->mesg()->act3(), c.act3);
        EXPECT_EQ(received->act3(), 0u);  // the caller's header is left as received
        // The verdict goes out with no body, no callback and no handler registered for its tran.
        EXPECT_FALSE(sent->serializeBody());
        EXPECT_EQ(sent->callbackObj(), nullptr);
        EXPECT_EQ(client.handlerById(17), nullptr);
    }
}
