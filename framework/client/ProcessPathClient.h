#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tarvelle {

struct ProcessPathSettings {
    // Longest wait for whichprocd's reply to one request.
    std::chrono::milliseconds replyWait{5000};
};

// Which executable belongs to a process id: first the kernel's own answer,
// then whichprocd over its datagram socket (Paths::processPathSocket()).
// The kernel client owns one and opens it in start:, closes it in stop.
class ProcessPathClient {
public:
    static constexpr std::size_t kReplySize = 4000;

    explicit ProcessPathClient(ProcessPathSettings settings = {});
    ~ProcessPathClient();
    ProcessPathClient(const ProcessPathClient&) = delete;
    ProcessPathClient& operator=(const ProcessPathClient&) = delete;

    // Makes and binds the datagram client socket in a fresh private folder.
    // Raises "SocketException" when it cannot. Does nothing when started.
    void start();
    // Closes the socket and removes its folder.
    void stop();
    bool isStarted() const;

    // The path from the kernel when it has one, otherwise whichprocd's
    // answer, which may be a failure text beginning with "<Failed".
    std::string pidToPath(std::int32_t pid);
    // The kernel's answer (the executable's link in /proc), or none.
    std::optional<std::string> pidToPathKernel(std::int32_t pid) const;
    // whichprocd's answer or a failure text; never raises.
    std::string pidToPathDaemon(std::int32_t pid);
    // The record's application path; looked up and stored when it had none.
    template <class Sock>
    std::string pidToPathWithSock(Sock& sock);
    static int pidToPathDaemonProcessId() { return 0; }

    void setSettings(const ProcessPathSettings& settings);

private:
    int openSocketLocked();
    void closeSocketLocked();
    void drainLocked();

    ProcessPathSettings mSettings;
    mutable std::mutex mLock;  // one whichprocd exchange at a time; guards the fields below
    int mSock = -1;
    std::string mFolder;       // private folder holding the client socket
    std::string mClientPath;
    unsigned mSocketSerial = 0;
    sockaddr_un mHelperAddr{};
    socklen_t mHelperAddrLength = 0;
};

template <class Sock>
std::string ProcessPathClient::pidToPathWithSock(Sock& sock) {
    std::string application = sock.getApplication();
    if (!application.empty()) return application;
    application = pidToPath(sock.getProcessId());
    sock.setApplication(application);
    return application;
}

}  // namespace tarvelle
