/*
 * Sends one JSON request over a Unix stream socket and waits, up to a timeout, for one
 * newline-ended JSON answer. The command-only overload wraps the name as a cmd object and
 * delegates to the other. That overload serialises the request, connects, writes it with writeAll,
 * reads until a newline arrives, closes the socket and parses the first line. Every failure along
 * the way comes back as a Failure with a short reason.
 */
#include "PeerControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/WireFraming.h"

namespace tarvelle::kpeer {

Result<nlohmann::json> controlRequest(const std::string& socketPath, const std::string& cmd,
                                      std::chrono::milliseconds timeout) {
    return controlRequest(socketPath, nlohmann::json{{"cmd", cmd}}, timeout);
}

Result<nlohmann::json> controlRequest(const std::string& socketPath, const nlohmann::json& request,
                                      std::chrono::milliseconds timeout) {
    // JSON text holds UTF-8 only: a request with other bytes is refused here.
    std::string line;
    try {
        line = request.dump() + "\n";
    } catch (const std::exception& e) {
        return Failure{std::string("request cannot be sent: ") + e.what()};
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path as long as sun_path is refused.
    if (socketPath.size() >= sizeof addr.sun_path) {
        return Failure{"socket path too long"};
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The message is built from errno before close, so close cannot change it.
        Failure failure{socketPath + ": " + std::strerror(errno)};
        if (fd >= 0) ::close(fd);
        return failure;
    }
    std::string in;
    std::string error;
    bool ok = writeAll(fd, reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    if (!ok) error = socketPath + ": " + std::strerror(errno);
    // The deadline starts after the write and covers the whole wait for the answer, not each poll.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ok && in.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A poll that times out (0) or fails (−1) is reported as no answer.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            error = "no answer";
            ok = false;
            break;
        }
        char buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        // A recv of 0 means the peer closed before sending a full line.
        if (r <= 0) {
            error = "connection ended";
            ok = false;
            break;
        }
        in.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    if (!ok) return Failure{std::move(error)};
    try {
        // Only the text before the first newline is parsed; anything after it is dropped.
        return nlohmann::json::parse(in.substr(0, in.find('\n')));
    } catch (const std::exception& e) {
        return Failure{e.what()};
    }
}

}  // namespace tarvelle::kpeer
