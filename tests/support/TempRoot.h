// A private TARVELLE_ROOT for one test or benchmark, and the control socket in it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "client/Paths.h"
#include "support/ChildProcesses.h"

namespace tarvelle::test {

// A fresh folder that every system path of Paths lies under; removed at the end.
class TempRoot {
public:
    explicit TempRoot(const char* prefix = "tarvelle-root") : mDir(prefix), mRoot("TARVELLE_ROOT", mDir.path()) {}

    std::filesystem::path path() const { return mDir.path(); }
    const std::string& dir() const { return mDir.path(); }

private:
    TempDir mDir;
    EnvOverride mRoot;  // goes before the folder
};

// A TempRoot whose run folder, where the control socket lies, already exists.
class RunRoot : public TempRoot {
public:
    explicit RunRoot(const char* prefix = "tarvelle-root") : TempRoot(prefix) {
        std::filesystem::create_directories(Paths::runDir());
    }
};

// Listens where the client connects (Paths::controlSocket()); -1 when it cannot.
inline int listenOnControlSocket(int backlog) {
    const std::string path = Paths::controlSocket();
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace tarvelle::test
