#pragma once
// Starts the real tarvelle-kpeer under a temporary TARVELLE_ROOT, for tests of
// every program that talks to the kernel peer.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Paths.h"
#include "support/ChildProcesses.h"

namespace tarvelle::test {

class KernelPeerProcess {
public:
    // program: the tarvelle-kpeer binary; options go after it.
    explicit KernelPeerProcess(const std::string& program, std::vector<std::string> options = {})
        : mRoot("tarvelle-kpeer"), mEnv("TARVELLE_ROOT", mRoot.path()), mLog(mRoot / "kpeer.log"), mProgram(program) {
        mArgv = {"tarvelle-kpeer"};
        mArgv.insert(mArgv.end(), options.begin(), options.end());
        spawn();
    }

    const TempDir& root() const { return mRoot; }
    pid_t pid() const { return mChild->pid(); }
    std::string log() const {
        std::ifstream in(mLog);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Signals the peer and answers its wait status.
    int stop(int sig = SIGTERM) {
        ::kill(mChild->pid(), sig);
        return mChild->reap();
    }
    // Stops the peer and starts a new one in the same root, with an empty rule list.
    void restart(int sig = SIGTERM) {
        stop(sig);
        spawn();
    }

    // True once the control socket accepts connections.
    static bool accepts(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }

private:
    void spawn() {
        mChild = std::make_unique<SpawnedChild>(mProgram, mArgv, mLog);
        if (!waitReady()) throw std::runtime_error("tarvelle-kpeer did not start:\n" + log());
    }
    bool waitReady() {
        using namespace std::chrono_literals;
        for (int i = 0; i < 1000; ++i) {
            if (accepts(Paths::controlSocket()) && accepts(Paths::kpeerTestControlSocket())) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    TempDir mRoot;
    EnvOverride mEnv;
    std::string mLog;
    std::string mProgram;
    std::vector<std::string> mArgv;
    std::unique_ptr<SpawnedChild> mChild;
};

}  // namespace tarvelle::test
