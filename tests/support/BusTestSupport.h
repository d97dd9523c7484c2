#pragma once
// Other processes on the test bus (bus-peer); bus signals arrive on the main
// thread, so tests wait with serveUntil (QtWaits.h).

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcesses.h"
#include "support/QtWaits.h"

namespace tarvelle::test {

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
