#include "pidToPathDaemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace tarvelle {

// Set once at stop; both listeners test it before each receive.
static std::atomic<bool> gHault{false};

namespace {

constexpr const char* kInitName = "-[pidToPathDaemon init]";
constexpr const char* kLookupName = "-[pidToPathDaemon pid2path:fpath:pleng:]";
constexpr const char* kUnixName = "-[pidToPathDaemon threadUnix:]";
constexpr const char* kUdpName = "-[pidToPathDaemon threadUdp:]";
constexpr char kFailed[] = "<Failed>";

// One log line, written with a single write() from a stack buffer, so
// requests allocate nothing and lines from two listeners never interleave.
void writeLine(const char* format, va_list args) {
    char line[40000];
    int n = std::vsnprintf(line, sizeof line, format, args);
    if (n < 0) return;
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
    const char* p = line;
    while (len > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        len -= static_cast<size_t>(w);
    }
}

// Start-up and shut-down lines: always written.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

// Lines written per request. Anyone may send requests, so their lines are
// limited to a budget per window; what is dropped is counted and reported
// with the first line of a later window.
struct LogBudget {
    std::mutex lock;
    int perWindow = pidToPathDaemon::kLogLinesPerWindow;
    std::chrono::milliseconds window = pidToPathDaemon::kLogWindow;
    std::chrono::steady_clock::time_point windowStart{};
    int written = 0;
    long dropped = 0;
};
LogBudget gLogBudget;

void requestLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void requestLog(const char* format, ...) {
    long dropped = 0;
    {
        std::lock_guard guard(gLogBudget.lock);
        const auto now = std::chrono::steady_clock::now();
        if (now - gLogBudget.windowStart >= gLogBudget.window) {
            gLogBudget.windowStart = now;
            gLogBudget.written = 0;
            dropped = gLogBudget.dropped;
            gLogBudget.dropped = 0;
        }
        if (gLogBudget.written >= gLogBudget.perWindow) {
            ++gLogBudget.dropped;
            return;
        }
        ++gLogBudget.written;
    }
    if (dropped > 0) logLine("whichprocd().. %ld log lines about requests were dropped\n", dropped);
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

// Request texts and argument strings come from other users: control and
// non-ASCII bytes are shown as \xNN so a log line stays one honest line.
// `out` holds at least 4 * length + 1 bytes.
void escape(const char* in, size_t length, char* out) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if (c >= 0x20 && c < 0x7f) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xf];
        }
    }
    *out = '\0';
}

// The sender's socket path as text ("@name" for an abstract address).
void senderPath(const sockaddr_un& from, socklen_t fromLen, char* out) {
    const size_t offset = offsetof(sockaddr_un, sun_path);
    size_t n = fromLen > offset ? std::min<size_t>(fromLen - offset, sizeof from.sun_path) : 0;
    if (n > 0 && from.sun_path[0] == '\0') {
        *out++ = '@';
        escape(from.sun_path + 1, n - 1, out);
        return;
    }
    escape(from.sun_path, strnlen(from.sun_path, n), out);
}

bool transient(int err) {
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNREFUSED;
}

}  // namespace

pidToPathDaemon::pidToPathDaemon(Options options) : mOptions(std::move(options)) {}

pidToPathDaemon::~pidToPathDaemon() { stop(); }

std::int32_t pidToPathDaemon::parseProcessId(const char* text, std::size_t length) {
    std::size_t i = 0;
    while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) return 0;  // no process has that id
    }
    return negative ? static_cast<std::int32_t>(-value) : static_cast<std::int32_t>(value);
}

int pidToPathDaemon::pid2path(std::int32_t pid, char* fpath, int pleng) {
    if (pid <= 0 || fpath == nullptr || pleng <= 0) return -1;
    fpath[0] = '\0';
    char file[32];
    std::snprintf(file, sizeof file, "/proc/%d/cmdline", static_cast<int>(pid));
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        requestLog("%s().. failed-03, %d\n", kLookupName, errno);
        return -1;
    }
    // Only argv[0] matters and the answer holds fewer than pleng bytes, so
    // never read more than pleng.
    size_t total = 0;
    const size_t cap = static_cast<size_t>(pleng);
    while (total < cap) {
        ssize_t n = ::read(fd, fpath + total, cap - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            fpath[0] = '\0';
            requestLog("%s().. failed-03, %d\n", kLookupName, err);
            return -1;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (std::memchr(fpath, '\0', total)) break;
    }
    ::close(fd);
    if (total == 0) {  // kernel thread or zombie: no argument area
        requestLog("%s().. failed-04\n", kLookupName);
        return -1;
    }
    const void* nul = std::memchr(fpath, '\0', total);
    size_t length;
    if (nul) {
        length = static_cast<size_t>(static_cast<const char*>(nul) - fpath);
    } else if (total < cap) {
        length = total;  // a process that rewrote its argument area without terminator
    } else {
        fpath[0] = '\0';  // argv[0] of pleng bytes or more
        return -1;
    }
    fpath[length] = '\0';
    return static_cast<int>(length);
}

bool pidToPathDaemon::setUpUnix() {
    const std::string& path = mOptions.socketPath;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        logLine("%s().. socket path is empty or too long\n", kUnixName);
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    // Only a socket left by an earlier run is removed; anything else at the
    // path is somebody's file.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            logLine("%s().. %s exists and is not a socket\n", kUnixName, path.c_str());
            return false;
        }
        ::unlink(path.c_str());
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

    mUnixSock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mUnixSock < 0) {
        logLine("%s().. failed to socket\n", kUnixName);
        return false;
    }
    // Every request carries its sender's credentials: the reply is sent with
    // them. Set before bind, so no request can arrive without them.
    const int on = 1;
    if (::setsockopt(mUnixSock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        logLine("%s().. failed to setsockopt(SO_PASSCRED), %d\n", kUnixName, errno);
        return false;
    }
    if (::bind(mUnixSock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        logLine("%s().. failed to bind()\n", kUnixName);
        return false;
    }
    mBound = true;
    if (::lstat(path.c_str(), &st) == 0) {
        mSocketDev = st.st_dev;
        mSocketIno = st.st_ino;
    }
    // Any local process may ask; the folder, not the socket, keeps others
    // from replacing it.
    if (::chmod(path.c_str(), 0666) != 0) {
        logLine("%s().. failed to chmod()\n", kUnixName);
        return false;
    }
    return true;
}

bool pidToPathDaemon::setUpUdp() {
    mUdpSock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mUdpSock < 0) {
        logLine("%s().. failed to socket\n", kUdpName);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(mOptions.udpPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(mUdpSock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        logLine("%s().. failed to bind()\n", kUdpName);
        return false;
    }
    return true;
}

bool pidToPathDaemon::init() {
    gHault = false;
    if (::pipe2(mStopPipe, O_CLOEXEC) != 0) {
        logLine("%s().. failed to pipe, %d\n", kInitName, errno);
        return false;
    }
    if (!setUpUnix() || (mOptions.udp && !setUpUdp())) {
        closeAll();
        return false;
    }
    mRunning = mOptions.udp ? 2 : 1;
    mUnixThread = std::thread(&pidToPathDaemon::threadUnix, this);
    if (mOptions.udp) mUdpThread = std::thread(&pidToPathDaemon::threadUdp, this);
    return true;
}

void pidToPathDaemon::stop() {
    gHault = true;
    if (mStopPipe[1] >= 0) {
        const char c = 'q';
        while (::write(mStopPipe[1], &c, 1) < 0 && errno == EINTR) {
        }
    }
    if (mUnixThread.joinable()) mUnixThread.join();
    if (mUdpThread.joinable()) mUdpThread.join();
    closeAll();
}

void pidToPathDaemon::closeAll() {
    if (mBound) {
        // Remove the socket only while it is still the one we bound.
        struct stat st{};
        if (::lstat(mOptions.socketPath.c_str(), &st) == 0 && st.st_dev == mSocketDev &&
            st.st_ino == mSocketIno)
            ::unlink(mOptions.socketPath.c_str());
        mBound = false;
    }
    for (int* fd : {&mUnixSock, &mUdpSock, &mStopPipe[0], &mStopPipe[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void pidToPathDaemon::threadUnix() { listen(mUnixSock, kUnixName, true); }

void pidToPathDaemon::threadUdp() { listen(mUdpSock, kUdpName, false); }

namespace {

// The sending thread's file-system identity for the life of the object, so
// that a reply reaches only a socket its requester could write to itself.
// setfsuid/setfsgid change the calling thread only.
class RequesterIdentity {
public:
    RequesterIdentity(uid_t uid, gid_t gid) {
        mOldGid = static_cast<gid_t>(::setfsgid(gid));
        mOldUid = static_cast<uid_t>(::setfsuid(uid));
        // Both calls answer the old value even when they fail; asking again
        // with an impossible id tells what holds now.
        mTaken = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
                 static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
    }
    ~RequesterIdentity() {
        ::setfsuid(mOldUid);
        ::setfsgid(mOldGid);
    }
    RequesterIdentity(const RequesterIdentity&) = delete;
    RequesterIdentity& operator=(const RequesterIdentity&) = delete;
    bool taken() const { return mTaken; }

private:
    uid_t mOldUid;
    gid_t mOldGid;
    bool mTaken = false;
};

bool credentialsOf(msghdr& msg, ucred& cred) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            return true;
        }
    }
    return false;
}

}  // namespace

bool pidToPathDaemon::isOwnAddress(const sockaddr_storage& sender, socklen_t senderLength, int sock) const {
    if (sender.ss_family == AF_INET) {
        sockaddr_in own{};
        socklen_t ownLength = sizeof own;
        if (::getsockname(sock, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) return false;
        const auto& from = reinterpret_cast<const sockaddr_in&>(sender);
        return from.sin_port == own.sin_port && from.sin_addr.s_addr == own.sin_addr.s_addr;
    }
    if (sender.ss_family != AF_UNIX) return false;
    const auto& from = reinterpret_cast<const sockaddr_un&>(sender);
    const size_t offset = offsetof(sockaddr_un, sun_path);
    const size_t n = senderLength > offset ? std::min<size_t>(senderLength - offset, sizeof from.sun_path) : 0;
    if (n == 0 || from.sun_path[0] == '\0') return false;  // abstract: never our path
    char path[sizeof from.sun_path + 1];
    std::memcpy(path, from.sun_path, n);
    path[n] = '\0';
    if (mOptions.socketPath == path) return true;
    // The name may be a link to our socket (followed as the requester).
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == mSocketDev && st.st_ino == mSocketIno;
}

void pidToPathDaemon::listen(int sock, const char* name, bool unixEndpoint) {
    syslog(LOG_NOTICE, "%s", name);
    bool fatal = false;
    char request[kBufferSize];
    char path[kBufferSize];
    char reply[kBufferSize];
    char shown[4 * kBufferSize + 1];
    char from[4 * sizeof(sockaddr_un{}.sun_path) + 2];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    const pid_t self = ::getpid();

    while (!gHault) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logLine("%s.. poll() returned -1. giving up. %d\n", name, errno);
            fatal = true;
            break;
        }
        if (fds[1].revents != 0 || gHault) break;
        if (fds[0].revents == 0) continue;

        std::memset(request, 0, sizeof request);
        std::memset(path, 0, sizeof path);
        std::memset(reply, 0, sizeof reply);
        std::int32_t pid = 0;
        int replyLength = 0;

        sockaddr_storage sender{};
        iovec iov{request, sizeof request};
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof sender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        const socklen_t senderLength = msg.msg_namelen;
        if (got < 0) {
            if (transient(errno)) continue;
            logLine("%s.. recvfrom() returned -1. giving up. %d\n", name, errno);
            fatal = true;
            break;
        }
        // An unbound sender has no address to answer to; skip it, and keep
        // serving everyone else.
        if (senderLength <= sizeof(sa_family_t)) {
            requestLog("%s().. recvfrom() did not read a sender address\n", name);
            continue;
        }
        ucred cred{};
        if (unixEndpoint) {
            escape(request, static_cast<size_t>(got), shown);
            senderPath(reinterpret_cast<const sockaddr_un&>(sender), senderLength, from);
            requestLog("%s().. read %d bytes ('%s') from %s\n", name, static_cast<int>(got), shown, from);
            if (!credentialsOf(msg, cred)) {
                requestLog("%s().. no credentials came with the request from %s; not answered\n", name, from);
                continue;
            }
            // A reply of ours that came back (through a link at the sender's
            // name): answering it would feed the loop.
            if (cred.pid == self) {
                requestLog("%s().. a datagram from whichprocd itself is not answered\n", name);
                continue;
            }
        }
        if (got > 0) {
            pid = parseProcessId(request, static_cast<size_t>(got));
            if (pid > 0) {
                const int length = pid2path(pid, path, kBufferSize);
                if (length >= 1 && length < kBufferSize) {
                    std::memcpy(reply, path, static_cast<size_t>(length));
                    replyLength = length;
                } else {
                    path[0] = '\0';
                }
            }
        }
        escape(path, std::strlen(path), shown);
        requestLog("%s().. %d -> '%s'\n", name, static_cast<int>(pid), shown);
        const char* answer = reply;
        if (replyLength == 0) {
            answer = kFailed;
            replyLength = static_cast<int>(sizeof kFailed - 1);
        }

        // The reply goes out with the requester's file-system identity (the
        // unix endpoint knows it): whichprocd runs as root, and the sender's
        // name may be a link to any socket.
        std::optional<RequesterIdentity> identity;
        if (unixEndpoint) {
            identity.emplace(cred.uid, cred.gid);
            if (!identity->taken()) {
                requestLog("%s().. cannot reply as uid %d gid %d; not answered\n", name, static_cast<int>(cred.uid),
                           static_cast<int>(cred.gid));
                continue;
            }
        }
        if (isOwnAddress(sender, senderLength, sock)) {
            requestLog("%s().. the reply address is whichprocd's own; not answered\n", name);
            continue;
        }
        // Never block on a client that does not read its replies.
        ssize_t sent;
        do {
            sent = ::sendto(sock, answer, static_cast<size_t>(replyLength), MSG_DONTWAIT | MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&sender), senderLength);
        } while (sent < 0 && errno == EINTR);
        const int err = errno;
        identity.reset();
        if (sent < 0) requestLog("%s().. sendto() return -1. that sucks. %d\n", name, err);
    }
    syslog(LOG_NOTICE, "%s.. DONE", name);
    if (mRunning.fetch_sub(1) == 1 && fatal) ::kill(::getpid(), SIGUSR1);
}

}  // namespace tarvelle
