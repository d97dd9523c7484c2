// The owner look-up of a new connection's socket (socket diagnostics, then
// the process's descriptors), in a process holding many descriptors: a
// browser keeps a thousand open.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "SocketOwners.h"
#include "support/Loopback.h"

namespace {

using tarvelle::test::loopback;
using tarvelle::test::portOf;

// Measures SocketOwners::find for a freshly accepted loopback TCP connection while the process
// also holds range(0) extra UDP sockets (10 or 1000). Creating, connecting and accepting each
// connection happens with timing paused, so only the find call and the closes around it fall
// outside the measurement. Each iteration adds one to found when the returned pid is nonzero.
// After the loop, any miss marks the run as an error. If owners.open() fails, the benchmark is
// skipped before any iteration runs.
void BM_OwnerOfANewConnection(benchmark::State& state) {
    std::vector<int> held;
    // These sockets are never used, only opened here and closed at the end, so they make the
    // descriptor table larger during every look-up.
    for (std::int64_t i = 0; i < state.range(0); ++i) held.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(listener, 16);
    const std::uint16_t port = portOf(listener);
    tarvelle::kpeer::SocketOwners owners;
    if (!owners.open()) {
        state.SkipWithError("no socket diagnostics");
        return;
    }
    std::uint64_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback(port);
        ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const int accepted = ::accept(listener, nullptr, nullptr);
        state.ResumeTiming();
        // The tuple is written from the client's side: the client's own port as local, the
        // listener's port as remote, both on loopback.
        found += owners.find(IPPROTO_TCP, INADDR_LOOPBACK, portOf(client), INADDR_LOOPBACK, port).pid != 0;
        state.PauseTiming();
        ::close(client);
        ::close(accepted);
        state.ResumeTiming();
    }
    if (found != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("an owner was not found");
    ::close(listener);
    for (int fd : held) ::close(fd);
}

}  // namespace

BENCHMARK(BM_OwnerOfANewConnection)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
