/*
 * Keeps a peer stamp in one small text file: read parses exactly two decimal words with an
 * optional newline, write replaces the file whole through a uniquely named temporary and a rename,
 * and remove treats a missing file as done.
 */
#include "daemon/PeerStamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/Diagnostics.h"
#include "client/Utilities.h"

namespace tarvelle {

namespace {

constexpr std::size_t kMaxBytes = 64;

// One decimal word of at most 32 bits; advances p past it.
bool word(const char*& p, std::uint32_t& out) {
    // Requires a leading digit, so strtoull's acceptance of spaces or a sign never applies.
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    // Values above 0xFFFFFFFF, such as 4294967296, are rejected rather than truncated.
    if (errno != 0 || v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    p = end;
    return true;
}

}  // namespace

PeerStampFile::Read PeerStampFile::read() const {
    Read r;
    const int fd = ::open(mPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        r.status = errno == ENOENT ? Status::Absent : Status::Unreadable;
        return r;
    }
    r.status = Status::Unreadable;
    struct stat st {};
    char buf[kMaxBytes + 1];
    ssize_t n = -1;
    // Only a regular file of at most kMaxBytes (64) is read, with one read; the O_NONBLOCK open
    // keeps a FIFO from blocking before fstat rejects it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxBytes)) {
        do n = ::read(fd, buf, kMaxBytes);
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n <= 0) return r;
    buf[n] = '\0';
    const char* p = buf;
    PeerStamp s;
    if (!word(p, s.started) || *p++ != ' ' || !word(p, s.nonce)) return r;
    if (*p == '\n') ++p;
    // Text after the optional newline, an embedded NUL (p stops short of buf + n) or a stamp of
    // two zeros is Unreadable; "12 34\n" reads as started 12, nonce 34.
    if (*p != '\0' || p != buf + n || !s.known()) return r;
    r.status = Status::Read;
    r.stamp = s;
    return r;
}

bool PeerStampFile::write(const PeerStamp& stamp) const {
    const std::string dir = std::filesystem::path(mPath).parent_path().string();
    if (!Utilities::directoryExists(dir) && !Utilities::createDirectory(dir) && !Utilities::directoryExists(dir)) {
        diag("PeerStampFile::write", "cannot create %s, %d", dir.c_str(), errno);
        return false;
    }
    const std::string text = formatText("%u %u\n", stamp.started, stamp.nonce);
    std::string temp;
    int fd = -1;
    // O_EXCL makes each name unique; only a name clash (EEXIST) tries again, up to 100 times.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = formatText("%s.%d", mPath.c_str(), static_cast<int>(::random()));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        diag("PeerStampFile::write", "cannot create a temporary file for %s, %d", mPath.c_str(), errno);
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // The data is fsynced and closed before the rename, so the path holds either the old stamp or
    // the whole new one.
    ok = ok && ::rename(temp.c_str(), mPath.c_str()) == 0;
    if (!ok) {
        diag("PeerStampFile::write", "cannot write %s, %d", mPath.c_str(), errno);
        ::unlink(temp.c_str());
    }
    return ok;
}

bool PeerStampFile::remove() const {
    if (::unlink(mPath.c_str()) == 0 || errno == ENOENT) return true;
    diag("PeerStampFile::remove", "cannot remove %s, %d", mPath.c_str(), errno);
    return false;
}

}  // namespace tarvelle
