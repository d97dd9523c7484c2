// A kernel peer served on a thread of the benchmark, under a temporary TARVELLE_ROOT.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "KernelPeer.h"

namespace tarvelle::bench {

struct BenchRoot {
    BenchRoot() {
        char pattern[] = "/tmp/tarvelle-bench-XXXXXX";
        if (::mkdtemp(pattern)) dir = pattern;
        ::setenv("TARVELLE_ROOT", dir.c_str(), 1);
    }
    ~BenchRoot() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

class PeerThread {
public:
    PeerThread() : mPeer(kpeer::PeerSettings{}) {
        ok = mPeer.open();
        if (ok) mThread = std::thread([this] { mPeer.run(); });
    }
    ~PeerThread() {
        mPeer.requestStop();
        if (mThread.joinable()) mThread.join();
    }
    bool ok = false;

private:
    kpeer::KernelPeer mPeer;
    std::thread mThread;
};

}  // namespace tarvelle::bench
