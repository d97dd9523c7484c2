#pragma once

#include <chrono>
#include <cstddef>

#include "client/ProcessPathClient.h"

namespace tarvelle {

// Every wait and limit of the kernel client in one place, so tests can shorten them.
struct ClientSettings {
    // Connect attempts after the peer was loaded, and the pause after each failed one.
    int connectRetries = 60;
    std::chrono::milliseconds connectRetryGap{1000};
    // Longest wait of the reader in one receive before it looks at its
    // receive queue again (a stop wakes it at once).
    std::chrono::milliseconds readerWait{5000};
    // Longest idle wait of the sender before it looks at its stop flag again
    // (a stop wakes it at once; this only bounds a lost wake-up).
    std::chrono::milliseconds queueWait{5000};
    // Pause between closing the connection and unloading the peer at stop.
    std::chrono::milliseconds unloadDelay{2000};
    std::size_t sendQueueLimit = 1000;
    std::size_t recvQueueLimit = 10000;
    // Most bytes the reader holds; a record longer than this can never arrive whole.
    std::size_t readBufferLimit = 100000;
    // The process-path lookups (whichprocd's reply wait).
    ProcessPathSettings processPath;
};

}  // namespace tarvelle
