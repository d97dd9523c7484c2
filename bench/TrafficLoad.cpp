// Load for the real-traffic benchmark (traffic.sh runs it in a network
// namespace of its own):
//   traffic-load rules COUNT   the benchmark's rule set into the running peer
//   traffic-load listed        how many sockets the peer lists
//   traffic-load flood --clients N --seconds S [--watch PID] [--sample SECONDS]
// flood: N client processes connect to a local listener, each closing at
// once, for S seconds; prints one JSON line with connections per second,
// connect latency (p50, p99) and the watched process's CPU per connection.
// With --sample it also prints, every SECONDS, the rate of that spell, the
// watched process's resident memory and the peer's listed sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/Tarvelle.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"
#include "BenchClient.h"

using namespace tarvelle;
using Clock = std::chrono::steady_clock;

namespace {

// Each client process gets its own array of this many 32-bit counters in the shared mapping,
// 400,000 bytes per client.
constexpr std::size_t kBuckets = 100000;  // connect latency in whole microseconds, the last one open-ended

// Placed at the start of an anonymous shared mapping, so the parent and every forked child see the
// same counters: go releases the clients, stop ends them, done and failed count connects.
struct Shared {
    std::atomic<int> go{0};
    std::atomic<int> stop{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> failed{0};
};

// Counts replies to one request until its end message.
struct Replies {
    std::mutex lock;
    std::condition_variable cv;
    std::uint64_t bodies = 0, ends = 0;
    // A reply with a body counts as a body and one without counts as an end. The notify wakes
    // waitEnds so it can check the count again.
    void heard(const TransRef& t, const Transaction::Context&) {
        std::lock_guard guard(lock);
        if (t->body())
            ++bodies;
        else
            ++ends;
        cv.notify_all();
    }
    // Returns true as soon as at least n ends have been heard, or false after one 30-second wait
    // in total.
    bool waitEnds(std::uint64_t n) {
        std::unique_lock guard(lock);
        return cv.wait_for(guard, std::chrono::seconds(30), [&] { return ends >= n; });
    }
};

RuleRef rule(std::uint32_t action) {
    auto r = bench::filterRule(action);
    r->setCategory(RuleCategory::kMain);
    return r;
}

// Replaces the rule's application list with a single enabled entry for path.
void application(const RuleRef& r, const std::string& path) {
    auto a = std::make_shared<TarvelleAppl>();
    a->setEnabled(RuleFlag::kOn);
    a->setAppl(path);
    r->setApplication(List{CodableRef(a)});
}

// A null addr or port leaves that field unset on the connection, and protocol is stored as given.
std::shared_ptr<TarvelleConn> remote(std::uint32_t protocol, const char* addr, const char* port) {
    auto c = std::make_shared<TarvelleConn>();
    c->setEnabled(RuleFlag::kOn);
    c->setEndpoint(ConnEndpoint::kRemote);
    c->setDirection(ConnDirection::kOutgoing);
    c->setProtocol(protocol);
    if (addr) {
        auto a = std::make_shared<TarvelleAddr>();
        a->setStringValue(addr);
        c->setAddr(a);
    }
    if (port) {
        auto p = std::make_shared<TarvellePort>();
        p->setStringValue(port);
        c->setPort(p);
    }
    return c;
}

// The kinds a user writes, then one rule per program path up to count.
std::vector<RuleRef> ruleSet(int count) {
    std::vector<RuleRef> rules;
    auto browser = rule(RuleAction::kAllow);
    application(browser, "/usr/bin/bench-browser");
    browser->setConnection(List{CodableRef(remote(ConnProtocol::kTcp, nullptr, "80")),
                                CodableRef(remote(ConnProtocol::kTcp, nullptr, "443"))});
    rules.push_back(browser);
    auto denied = rule(RuleAction::kDeny);
    application(denied, "/usr/bin/bench-denied");
    rules.push_back(denied);
    auto dns = rule(RuleAction::kAllow);
    dns->setConnection(List{CodableRef(remote(ConnProtocol::kUdp, nullptr, "53")),
                            CodableRef(remote(ConnProtocol::kTcp, nullptr, "53"))});
    rules.push_back(dns);
    auto network = rule(RuleAction::kDeny);
    network->setConnection(List{CodableRef(remote(ConnProtocol::kAny, "10.0.0.0-10.255.255.255", nullptr))});
    rules.push_back(network);
    // Starts after the four fixed rules. Example: count 10 gives the four fixed rules plus six app
    // rules, bench-app-4 to bench-app-9. The resize below trims the result for counts under 4
    // (count 2 keeps browser and denied) and empties it for negative counts.
    for (int i = static_cast<int>(rules.size()); i < count; ++i) {
        auto r = rule(RuleAction::kAllow);
        application(r, "/usr/bin/bench-app-" + std::to_string(i));
        rules.push_back(r);
    }
    rules.resize(static_cast<std::size_t>(std::max(count, 0)));
    return rules;
}

// Sends one insert per rule to the end of the user connection list, with all requests sharing one
// Replies. Prints how many end replies arrived and returns 0 only if there was one for every
// request sent.
int insertRules(int count) {
    Tarvelle client(bench::clientSettings(std::chrono::milliseconds(100)));
    if (!client.start()) {
        std::fputs("traffic-load: no peer\n", stderr);
        return 1;
    }
    auto replies = std::make_shared<Replies>();
    std::uint64_t sent = 0;
    for (const RuleRef& r : ruleSet(count)) {
        auto m = std::make_shared<TarvelleMesg>();
        m->setAct1(Act1::kRule);
        m->setAct2(Act2::kInsert);
        m->setArg2(RuleList::kConnection);
        m->setArg3(RuleTerm::kUser);
        m->setArg4(RulePosition::kEnd);
        auto t = std::make_shared<RuleTrans>(m, r);
        t->setCallback(replies, &Replies::heard);
        // Retries every 5 ms with no limit, and treats any std::exception from queueRequest the
        // same way.
        while (true) {
            try {
                client.queueRequest(t);
                break;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // send queue full
            }
        }
        ++sent;
    }
    const bool all = replies->waitEnds(sent);
    client.stop();
    std::printf("%llu\n", static_cast<unsigned long long>(replies->ends));
    return all ? 0 : 1;
}

// Sends one socket select and counts its body replies until the end arrives. Returns -1 if the
// request was not created or no end came within 30 seconds. The lock is held while reading because
// the callback writes bodies under it.
long listedSockets(Tarvelle& client) {
    auto replies = std::make_shared<Replies>();
    auto t = TarvelleSock::sockSelect(0, replies, Transaction::selector(&Replies::heard), &client);
    if (!t || !replies->waitEnds(1)) return -1;
    std::lock_guard guard(replies->lock);
    return static_cast<long>(replies->bodies);
}

// Reads /proc/<pid>/stat and splits only what follows the last ')', because the command name
// inside the parentheses can itself contain spaces. at = close + 2 skips ") ", so fields[0] is the
// state field. Returns user plus system CPU in clock ticks, or 0 if the file is unreadable or too
// short.
std::uint64_t cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
        const auto space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    // Fields 14 and 15 of the whole line (utime, stime); the list starts at field 3.
    return fields.size() > 12 ? std::stoull(fields[11]) + std::stoull(fields[12]) : 0;
}

// Finds the first line starting with "VmRSS:"; stol skips the spaces and stops at " kB". Returns
// -1 if there is no such line.
long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The zeroed address leaves port 0, so bind takes a free loopback port, and getsockname writes the
// chosen port into port. The large backlog lets many clients wait for accept at once. Returns -1
// if bind or listen fails.
int listener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Four threads accept connections and close each one at once. The threads never finish, so this
// process runs until the parent kills it.
[[noreturn]] void serve(int fd) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([fd] {
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) ::close(c);
            }
        });
    for (auto& t : threads) t.join();
    std::_Exit(0);
}

// Polls go every millisecond, then connects and closes in a loop until stop. Only successful
// connects enter the histogram. Example: a 250 µs connect adds one to histogram[250], and a
// 150,000 µs connect adds one to the last bucket. _Exit ends the child without running the
// parent's exit handlers.
[[noreturn]] void client(Shared* shared, std::uint32_t* histogram, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!shared->go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!shared->stop.load(std::memory_order_relaxed)) {
        const auto begin = Clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
        ::close(fd);
        if (!ok) {
            shared->failed.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        ++histogram[std::min<std::size_t>(static_cast<std::size_t>(us), kBuckets - 1)];
        shared->done.fetch_add(1, std::memory_order_relaxed);
    }
    std::_Exit(0);
}

// The mapping holds Shared followed by one histogram per client. Example: 8 clients need
// sizeof(Shared) + 8 × 100,000 × 4 bytes. Anonymous mappings start zero-filled, so every counter
// starts at 0.
int flood(int clients, int seconds, pid_t watch, int sample) {
    std::uint16_t port = 0;
    const int fd = listener(port);
    if (fd < 0) return 1;
    const std::size_t bytes = sizeof(Shared) + static_cast<std::size_t>(clients) * kBuckets * sizeof(std::uint32_t);
    void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    // Placement new builds the atomics inside the shared mapping rather than on this process's
    // heap.
    auto* shared = new (mem) Shared;
    auto* histograms = reinterpret_cast<std::uint32_t*>(static_cast<char*>(mem) + sizeof(Shared));
    std::vector<pid_t> children;
    // The server is forked first, so children[0] is the server and the clients follow; the
    // shutdown code relies on this order.
    if (const pid_t s = ::fork(); s == 0) serve(fd); else children.push_back(s);
    ::close(fd);
    for (int i = 0; i < clients; ++i) {
        const pid_t c = ::fork();
        if (c == 0) client(shared, histograms + static_cast<std::size_t>(i) * kBuckets, port);
        children.push_back(c);
    }
    // The peer client only after the forks: no threads are copied.
    std::unique_ptr<Tarvelle> peer;
    // The peer client is created only when sampling. If it fails to start, listed is printed as
    // -1.
    if (sample > 0) {
        peer = std::make_unique<Tarvelle>(bench::clientSettings(std::chrono::milliseconds(100)));
        if (!peer->start()) peer.reset();
    }
    // The first CPU reading is taken before go is set, so the clients' whole run falls between the
    // two readings.
    const std::uint64_t cpu0 = watch > 0 ? cpuTicks(watch) : 0;
    const auto begin = Clock::now();
    shared->go = 1;
    std::uint64_t lastDone = 0;
    auto last = begin;
    const auto end = begin + std::chrono::seconds(seconds);
    // Without sampling, the loop sleeps once until end and then breaks. With sampling, each spell
    // ends at the earlier of end and last + sample. Example: sample 2 and seconds 5 give lines at
    // about 2, 4 and 5 seconds, each rate being the spell's new connects divided by its length.
    while (Clock::now() < end) {
        const auto next = sample > 0 ? std::min(end, last + std::chrono::seconds(sample)) : end;
        std::this_thread::sleep_until(next);
        if (sample <= 0) break;
        const std::uint64_t done = shared->done.load();
        const double spell = std::chrono::duration<double>(Clock::now() - last).count();
        std::printf("{\"t\": %.0f, \"conn_per_s\": %.0f, \"rss_kb\": %ld, \"listed\": %ld}\n",
                    std::chrono::duration<double>(Clock::now() - begin).count(),
                    static_cast<double>(done - lastDone) / spell, watch > 0 ? rssKb(watch) : -1L,
                    peer ? listedSockets(*peer) : -1L);
        std::fflush(stdout);
        lastDone = done;
        last = Clock::now();
    }
    // The clients are waited for before merging, so all their histogram writes are finished. The
    // server never exits on its own, so it is killed.
    shared->stop = 1;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    const std::uint64_t cpu1 = watch > 0 ? cpuTicks(watch) : 0;
    for (std::size_t i = 1; i < children.size(); ++i) ::waitpid(children[i], nullptr, 0);
    ::kill(children[0], SIGKILL);
    ::waitpid(children[0], nullptr, 0);

    std::vector<std::uint64_t> merged(kBuckets, 0);
    for (int i = 0; i < clients; ++i)
        for (std::size_t b = 0; b < kBuckets; ++b) merged[b] += histograms[static_cast<std::size_t>(i) * kBuckets + b];
    const std::uint64_t total = shared->done.load();
    // Returns the first bucket at which the running count exceeds q × total. Example: total 1000
    // and q 0.99 give want 990, so the bucket holding the 991st fastest connect. With total 0, no
    // bucket exceeds 0 and kBuckets is returned.
    auto percentile = [&](double q) {
        const auto want = static_cast<std::uint64_t>(q * static_cast<double>(total));
        std::uint64_t seen = 0;
        for (std::size_t b = 0; b < kBuckets; ++b)
            if ((seen += merged[b]) > want) return static_cast<long>(b);
        return static_cast<long>(kBuckets);
    };
    // Converts clock ticks to microseconds; at 100 ticks per second one tick is 10,000 µs. CPU per
    // connection is -1 when no process is watched or no connect succeeded.
    const double tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("{\"clients\": %d, \"seconds\": %.1f, \"connections\": %llu, \"failed\": %llu, \"conn_per_s\": %.0f, "
                "\"p50_us\": %ld, \"p99_us\": %ld, \"cpu_us_per_conn\": %.1f}\n",
                clients, elapsed, static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(shared->failed.load()), static_cast<double>(total) / elapsed,
                percentile(0.50), percentile(0.99),
                watch > 0 && total ? static_cast<double>(cpu1 - cpu0) * tick_us / static_cast<double>(total) : -1.0);
    return 0;
}

}  // namespace

// The first argument picks the mode. Flood options are read as name/value pairs: unknown names are
// skipped, a trailing name without a value is ignored, and stoi throws on a value that is not a
// number. Anything else prints usage and returns 2.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "rules") return insertRules(std::stoi(args[1]));
    if (args.size() == 1 && args[0] == "listed") {
        Tarvelle client(bench::clientSettings(std::chrono::milliseconds(100)));
        if (!client.start()) return 1;
        std::printf("%ld\n", listedSockets(client));
        client.stop();
        return 0;
    }
    if (!args.empty() && args[0] == "flood") {
        int clients = 1, seconds = 5, sample = 0;
        pid_t watch = 0;
        for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
            if (args[i] == "--clients") clients = std::stoi(args[i + 1]);
            else if (args[i] == "--seconds") seconds = std::stoi(args[i + 1]);
            else if (args[i] == "--watch") watch = std::stoi(args[i + 1]);
            else if (args[i] == "--sample") sample = std::stoi(args[i + 1]);
        }
        return flood(clients, seconds, watch, sample);
    }
    std::fputs("usage: traffic-load rules COUNT | listed | flood --clients N --seconds S [--watch PID] [--sample S]\n",
               stderr);
    return 2;
}
