/*
 * Opens a path read-only without blocking on a FIFO, optionally refusing a symbolic link, then
 * checks on the opened descriptor that it is a regular file before switching it back to blocking
 * reads. readRegularFile builds on this to read the whole file in 64 KiB chunks under a byte cap.
 * Every failure closes the descriptor, and openRegularFile also keeps errno and writes the reason
 * into why when one is given.
 */
#include "client/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Diagnostics.h"

namespace tarvelle {

namespace {

// Only reached after S_ISREG failed, so the last case covers every other file type.
const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a plain file";
}

// why may be null; such callers learn only from errno.
void say(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

}  // namespace

int openRegularFile(const std::string& path, Links links, std::string* why) {
    // O_NONBLOCK: opening a FIFO without a writer returns at once.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a link, which the
    // branch below reports as a link.
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && links == Links::Refuse)
            say(why, formatText("%s is a symbolic link, not a regular file", path.c_str()));
        else
            say(why, formatText("cannot open %s: %s", path.c_str(), std::strerror(err)));
        // errno is saved first and set again so the caller sees the open failure, not whatever
        // building the message left behind.
        errno = err;
        return -1;
    }
    struct stat st {};
    // fstat on the descriptor, not stat on the path, so the check applies to what was actually
    // opened even if the path changes meanwhile.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        say(why, formatText("cannot read the status of %s: %s", path.c_str(), std::strerror(err)));
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        say(why, formatText("%s is %s, not a regular file", path.c_str(), kindOf(st.st_mode)));
        // EINVAL marks a wrong file type, apart from ENOENT for an empty path.
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file never wait; clear the flag all the same.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<std::string> readRegularFile(const std::string& path, Links links, std::size_t maxBytes) {
    std::string why;
    const int fd = openRegularFile(path, links, &why);
    if (fd < 0) return Failure{why};
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return Failure{formatText("cannot read %s: %s", path.c_str(), std::strerror(err))};
        }
        if (n == 0) break;
        // Checked before appending, so text never exceeds maxBytes; with full reads and maxBytes
        // 100000, a 100001-byte file reads 65536, then 34465, and 100001 > 100000 refuses it.
        if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            return Failure{formatText("%s is larger than %zu bytes", path.c_str(), maxBytes)};
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace tarvelle
