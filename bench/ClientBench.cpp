// Round trip of one request through the kernel client against an echo peer,
// beside a raw unix-socket ping-pong of the same bytes (the floor).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "client/WireFraming.h"
#include "support/TempRoot.h"

using namespace tarvelle;
using tarvelle::test::listenOnControlSocket;

namespace {

constexpr std::uint32_t kBenchTag = 0x20008;  // no real record uses these
constexpr std::uint32_t kBenchAct1 = 0x20008;

// Two fields, a string "text" and a u32 "n". encode writes the tag in network order and then the
// fields in kFields order, while decode reads only the fields. clone copies the values into a new
// record.
class BenchRecord : public TarvelleObject {
public:
    static constexpr std::uint32_t kTag = kBenchTag;
    static constexpr Field kFields[] = {{"text", FieldKind::String}, {"n", FieldKind::U32}};
    BenchRecord() = default;
    explicit BenchRecord(const ValueMap& v) : TarvelleObject(v) {}
    void encode(Data& out) const override {
        hton32(out, kTag);
        encodeFields(out, kFields);
    }
    void decode(Cursor& in) override { decodeFields(in, kFields); }
    CodableRef clone() const override { return std::make_shared<BenchRecord>(values()); }
};
using BenchTrans = BodyTrans<BenchRecord>;
// A namespace-scope initializer, so BenchRecord and BenchTrans are tied to kBenchAct1 before any
// benchmark runs.
const bool kBenchRegistered = registerBody<BenchRecord, BenchTrans>(kBenchAct1, "BenchDeserializeException");

// Accepts one connection on the control socket and sends back every byte it gets.
class EchoPeer {
public:
    // The listen must succeed or no benchmark can run, so failure aborts. The thread accepts a
    // single connection and echoes each chunk until recv returns 0 or an error, or a write fails.
    EchoPeer() {
        mListen = listenOnControlSocket(1);
        if (mListen < 0) std::abort();
        mThread = std::thread([this] {
            mConn = ::accept(mListen, nullptr, nullptr);
            if (mConn < 0) return;
            std::uint8_t buf[65536];
            for (;;) {
                const ssize_t n = ::recv(mConn, buf, sizeof buf, 0);
                if (n <= 0 || !writeAll(mConn, buf, static_cast<std::size_t>(n))) return;
            }
        });
    }
    // The sockets are shut down before the join so the thread's blocked accept or recv returns.
    // mConn is closed only after the join, so the thread never uses a closed descriptor. mConn is
    // atomic because the thread writes it and the destructor reads it.
    ~EchoPeer() {
        ::shutdown(mListen, SHUT_RDWR);
        if (mConn >= 0) ::shutdown(mConn, SHUT_RDWR);
        mThread.join();
        if (mConn >= 0) ::close(mConn);
        ::close(mListen);
    }

private:
    int mListen = -1;
    std::atomic<int> mConn{-1};
    std::thread mThread;
};

struct Waiter {
    std::atomic<std::uint32_t> replies{0};
    // The release add pairs with the acquire load in the waiting loop, and notify_one wakes that
    // single waiter.
    void heard(const TransRef&, const Transaction::Context&) {
        replies.fetch_add(1, std::memory_order_release);
        replies.notify_one();
    }
};

TransRef makeRequest() {
    auto mesg = std::make_shared<TarvelleMesg>();
    mesg->setAct1(kBenchAct1);
    mesg->setAct2(Act2::kSelect);
    auto body = std::make_shared<BenchRecord>();
    body->setObject(Value{std::string("/usr/bin/example")}, "text");
    body->setObject(Value{std::uint32_t{42}}, "n");
    return std::make_shared<BenchTrans>(mesg, body);
}

// One request object is reused. It is registered once as a local handler, so each echo of it is
// counted by the waiter. Each iteration waits until the count equals the number sent. wait(now)
// blocks only while the value is still now, and the loop covers spurious wake-ups.
void BM_ClientRoundTrip(benchmark::State& state) {
    test::RunRoot root{"tarvelle-bench"};
    EchoPeer peer;
    Tarvelle client;
    if (!client.start()) {
        state.SkipWithError("client did not start");
        return;
    }
    auto waiter = std::make_shared<Waiter>();
    TransRef request = makeRequest();
    request->setCallback(waiter, &Waiter::heard);
    client.addLocalTransHandler(request);
    std::uint32_t expected = 0;
    for (auto _ : state) {
        client.addTransToSendQueue(request);
        ++expected;
        std::uint32_t now;
        while ((now = waiter->replies.load(std::memory_order_acquire)) != expected) waiter->replies.wait(now);
    }
    client.stop();
    state.SetItemsProcessed(state.iterations());
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
    test::RunRoot root{"tarvelle-bench"};
    EchoPeer peer;
    Data frame;
    // The same framed bytes the client would send, built once outside the loop.
    frameTransaction(*makeRequest(), frame);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = Paths::controlSocket();
    // The size + 1 copies the terminator, so the path must fit in sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    Data back(frame.size());
    for (auto _ : state) {
        writeAll(fd, frame.data(), frame.size());
        std::size_t got = 0;
        // The echo returns exactly as many bytes as were sent, so the loop reads until the whole
        // frame is back. If recv returns 0 or an error it stops with a partial reply.
        while (got < back.size()) {
            const ssize_t n = ::recv(fd, back.data() + got, back.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(back.data());
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Real time is used because the work happens on other threads. Nine repetitions are run and only
// their aggregates are reported.
BENCHMARK(BM_ClientRoundTrip)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
