/*
 * Finds the executable of a process id: first from the /proc link, otherwise by asking a helper
 * over a unix datagram socket. start makes a private temporary folder and binds a
 * credential-passing client socket in it, and stop closes the socket and removes the folder.
 * Without start the helper lookup only returns a failure text. Each helper request runs under
 * mLock and follows a fixed order: drain stale datagrams, send the pid without blocking, then poll
 * until the replyWait deadline. Only a reply from the helper's socket path whose credentials show
 * root or our own effective uid is accepted. A timeout or receive error replaces the socket so a
 * late answer cannot reach the next request, and every failure comes back as text starting with
 * "<Failed", not as an exception.
 */
#include "client/ProcessPathClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/TarvelleException.h"

namespace tarvelle {

namespace {

constexpr const char* kDaemonName = "-[Tarvelle pidToPathDaemon:]";
// The kernel appends this to the link of an executable whose file was removed; "/usr/bin/x
// (deleted)" is answered as "/usr/bin/x".
constexpr const char* kDeleted = " (deleted)";

// The socket path carried by a unix address, without its terminator.
std::string addressPath(const sockaddr_un& addr, socklen_t length) {
    const size_t offset = offsetof(sockaddr_un, sun_path);
    // An address no longer than the family field belongs to an unnamed sender and yields an empty
    // path.
    if (length <= offset) return {};
    const size_t n = std::min<size_t>(length - offset, sizeof addr.sun_path);
    if (addr.sun_path[0] == '\0') return {};  // abstract: never the helper
    // strnlen drops the terminator counted in the helper's own length, so a path of 11 characters
    // stored with length offset+12 compares equal to the same path received without it.
    return std::string(addr.sun_path, strnlen(addr.sun_path, n));
}

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

ProcessPathClient::ProcessPathClient(ProcessPathSettings settings) : mSettings(settings) {}

// stop also removes the private folder, so a destroyed client leaves no socket file behind.
ProcessPathClient::~ProcessPathClient() { stop(); }

void ProcessPathClient::setSettings(const ProcessPathSettings& settings) {
    std::lock_guard<std::mutex> lock(mLock);
    mSettings = settings;
}

bool ProcessPathClient::isStarted() const {
    std::lock_guard<std::mutex> lock(mLock);
    return !mFolder.empty();
}

void ProcessPathClient::start() {
    std::lock_guard<std::mutex> lock(mLock);
    // A non-empty folder marks the client as started, so a second start does nothing.
    if (!mFolder.empty()) return;

    const std::string helper = Paths::processPathSocket();
    mHelperAddr = sockaddr_un{};
    mHelperAddr.sun_family = AF_UNIX;
    mHelperAddrLength = 0;
    // A helper path too long for sun_path leaves the length at 0; start still succeeds, and each
    // later request answers with an ENAMETOOLONG failure text.
    if (helper.size() < sizeof mHelperAddr.sun_path) {
        std::memcpy(mHelperAddr.sun_path, helper.data(), helper.size());
        // The length counts the path's terminating NUL.
        mHelperAddrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + helper.size() + 1);
    }

    // A folder only we can enter: nobody else can take our address or send
    // to it, and every start binds a fresh one.
    std::error_code ec;
    // mkdtemp replaces XXXXXX and creates the folder with mode 0700. A failure here is reported
    // with the bind text.
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "tarvelle-p2p.XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr)
        throw SocketException("Tarvelle::start().. failed to bind() for pid2path");
    mFolder = pattern;
    const int opened = openSocketLocked();
    if (opened != 0) {
        // Undoing the folder leaves the client unstarted, so start may be called again.
        std::filesystem::remove_all(mFolder, ec);
        mFolder.clear();
        throw SocketException(opened == 1 ? "Tarvelle::start().. failed to socket() for pid2path"
                                          : "Tarvelle::start().. failed to bind() for pid2path");
    }
}

// 0: open; 1: socket() failed; 2: bind() failed.
int ProcessPathClient::openSocketLocked() {
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 1;
    // The serial grows with every open, so a reopen binds a new name (client-1.dg, then
    // client-2.dg) while closeSocketLocked unlinks the old one.
    const std::string path = mFolder + "/client-" + std::to_string(++mSocketSerial) + ".dg";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Credentials ride on every datagram from the first one on.
    const int on = 1;
    // The option is set before bind, so the credential check on replies always has data to read.
    bool ok = path.size() < sizeof addr.sun_path &&
              ::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    if (ok) {
        std::memcpy(addr.sun_path, path.data(), path.size());
        ok = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (!ok) {
        ::close(sock);
        return 2;
    }
    mSock = sock;
    mClientPath = path;
    return 0;
}

void ProcessPathClient::closeSocketLocked() {
    // Calling this again after a close changes nothing.
    if (mSock >= 0) ::close(mSock);
    mSock = -1;
    if (!mClientPath.empty()) ::unlink(mClientPath.c_str());
    mClientPath.clear();
}

void ProcessPathClient::stop() {
    std::lock_guard<std::mutex> lock(mLock);
    closeSocketLocked();
    if (!mFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(mFolder, ec);
        mFolder.clear();
    }
}

std::string ProcessPathClient::pidToPath(std::int32_t pid) {
    // An empty kernel answer counts as none and falls through to the helper.
    std::optional<std::string> path = pidToPathKernel(pid);
    if (path && !path->empty()) return *path;
    return pidToPathDaemon(pid);
}

std::optional<std::string> ProcessPathClient::pidToPathKernel(std::int32_t pid) const {
    // Ids of zero or below have no /proc entry to read.
    if (pid <= 0) return std::nullopt;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    std::array<char, PATH_MAX + 1> buffer{};
    const ssize_t n = ::readlink(link, buffer.data(), buffer.size());
    // readlink does not terminate its output; a result filling the whole buffer may be cut short,
    // so it is rejected.
    if (n < 1 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    std::string path(buffer.data(), static_cast<size_t>(n));
    const size_t suffix = std::strlen(kDeleted);
    if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeleted) == 0)
        path.resize(path.size() - suffix);
    return path;
}

void ProcessPathClient::drainLocked() {
    char sink[kReplySize];
    // Repeats until the queue is empty or another error stops it, retrying after interruption.
    while (::recv(mSock, sink, sizeof sink, MSG_DONTWAIT) >= 0 || errno == EINTR) {
    }
}

std::string ProcessPathClient::pidToPathDaemon(std::int32_t pid) {
    // Signed, so a bad id reaches the helper as what it is, not as a huge number.
    char digits[16];
    // Sent without a terminator: pid -5 goes out as the two bytes "-5".
    const int length = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(pid));
    if (length <= 0) return "<Failed-0Z>";

    std::lock_guard<std::mutex> lock(mLock);
    // Not started, or a reopen after an earlier failure did not succeed.
    if (mSock < 0) return formatText("<Failed-0A [%d, %d]>", -1, EBADF);

    // A reply meant for an earlier request must not answer this one.
    drainLocked();

    if (mHelperAddrLength == 0) return formatText("<Failed-0A [%d, %d]>", -1, ENAMETOOLONG);
    ssize_t sent;
    do {
        // Never block: a helper that stopped reading must not hang the caller.
        sent = ::sendto(mSock, digits, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&mHelperAddr), mHelperAddrLength);
    } while (sent < 0 && errno == EINTR);
    if (sent < 1) return formatText("<Failed-0A [%d, %d]>", static_cast<int>(sent), errno);

    // After a failed exchange the helper may still answer; a fresh socket
    // makes sure that answer never arrives where the next request waits.
    auto giveUp = [this](std::string text) {
        closeSocketLocked();
        // If the reopen fails, mSock stays -1 and later requests answer with the EBADF failure
        // text.
        if (openSocketLocked() != 0) diag(kDaemonName, "failed to reopen the pid2path socket");
        return text;
    };

    // The deadline is fixed once, so interruptions and ignored datagrams never extend the total
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + mSettings.replyWait;
    char reply[kReplySize];
    for (;;) {
        // Rounding up turns, say, 0.4 ms left into a 1 ms poll rather than a zero timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return giveUp("<Failed-0C>");
        pollfd fd{mSock, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return giveUp("<Failed-0B>");
        }
        // A timeout loops back, and the next pass finds no time left and gives up.
        if (ready == 0) continue;

        sockaddr_un from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{reply, sizeof reply};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(mSock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            // poll may report readiness that recvmsg then does not find; that and interruption go
            // back to waiting.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            const int err = errno;
            return giveUp(formatText("<Failed-0D [%d, %d]>", static_cast<int>(got), err));
        }
        printLine(formatText("%s.. recvfrom() returned %d\n", kDaemonName, static_cast<int>(got)));

        // Datagrams from any other sender, unnamed ones included, are skipped without ending the
        // wait.
        if (addressPath(from, msg.msg_namelen) != addressPath(mHelperAddr, mHelperAddrLength)) continue;
        // Only root's helper may answer, or one of our own user (tests).
        bool haveCred = false;
        ucred cred{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                haveCred = true;
            }
        }
        // A reply without credentials, or from any uid besides root and ours, is skipped; the wait
        // goes on until the deadline.
        if (!haveCred || (cred.uid != 0 && cred.uid != ::geteuid())) {
            diag(kDaemonName, "ignored an answer from uid %d", haveCred ? static_cast<int>(cred.uid) : -1);
            continue;
        }
        // The reply is returned byte for byte; a datagram longer than kReplySize arrives cut to
        // that size.
        return std::string(reply, static_cast<size_t>(got));
    }
}

}  // namespace tarvelle
