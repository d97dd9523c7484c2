// The daemon mirroring rules that another client inserts into the real kernel
// peer: the time until its mirror holds a burst of 100,000 (the daemon in
// process, counted in its mirror), and the memory each mirrored rule costs the
// real tarvelled process (RSS above the started, empty daemon, with 10,000
// typical rules). And the real tarvelled with a rule file of 100,000 typical
// rules: loading it into a fresh peer, saving at its stop, and, started again
// on the same peer, listing them back and writing the file from them.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/TestRules.h"
#include "client/Paths.h"
#include "base/Diagnostics.h"
#include "client/WireFraming.h"
#include "daemon/RuleFile.h"
#include "daemon/TarvelleDaemon.h"
#include "kernel/PeerControl.h"
#include "support/DaemonProcess.h"
#include "support/KernelPeerProcess.h"
#include "support/Waits.h"

using namespace tarvelle;
using namespace std::chrono_literals;
using tarvelle::test::KernelPeerProcess;

namespace {

// The bursts are written at once: the peer must hold what the daemon has not read yet.
const std::vector<std::string> kRoomyPeer = {"--queue-limit", "200000000", "--total-queue-bytes", "400000000"};

// n typical rules, each its own identity, as one stream of inserts that want no reply.
Data insertBurst(std::uint32_t n) {
    Data burst;
    RuleRef rule = test::fullRule();
    rule->setTerm(RuleTerm::kUser);  // what the daemon mirrors: the user's own rules
    // An address in place of the host name: with no resolver here, every name
    // the peer asks the daemon to look up holds its callbacks for the resolver's
    // time-out (the cache resolves under its lock), which is not what is measured.
    for (const ListItem& item : *rule->connection())
        if (auto conn = std::dynamic_pointer_cast<TarvelleConn>(std::get<CodableRef>(item)))
            if (conn->addr()->stringValue() == "updates.example.org") conn->addr()->setStringValue("10.0.0.53");
    for (std::uint32_t i = 0; i < n; ++i) {
        rule->setUniqueId(0x40000000 + i);
        auto m = std::make_shared<TarvelleMesg>();
        m->setTran(0);
        m->setAct1(Act1::kRule);
        m->setAct2(Act2::kInsert);
        m->setArg2(RuleList::kConnection);
        m->setArg3(RuleTerm::kUser);
        m->setArg4(RulePosition::kEnd);
        frameTransaction(RuleTrans(m, rule), burst);
    }
    return burst;
}

bool writeToPeer(const Data& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = Paths::controlSocket();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    writeAll(fd, bytes.data(), bytes.size());
    // Kept open until the peer has read it all: a close could cut the tail.
    std::this_thread::sleep_for(200ms);
    ::close(fd);
    return ok;
}

// The peer's view of the daemon's connection, or null.
nlohmann::json daemonClient() {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), std::string("clients"));
    if (answer)
        for (const auto& c : (*answer)["clients"])
            if (c.value("name", "") == "tarvelled") return c;
    return nullptr;
}

bool daemonSubscribed() {
    const nlohmann::json c = daemonClient();
    if (c.is_null()) return false;
    for (const auto& s : c["subscriptions"])
        if (s.value("kind", "") == "rule-change") return true;
    return false;
}

std::size_t rssBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            std::size_t kb = 0;
            in >> kb;
            return kb * 1024;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

void BM_DaemonMirrors100kInsertedRules(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const Data burst = insertBurst(n);
    for (auto _ : state) {
        state.PauseTiming();
        KernelPeerProcess peer(KPEER_PATH, kRoomyPeer);
        std::filesystem::create_directories(std::filesystem::path(Paths::rulesDir()).parent_path());
        std::filesystem::create_directories(Paths::logsDir());
        Tarvelle client(test::fastSettings());
        DaemonSettings ds;
        ds.firstListingDelay = std::chrono::hours(1);
        auto daemon = std::make_unique<TarvelleDaemon>(client, ds, Paths::rulesDir());
        if (!daemon->start() || !test::eventually(daemonSubscribed, 15000ms)) {
            state.SkipWithError("daemon did not start");
            break;
        }
        // A copy, not rules(): handing out the list to edit makes the mirror rebuild its index.
        const auto held = [&] { return daemon->rulesSnapshot().size(); };
        const std::size_t before = held();
        state.ResumeTiming();
        std::thread writer([&] { writeToPeer(burst); });
        bool whole = false;
        for (auto until = std::chrono::steady_clock::now() + 120s; !whole && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(5ms);
            whole = held() >= before + n;
        }
        state.PauseTiming();
        writer.join();
        if (!whole || held() != before + n || !client.isStarted()) {
            const std::string why = formatText("rules lost: the mirror holds %zu of %u", held() - before, n);
            state.SkipWithError(why.c_str());
            std::fprintf(stderr, "%s\n", peer.log().c_str());
            break;
        }
        daemon.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
BENCHMARK(BM_DaemonMirrors100kInsertedRules)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonMemoryPerRule(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const Data burst = insertBurst(n);
    for (auto _ : state) {
        KernelPeerProcess peer(KPEER_PATH, kRoomyPeer);
        auto daemon = test::startDaemon(TARVELLED_PATH, peer.root());
        if (!test::eventually(daemonSubscribed, 15000ms)) {
            state.SkipWithError("daemon did not start");
            break;
        }
        std::this_thread::sleep_for(500ms);  // the start-up listing and merge are over
        const std::size_t empty = rssBytes(daemon->pid());
        writeToPeer(burst);
        // Done once the daemon has read every echo and had time for the last
        // read (its file cannot tell: 10,000 typical rules are over its limit).
        const bool whole = test::eventually(
            [&] {
                const nlohmann::json c = daemonClient();
                return !c.is_null() && c.value("queued", std::size_t{1}) == 0;
            },
            120000ms);
        std::this_thread::sleep_for(1s);
        if (!whole || daemonClient().is_null()) {
            state.SkipWithError("the daemon did not take every rule");
            break;
        }
        const std::size_t full = rssBytes(daemon->pid());
        state.counters["bytes_per_rule"] =
            static_cast<double>(full > empty ? full - empty : 0) / static_cast<double>(n);
        state.counters["empty_rss_kb"] = static_cast<double>(empty) / 1024;
    }
}
BENCHMARK(BM_DaemonMemoryPerRule)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The real tarvelled as the tests start it, but saving at most once a second:
// each save of the whole list holds the mirror's lock while it runs.
std::unique_ptr<test::SpawnedChild> startSlowSavingDaemon(const test::TempDir& root) {
    std::filesystem::create_directories(root.path() + "/var/log/tarvelle");
    return std::make_unique<test::SpawnedChild>(
        TARVELLED_PATH,
        std::vector<std::string>{"tarvelled", "--main-loop-ms=20", "--save-period-ms=1000", "--connect-retries=3",
                                 "--connect-retry-gap-ms=10", "--list-check-gap-ms=10"},
        root.path() + "/tarvelled.out");
}

std::filesystem::file_time_type modified(const std::string& path) {
    std::error_code ec;
    return std::filesystem::last_write_time(path, ec);
}

void BM_DaemonLoadsAndSaves100kRules(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    std::vector<RuleRef> rules;
    for (std::uint32_t i = 0; i < n; ++i)
        rules.push_back(test::typicalRule(1700000000, 1000 + i, 0, "/usr/bin/app" + std::to_string(i % 50)));
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    for (auto _ : state) {
        // The peer with its default limits: the listings must go out as the daemon reads.
        KernelPeerProcess peer(KPEER_PATH);
        std::filesystem::create_directories(Paths::rulesDir());
        if (RuleFile(Paths::rulesDir()).save(rules) != RuleFile::SaveResult::Saved) {
            state.SkipWithError("the rule file was not written");
            break;
        }
        state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(Paths::ruleFile())) / (1 << 20);

        // Loading: every rule inserted and answered, the peer recorded.
        auto started = Clock::now();
        auto daemon = startSlowSavingDaemon(peer.root());
        if (!test::eventually([] { return std::filesystem::exists(Paths::peerStampFile()); }, 600000ms)) {
            state.SkipWithError("the merge did not end");
            std::fprintf(stderr, "%s\n", test::daemonOutput(peer.root()).c_str());
            break;
        }
        state.counters["load_s"] = seconds(Clock::now() - started);
        state.counters["rss_MiB"] = static_cast<double>(rssBytes(daemon->pid())) / (1 << 20);

        // The stop, once the save loop has written what the echoes marked.
        std::this_thread::sleep_for(1s);
        started = Clock::now();
        ::kill(daemon->pid(), SIGTERM);
        daemon->reap();
        state.counters["stop_s"] = seconds(Clock::now() - started);

        // Started again on the same peer: its start-up listing of every rule,
        // then the file written from the mirror.
        const auto saved = modified(Paths::ruleFile());
        started = Clock::now();
        daemon = startSlowSavingDaemon(peer.root());
        const bool rewritten =
            test::eventually([&] { return modified(Paths::ruleFile()) != saved; }, 600000ms);
        state.counters["relist_save_s"] = seconds(Clock::now() - started);
        ::kill(daemon->pid(), SIGTERM);
        daemon->reap();
        const RuleFileRead back = RuleFile(Paths::rulesDir()).read();
        if (!rewritten || back.rules.size() != n) {
            state.SkipWithError("rules lost");
            std::fprintf(stderr, "%s\n%s\n", peer.log().c_str(), test::daemonOutput(peer.root()).c_str());
            break;
        }
    }
}
BENCHMARK(BM_DaemonLoadsAndSaves100kRules)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
