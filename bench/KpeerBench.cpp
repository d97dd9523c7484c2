// The kernel peer under load: echo fan-out to four rule-change handlers while
// one client inserts and deletes as fast as it can, and the round trip of one
// insert with its reply. The peer runs in process on its own thread; the
// clients are the framework's kernel client over the real socket.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "PeerInProcess.h"
#include "support/TempRoot.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "client/WireFraming.h"
#include "records/TarvelleRule.h"
#include "BenchClient.h"

using namespace tarvelle;
using tarvelle::test::TempRoot;
using tarvelle::bench::PeerThread;

namespace {

// Inserts pass 0 in arg1, and their replies carry the new rule id there, which the deletes then
// pass back. arg3 defaults to the user term, and the fan-out registration passes
// HandlerType::kRuleChange instead.
MesgRef ruleMesg(std::uint32_t act2, std::uint32_t arg1, std::uint32_t arg3 = RuleTerm::kUser) {
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(Act1::kRule);
    m->setAct2(act2);
    m->setArg1(arg1);
    m->setArg2(RuleList::kConnection);
    m->setArg3(arg3);
    m->setArg4(kpeer::kPositionEnd);
    return m;
}

// A minimal enabled allow filter with an empty application list. Its identity is set once, and the
// same object is reused for every insert.
RuleRef benchRule() {
    auto r = std::make_shared<TarvelleRule>();
    r->ensureIdentity();
    r->setListType(RuleList::kConnection);
    r->setTerm(RuleTerm::kUser);
    r->setOnOff(RuleFlag::kOn);
    r->setAction(RuleAction::kAllow);
    r->setCategory(RuleCategory::kMain);
    r->setType(RuleType::kFilter);
    r->setApplication(List{});
    return r;
}

// One counter is shared by all four handlers, so notify_all is used. last is stored before the
// release increment, so a waiter whose acquire load sees the new count also sees that message's
// arg1.
struct Counter {
    std::atomic<std::uint64_t> n{0};
    std::atomic<std::uint32_t> last{0};  // arg1 of the latest message: an insert's ruleid
    void heard(const TransRef& t, const Transaction::Context&) {
        last.store(t->mesg()->arg1(), std::memory_order_relaxed);
        n.fetch_add(1, std::memory_order_release);
        n.notify_all();
    }
    // Returns once the count is at least target, so counts that overshoot it never leave a waiter
    // stuck.
    void waitFor(std::uint64_t target) {
        std::uint64_t now;
        while ((now = n.load(std::memory_order_acquire)) < target) n.wait(now);
    }
};

// Each insert's reply queues the delete of the rule it made (no reply wanted).
struct Inserter {
    // This must be set before the first insert goes out, because heard queues the delete through
    // it.
    Tarvelle* client = nullptr;
    std::atomic<std::uint64_t> replies{0};
    void heard(const TransRef& t, const Transaction::Context&) {
        auto del = ruleMesg(Act2::kDelete, t->mesg()->arg1());
        del->setTran(0);
        client->queueRequest(std::make_shared<RuleTrans>(del, nullptr));
        replies.fetch_add(1, std::memory_order_release);
        replies.notify_all();
    }
};

// Four handler clients each register a rule-change handler, and the inserting client starts only
// after all four registrations have been answered. base is read after that wait, so later counts
// cover echoes only.
void BM_KpeerEchoFanout(benchmark::State& state) {
    TempRoot root{"tarvelle-bench"};
    PeerThread peer;
    if (!peer.ok) {
        state.SkipWithError("peer did not open");
        return;
    }
    constexpr int kHandlers = 4;
    // The loop blocks while sent − replies ≥ 64. With sent = 64 and replies = 0 it waits, and the
    // first reply lets one more insert out. replies never exceeds sent, so the unsigned difference
    // stays small.
    constexpr std::uint64_t kWindow = 64;  // inserts in flight
    auto counter = std::make_shared<Counter>();
    std::vector<std::unique_ptr<Tarvelle>> handlers;
    for (int i = 0; i < kHandlers; ++i) {
        handlers.push_back(std::make_unique<Tarvelle>(bench::clientSettings()));
        if (!handlers.back()->start()) {
            state.SkipWithError("handler client did not start");
            return;
        }
        auto reg = std::make_shared<RuleTrans>(ruleMesg(Act2::kInsert, 0, HandlerType::kRuleChange), nullptr);
        // arg2 is widened to any list, so inserts and deletes in the connection list both reach
        // the handler.
        reg->mesg()->setArg2(RuleList::kAny);
        reg->mesg()->setArg3(HandlerType::kRuleChange);
        reg->setCallback(counter, &Counter::heard);
        handlers.back()->queueRequest(reg);
    }
    counter->waitFor(kHandlers);  // the registrations' replies
    const std::uint64_t base = counter->n.load();

    Tarvelle client(bench::clientSettings());
    if (!client.start()) {
        state.SkipWithError("client did not start");
        return;
    }
    auto inserter = std::make_shared<Inserter>();
    inserter->client = &client;
    RuleRef rule = benchRule();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        std::uint64_t done;
        while (sent - (done = inserter->replies.load(std::memory_order_acquire)) >= kWindow)
            inserter->replies.wait(done);
        auto t = std::make_shared<RuleTrans>(ruleMesg(Act2::kInsert, 0), rule);
        t->setCallback(inserter, &Inserter::heard);
        client.queueRequest(t);
        ++sent;
    }
    // Every insert and its delete reach every handler.
    counter->waitFor(base + sent * 2 * kHandlers);
    state.SetItemsProcessed(static_cast<std::int64_t>(sent * 2 * kHandlers));
    state.counters["echoes_per_s"] =
        benchmark::Counter(static_cast<double>(sent * 2 * kHandlers), benchmark::Counter::kIsRate);
    // The inserting client is stopped before the handlers that hear its echoes.
    client.stop();
    for (auto& h : handlers) h->stop();
}

// Exactly one insert is in flight at a time. Once its reply is counted, t is removed from the
// client's local handlers, and the rule is deleted using the id the reply carried in arg1.
void BM_KpeerInsertRoundTrip(benchmark::State& state) {
    TempRoot root{"tarvelle-bench"};
    PeerThread peer;
    if (!peer.ok) {
        state.SkipWithError("peer did not open");
        return;
    }
    Tarvelle client(bench::clientSettings());
    if (!client.start()) {
        state.SkipWithError("client did not start");
        return;
    }
    auto counter = std::make_shared<Counter>();
    RuleRef rule = benchRule();
    std::uint64_t expected = 0;
    for (auto _ : state) {
        auto t = std::make_shared<RuleTrans>(ruleMesg(Act2::kInsert, 0), rule);
        t->setCallback(counter, &Counter::heard);
        client.queueRequest(t);
        counter->waitFor(++expected);
        client.delLocalTransHandler(t);
        // Keep the list small: the delete goes out unanswered and ahead of the next insert.
        auto del = ruleMesg(Act2::kDelete, counter->last.load());
        del->setTran(0);
        client.queueRequest(std::make_shared<RuleTrans>(del, nullptr));
    }
    client.stop();
    state.SetItemsProcessed(state.iterations());
}


// The same insert over a bare socket: the peer's share of the round trip.
void BM_KpeerRawInsertRoundTrip(benchmark::State& state) {
    // The connect is tried even if the peer failed to open, and both failures are reported as one
    // error.
    TempRoot root{"tarvelle-bench"};
    PeerThread peer;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = Paths::controlSocket();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (!peer.ok || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no peer");
        ::close(fd);
        return;
    }
    Data frame;
    frameTransaction(RuleTrans(ruleMesg(Act2::kInsert, 0), benchRule()), frame);
    // A reply may span several recv calls, and the reader joins the pieces into whole frames.
    FrameReader reader;
    std::uint8_t buf[4096];
    for (auto _ : state) {
        writeAll(fd, frame.data(), frame.size());
        TransRef got;
        while (!got) {
            // When the reader already holds a whole frame it delivers it and sets got, and the
            // loop then ends without another recv.
            if (reader.next([&got](TransRef t) { got = std::move(t); })) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                state.SkipWithError("peer closed");
                break;
            }
            reader.feed(ByteView(buf, static_cast<std::size_t>(n)));
        }
        // Leaves the benchmark loop after the peer closed, because no reply id is available for
        // the delete.
        if (!got) break;
        // Keep the list small: the delete goes out unanswered and ahead of the next insert.
        Data del;
        auto m = ruleMesg(Act2::kDelete, got->mesg()->arg1());
        m->setTran(0);
        // The delete frame carries a message but no rule body.
        frameTransaction(Transaction(m), del);
        writeAll(fd, del.data(), del.size());
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Each benchmark runs five times and reports only its aggregates, in real time because the peer
// works on its own thread.
BENCHMARK(BM_KpeerEchoFanout)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_KpeerInsertRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_KpeerRawInsertRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
