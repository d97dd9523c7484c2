// Socket events through the kernel peer: injected events per second matched
// against 1000 rules and told to one connection-information handler, and the
// time from injecting a held connection to its arrival at the authorisation
// handler. The peer runs in process; events enter through its test control.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "PeerInProcess.h"
#include "support/TempRoot.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "client/WireFraming.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"
#include "BenchClient.h"

using namespace tarvelle;
using tarvelle::test::TempRoot;
using tarvelle::bench::PeerThread;

namespace {

// One control connection kept open: a line out, a line back.
class Control {
public:
    // Connects a stream Unix socket to the peer's test control path. The path is copied with its
    // terminating zero, and the whole struct size is passed to connect. The destructor closes the
    // descriptor whether or not connect succeeded.
    Control() : mFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = Paths::kpeerTestControlSocket();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ok = ::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Control() { ::close(mFd); }
    // Sends one line and returns the first reply line without its newline. Bytes received past
    // that newline stay in mIn for the next call, so replies pair with requests in order. Returns
    // an empty string if recv fails or the peer closes before a whole line arrives.
    std::string call(const std::string& line) {
        writeAll(mFd, reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
        std::size_t nl;
        while ((nl = mIn.find('\n')) == std::string::npos) {
            char buf[4096];
            const ssize_t r = ::recv(mFd, buf, sizeof buf, 0);
            if (r <= 0) return {};
            mIn.append(buf, static_cast<std::size_t>(r));
        }
        std::string answer = mIn.substr(0, nl);
        mIn.erase(0, nl + 1);
        return answer;
    }
    // Set by the constructor, and true only when connect returned 0.
    bool ok = false;

private:
    int mFd;
    std::string mIn;
};

// Callback target shared by a client's reply thread and the benchmark thread. Each callback stores
// the transaction under the lock before bumping n, so a thread that has seen count k and then
// takes the lock reads last from that callback or a later one.
struct Heard {
    std::atomic<std::uint64_t> n{0};
    std::mutex lock;
    TransRef last;
    void heard(const TransRef& t, const Transaction::Context&) {
        {
            std::lock_guard guard(lock);
            last = t;
        }
        // The release store pairs with the acquire load in waitFor, and notify_all wakes every
        // thread blocked in n.wait.
        n.fetch_add(1, std::memory_order_release);
        n.notify_all();
    }
    // Blocks until at least target callbacks have been counted. n.wait(now) returns once n differs
    // from now, and the loop rechecks because a wake may come at a count still below target.
    // Counts add up over the object's whole life, so callers pass running totals.
    void waitFor(std::uint64_t target) {
        std::uint64_t now;
        while ((now = n.load(std::memory_order_acquire)) < target) n.wait(now);
    }
};

// Takes a rule from bench::filterRule with the given action and ties it to a single enabled
// application entry naming path.
RuleRef filter(std::uint32_t action, const std::string& path) {
    auto r = bench::filterRule(action);
    auto a = std::make_shared<TarvelleAppl>();
    a->setEnabled(RuleFlag::kOn);
    a->setAppl(path);
    r->setApplication(List{CodableRef(a)});
    return r;
}

// Starts from filter and then drops the application list, so the rule names no program. It becomes
// a system-term handler rule, and call selects which events the subscribing client receives.
RuleRef handlerRule(std::uint32_t call) {
    auto r = filter(RuleAction::kNone, "/none");
    r->setApplication(std::nullopt);
    r->setType(RuleType::kHandler);
    r->setTerm(RuleTerm::kSystem);
    r->setCall(call);
    r->setRestrict(kDefaultRestrict);
    return r;
}

// Queues an insert at the end of the connection list for the rule's term, using the user term when
// none is set. The insert reply comes through heard's callback and is counted together with any
// events later delivered on the same transaction.
void insert(Tarvelle& client, const std::shared_ptr<Heard>& heard, const RuleRef& rule) {
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(Act1::kRule);
    m->setAct2(Act2::kInsert);
    m->setArg2(RuleList::kConnection);
    m->setArg3(rule->term().value_or(RuleTerm::kUser));
    m->setArg4(kpeer::kPositionEnd);
    auto t = std::make_shared<RuleTrans>(m, rule);
    t->setCallback(heard, &Heard::heard);
    client.queueRequest(t);
}

// One newline-terminated JSON command, and each control call injects one connection event with
// these fields. None of the first benchmark's rules names this path, while the second benchmark's
// Ask rule does.
const std::string kInject =
    R"({"cmd":"inject","remote_addr":"93.184.216.34","remote_port":443,"pid":4242,"uid":1000,"path":"/usr/bin/curl"})"
    "\n";

// The 1000 deny rules each name a different /usr/bin/appN, so none of them names the injected
// path, and the monitor's info handler hears every event.
void BM_KpeerInjectThrough1000Rules(benchmark::State& state) {
    TempRoot root{"tarvelle-bench"};
    PeerThread peer;
    Tarvelle admin(bench::clientSettings()), monitor(bench::clientSettings());
    if (!peer.ok || !admin.start() || !monitor.start()) {
        state.SkipWithError("peer or clients did not start");
        return;
    }
    auto replies = std::make_shared<Heard>();
    for (int i = 0; i < 1000; ++i) insert(admin, replies, filter(RuleAction::kDeny, "/usr/bin/app" + std::to_string(i)));
    // All 1000 insert replies must arrive before timing, so the peer holds the full table when
    // injection starts.
    replies->waitFor(1000);
    auto events = std::make_shared<Heard>();
    insert(monitor, events, handlerRule(RuleCall::kInfo));
    events->waitFor(1);  // its insert reply
    Control control;
    std::uint64_t sent = 0;
    // Only the control round trip is timed here. Events not yet received are waited for after the
    // loop, so events_per_s is the number sent over the loop's real time.
    for (auto _ : state) {
        benchmark::DoNotOptimize(control.call(kInject));
        ++sent;
    }
    // The extra 1 is the handler rule's insert reply, counted on the same Heard. This returns once
    // every injected event has reached the monitor.
    events->waitFor(1 + sent);
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    admin.stop();
    monitor.stop();
}

// Times injecting a connection until it arrives at the agent's auth handler. The Ask rule on the
// injected path is what routes it there.
void BM_KpeerHeldConnectionToHandler(benchmark::State& state) {
    TempRoot root{"tarvelle-bench"};
    PeerThread peer;
    Tarvelle admin(bench::clientSettings()), agent(bench::clientSettings());
    if (!peer.ok || !admin.start() || !agent.start()) {
        state.SkipWithError("peer or clients did not start");
        return;
    }
    auto replies = std::make_shared<Heard>();
    insert(admin, replies, filter(RuleAction::kAsk, "/usr/bin/curl"));
    replies->waitFor(1);
    auto held = std::make_shared<Heard>();
    insert(agent, held, handlerRule(RuleCall::kAuth));
    held->waitFor(1);
    Control control;
    // Starts at 1 for the insert reply already counted, so after the nth injection the wait target
    // is n+1.
    std::uint64_t expected = 1;
    for (auto _ : state) {
        control.call(kInject);
        held->waitFor(++expected);
        // Reading the event and queuing the Allow reply happen with timing paused, so only
        // inject-to-handler latency is measured.
        state.PauseTiming();
        TransRef event;
        {
            std::lock_guard guard(held->lock);
            event = held->last;
        }
        agent.queueRequest(TarvelleSock::connAuthReply(event->mesg(), Act3::kAllow));
        state.ResumeTiming();
    }
    // One item per iteration, that is, one held connection each.
    state.SetItemsProcessed(state.iterations());
    admin.stop();
    agent.stop();
}

}  // namespace

// Both benchmarks use real time, since the measured work happens on the peer and client threads.
BENCHMARK(BM_KpeerInjectThrough1000Rules)->UseRealTime();
BENCHMARK(BM_KpeerHeldConnectionToHandler)->UseRealTime();
