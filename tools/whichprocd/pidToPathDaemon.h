#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tarvelle {

// Answers "which first argument was process N started with" over a unix
// datagram socket (and, when asked for, a loopback UDP port).
class pidToPathDaemon {
public:
    static constexpr int kBufferSize = 4000;        // request, path and reply buffers
    static constexpr std::uint16_t kUdpPort = 1979;
    // Lines about requests written per window at most; the rest are counted.
    static constexpr int kLogLinesPerWindow = 100;
    static constexpr std::chrono::milliseconds kLogWindow{1000};

    struct Options {
        std::string socketPath;                     // unix endpoint
        bool udp = false;                           // loopback UDP endpoint, off unless asked
        std::uint16_t udpPort = kUdpPort;
    };

    explicit pidToPathDaemon(Options options);
    ~pidToPathDaemon();
    pidToPathDaemon(const pidToPathDaemon&) = delete;
    pidToPathDaemon& operator=(const pidToPathDaemon&) = delete;

    // Sets up the endpoints and starts the listeners; false when any endpoint
    // cannot be made (the reason is logged).
    bool init();

    // Ends and joins the listeners and removes the socket file we bound.
    void stop();

    // Number of listeners still running.
    int runningListeners() const { return mRunning.load(); }

    // -[pidToPathDaemon pid2path:fpath:pleng:]
    // The first argument string of process `pid` into fpath (with terminator);
    // its length, or -1.
    static int pid2path(std::int32_t pid, char* fpath, int pleng);

    // Process id of a request, read like atoi; 0 when there is none or it does
    // not fit a process id.
    static std::int32_t parseProcessId(const char* text, std::size_t length);

private:
    void threadUnix();
    void threadUdp();
    void listen(int sock, const char* name, bool unixEndpoint);
    bool setUpUnix();
    bool setUpUdp();
    void closeAll();
    // The sender's address names our own socket (its path, a link to it, or
    // our own UDP port).
    bool isOwnAddress(const sockaddr_storage& sender, socklen_t senderLength, int sock) const;

    Options mOptions;
    int mUnixSock = -1;
    int mUdpSock = -1;
    int mStopPipe[2] = {-1, -1};
    dev_t mSocketDev = 0;
    ino_t mSocketIno = 0;
    bool mBound = false;
    std::atomic<int> mRunning{0};
    std::thread mUnixThread;
    std::thread mUdpThread;
};

}  // namespace tarvelle
