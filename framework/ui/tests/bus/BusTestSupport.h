#pragma once
// Other processes on the test bus (bus-peer) and waits that keep serving the
// main thread, where bus signals arrive.

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcesses.h"

namespace tarvelle::test {

// Serves the main thread until cond holds or the time is up.
inline bool serveUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Serves the main thread for a while (to see that something does not come).
inline void serveFor(std::chrono::milliseconds time) {
    serveUntil([] { return false; }, time);
}

// A bus-peer child; its standard output goes to a file in its own folder.
class BusPeer {
public:
    explicit BusPeer(std::vector<std::string> args) : mDir("bus-peer"), mOut(mDir / "out") {
        args.insert(args.begin(), "bus-peer");
        mChild = std::make_unique<SpawnedChild>(BUS_PEER_PATH, args, mOut);
    }
    std::string output() const {
        std::ifstream in(mOut);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool said(const std::string& line) const { return ("\n" + output()).find("\n" + line + "\n") != std::string::npos; }
    bool waitFor(const std::string& line) {
        return serveUntil([&] { return said(line); });
    }
    // Its exit status, once it has ended by itself.
    int exitCode() {
        const int status = mChild->reap();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return mChild->pid(); }

private:
    TempDir mDir;
    std::string mOut;
    std::unique_ptr<SpawnedChild> mChild;
};

}  // namespace tarvelle::test
