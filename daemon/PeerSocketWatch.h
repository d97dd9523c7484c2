#pragma once

// PeerSocketWatch: tells the daemon at once when a kernel peer makes (or
// removes) its socket file, so a peer that restarts gets the daemon's rules
// back without waiting for the reconnect back-off.
//
// Who owns what: the daemon's connection thread is its only user; the stop
// callback only writes the wake descriptor.

#include <chrono>
#include <stop_token>
#include <string>

namespace tarvelle {

class PeerSocketWatch {
public:
    explicit PeerSocketWatch(std::string socketPath);
    ~PeerSocketWatch();
    PeerSocketWatch(const PeerSocketWatch&) = delete;
    PeerSocketWatch& operator=(const PeerSocketWatch&) = delete;

    // Waits up to d; true when the socket file was made, moved or removed
    // (or its mode set) meanwhile, false after d or once stop is requested.
    // Without a folder to watch it only sleeps.
    bool wait(std::chrono::milliseconds d, const std::stop_token& stop);

private:
    bool watch();
    // Reads the waiting events; true when one names the socket file.
    bool socketChanged();

    std::string mFolder;
    std::string mName;
    int mInotify = -1;
    int mWatch = -1;
    int mWake = -1;
};

}  // namespace tarvelle
