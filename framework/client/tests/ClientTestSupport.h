// A temporary TARVELLE_ROOT with a fake kernel peer on its control socket.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "ProbeRecords.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "client/WireFraming.h"
#include "support/TempRoot.h"
#include "support/Waits.h"

namespace tarvelle::test {

using namespace std::chrono_literals;

// Listens where the client connects; the test drives each accepted connection.
class FakePeer {
public:
    FakePeer() { listen(); }
    ~FakePeer() {
        closeConnection();
        if (mListen >= 0) ::close(mListen);
    }

    void listen() {
        mListen = listenOnControlSocket(8);
        if (mListen < 0) throw std::runtime_error("fake peer cannot listen");
    }

    // The next connection, or false after the timeout.
    bool accept(std::chrono::milliseconds timeout = 2000ms) {
        pollfd p{mListen, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        closeConnection();
        mConn = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        mReader = std::make_unique<FrameReader>();
        return mConn >= 0;
    }
    // Whether a connection waits to be accepted.
    bool pending() const {
        pollfd p{mListen, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    int connection() const { return mConn; }
    void closeConnection() {
        if (mConn >= 0) ::close(mConn);
        mConn = -1;
    }

    // Writes bytes in pieces of at most piece bytes (0: all at once).
    void send(const Data& bytes, std::size_t piece = 0) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const std::size_t n = piece ? std::min(piece, bytes.size() - off) : bytes.size() - off;
            const ssize_t w = ::send(mConn, bytes.data() + off, n, MSG_NOSIGNAL);
            ASSERT_GT(w, 0);
            off += static_cast<std::size_t>(w);
        }
    }

    // Exactly n bytes, or fewer when the connection ends or the timeout passes.
    Data read(std::size_t n, std::chrono::milliseconds timeout = 2000ms) {
        Data out(n);
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{mConn, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            const ssize_t r = ::recv(mConn, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }

    // The next count transactions the client sent, parsed as the client's own reader would.
    std::vector<TransRef> receive(std::size_t count, std::chrono::milliseconds timeout = 2000ms) {
        std::vector<TransRef> got;
        auto push = [&got](TransRef t) { got.push_back(std::move(t)); };
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t chunk[4096];
        for (;;) {
            while (got.size() < count && mReader->next(push)) {
            }
            if (got.size() >= count) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{mConn, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            const ssize_t r = ::recv(mConn, chunk, std::min(sizeof chunk, mReader->room()), 0);
            if (r <= 0) break;
            mReader->feed(ByteView(chunk, static_cast<std::size_t>(r)));
        }
        return got;
    }

    // True when the client closed its side within the timeout.
    bool sawEndOfStream(std::chrono::milliseconds timeout = 2000ms) {
        pollfd p{mConn, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        std::uint8_t byte;
        return ::recv(mConn, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int mListen = -1;
    int mConn = -1;
    std::unique_ptr<FrameReader> mReader;
};

// Collects what the processor hands out.
class Collector {
public:
    void heard(const TransRef& t, const Transaction::Context&) {
        std::lock_guard guard(mLock);
        mGot.push_back(t);
        mChanged.notify_all();
    }
    // Waits until count transactions arrived; answers what arrived.
    std::vector<TransRef> waitFor(std::size_t count, std::chrono::milliseconds timeout = 2000ms) {
        std::unique_lock guard(mLock);
        mChanged.wait_for(guard, timeout, [&] { return mGot.size() >= count; });
        return mGot;
    }
    // Waits for a transaction with this id; answers everything before it and
    // forgets both. Nothing when it did not come.
    std::optional<std::vector<TransRef>> until(std::uint32_t tran, std::chrono::milliseconds timeout = 2000ms) {
        std::unique_lock guard(mLock);
        std::vector<TransRef> before;
        const bool found = mChanged.wait_for(guard, timeout, [&] {
            for (std::size_t i = 0; i < mGot.size(); ++i)
                if (mGot[i]->mesg() && mGot[i]->mesg()->tran() == tran) {
                    before.assign(mGot.begin(), mGot.begin() + static_cast<std::ptrdiff_t>(i));
                    mGot.erase(mGot.begin(), mGot.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    return true;
                }
            return false;
        });
        if (!found) return std::nullopt;
        return before;
    }
    std::size_t count() {
        std::lock_guard guard(mLock);
        return mGot.size();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<TransRef> mGot;
};

}  // namespace tarvelle::test
