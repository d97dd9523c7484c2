// A kernel peer served on a thread of the benchmark (under a test::TempRoot).
#pragma once

#include <thread>

#include "KernelPeer.h"

namespace tarvelle::bench {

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
