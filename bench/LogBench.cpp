// Connection log lines written per second for events sent through the
// recording peer into the daemon (every line counted in the file), beside
// writing the same lines straight to a file; and the newest 100 lines of a
// 100 MB log read back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/ConnectionLog.h"
#include "daemon/LogReader.h"
#include "daemon/TarvelleDaemon.h"
#include "support/DaemonPeer.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

constexpr std::uint32_t kDay = 1204898592;  // 2008-03-07 14:03:12 UTC

// Builds a socket record body from big-endian values: the record tag, the fixed fields below in
// order, a 32-bit path length, and then the path bytes with no terminator. For example,
// u32(0x0A000102) pushes the bytes 0A 00 01 02.
Data sockBytes(const std::string& path) {
    Data d;
    const auto u32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(v >> s));
    };
    const auto u16 = [&](std::uint16_t v) {
        d.push_back(static_cast<std::uint8_t>(v >> 8));
        d.push_back(static_cast<std::uint8_t>(v));
    };
    u32(RecordTag::kSock);
    u32(17), u32(6), u32(0xC0A80105), u16(50000), u32(0x0A000102), u16(80);
    u32(0), u32(0), u32(0), u32(2), u32(0), u32(0);
    u32(static_cast<std::uint32_t>(path.size()));
    d.insert(d.end(), path.begin(), path.end());
    return d;
}

// Counts newline bytes in 64 KiB reads, and an unopenable file counts as 0. A last line without
// its newline is not counted, so a line counts only once it is fully written.
std::size_t lineCount(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[65536];
    std::size_t n = 0;
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) n += static_cast<std::size_t>(std::count(buf, buf + r, '\n'));
    ::close(fd);
    return n;
}

// TZ is set to UTC before the daemon starts, so the per-day log file derived from kDay has the
// fixed name checked below.
void BM_LogLinesThroughDaemon(benchmark::State& state) {
    ::setenv("TZ", "UTC", 1);
    DaemonRoot root;
    std::filesystem::create_directories(Paths::logsDir());
    RecordingPeer peer;
    ClientSettings cs;
    cs.connectRetries = 3;
    cs.connectRetryGap = std::chrono::milliseconds(1);
    cs.readerWait = std::chrono::milliseconds(50);
    cs.queueWait = std::chrono::milliseconds(50);
    cs.unloadDelay = std::chrono::milliseconds(0);
    Tarvelle client(cs);
    DaemonSettings ds;
    // An hour's delay keeps the daemon's first listing from running during the benchmark.
    ds.firstListingDelay = std::chrono::hours(1);
    auto daemon = std::make_unique<TarvelleDaemon>(client, ds, Paths::rulesDir());
    if (!daemon->start()) {
        state.SkipWithError("daemon did not start");
        return;
    }
    std::uint32_t ruleTran = 0;
    // Waits until the daemon has sent the peer a rule whose call is log, and keeps that message's
    // transaction number so the events below are addressed to it. If several such rules arrive in
    // one batch, the last one is kept.
    peer.waitUntil([&](const std::vector<TransRef>& got) {
        for (const TransRef& t : got)
            if (auto r = ruleOf(t); r && r->u32ForKey("call") == RuleCall::kLog) ruleTran = t->mesg()->tran();
        return ruleTran != 0;
    });
    const Data body = sockBytes("/usr/lib/firefox/firefox-bin");
    // Expected file: the rule log directory for arguments 1 and 2, named for kDay's day.
    const std::string file = Paths::ruleLogDir(1, 2) + "/2008.03.07.vtlog";
    const auto batch = static_cast<std::size_t>(state.range(0));
    std::size_t total = 0;
    // Each iteration sends batch authorize events stamped with kDay, then polls every 200
    // microseconds until the file holds the running total of lines. The timed span therefore
    // includes the daemon writing them, and each poll rereads the whole file.
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i) {
            auto m = peerMesg(ruleTran, Act1::kSocket, Act2::kAuthorize, 0, 1);
            m->setArg2(2);
            m->setArg3(kDay);
            m->setArg5(EventKind::kConnect);
            peer.send(std::make_shared<EasyTrans>(m, body));
        }
        total += batch;
        while (lineCount(file) < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Checks for equality, so a count above total also stops the run.
    if (lineCount(file) != total) state.SkipWithError("lines lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    daemon.reset();
}
BENCHMARK(BM_LogLinesThroughDaemon)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same kind of line is formatted and appended with one write per line, with no
// peer or daemon involved.
void BM_LogLinesStraightToFile(benchmark::State& state) {
    ::setenv("TZ", "UTC", 1);
    DaemonRoot root;
    const std::string path = root.dir() + "/plain.vtlog";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    TarvelleSock sock(ValueMap{{"remote_addr", Value{std::uint32_t{0x0A000102}}},
                               {"remote_port", Value{std::uint32_t{80}}},
                               {"local_addr", Value{std::uint32_t{0xC0A80105}}},
                               {"local_port", Value{std::uint32_t{50000}}},
                               {"proc_path", Value{std::string("/usr/lib/firefox/firefox-bin")}}});
    const auto batch = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        for (std::size_t i = 0; i < batch; ++i) {
            // The line is formatted on every pass, so formatting cost is counted here just as it
            // is in the daemon path.
            const std::string line = formatLogLine(LogEvent{1, 2, kDay, 0, 4}, sock);
            benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        }
    ::close(fd);
    // batch times iterations, so for Arg 10000 over 3 iterations that is 30000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(batch * state.iterations()));
}
BENCHMARK(BM_LogLinesStraightToFile)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The line is repeated until the chunk reaches at least 1 MiB, and the chunk is written 100 times.
// Since the chunk ends on a whole line, so does the file, at a little over 100 MiB.
void BM_ReadNewest100Of100MB(benchmark::State& state) {
    DaemonRoot root;
    const std::string path = root.dir() + "/big.vtlog";
    {
        const std::string line =
            "07 Mar 2008 14:03:12.000\t10.0.1.2:80\t192.168.1.5:50000\tCONNECT\t/usr/lib/firefox/firefox-bin\r\n";
        std::string chunk;
        while (chunk.size() < (1u << 20)) chunk += line;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(::write(fd, chunk.data(), chunk.size()));
        ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    // Reads exactly len bytes at off, and a short or failed pread returns false.
    const LogReadAt readAt = [fd](std::uint64_t off, std::size_t len, std::string& out) {
        out.resize(len);
        return ::pread(fd, out.data(), len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
    };
    for (auto _ : state) {
        std::size_t bytes = 0;
        // Asks readLogBackward for 100 lines from the end. The callback only sums the bytes it is
        // handed, and the returned rest is added in so neither result can be optimised away.
        std::string rest = readLogBackward(readAt, size, 100, [&](std::string&& b) { bytes += b.size(); });
        benchmark::DoNotOptimize(bytes + rest.size());
    }
    ::close(fd);
}
BENCHMARK(BM_ReadNewest100Of100MB)->Unit(benchmark::kMicrosecond);

}  // namespace
