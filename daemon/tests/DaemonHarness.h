// A daemon under test, its client and a recording peer in a private root.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "daemon/TarvelleDaemon.h"
#include "support/DaemonPeer.h"

namespace tarvelle::test {

class DaemonHarness : public ::testing::Test {
protected:
    DaemonRoot root;
    std::unique_ptr<RecordingPeer> peer;
    std::unique_ptr<Tarvelle> client;
    std::unique_ptr<TarvelleDaemon> daemon;
    DaemonSettings settings;

    // The daemon goes before the client it uses, and both before the peer.
    void TearDown() override {
        daemon.reset();
        client.reset();
        peer.reset();
    }
    // A client with these settings and a started daemon on it (the peer is the test's).
    void startWith(const ClientSettings& cs) {
        client = std::make_unique<Tarvelle>(cs);
        daemon = std::make_unique<TarvelleDaemon>(*client, settings, Paths::rulesDir());
        ASSERT_TRUE(daemon->start());
    }
};

}  // namespace tarvelle::test
