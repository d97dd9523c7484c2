#include "daemon/ConnectionLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "client/Paths.h"
#include "client/Utilities.h"

namespace tarvelle {

std::string logDirName(std::uint32_t created, std::uint32_t uniqueId) {
    char name[24];
    std::snprintf(name, sizeof name, "%08x-%08x", created, uniqueId);
    return name;
}

std::string logDayFileName(std::time_t seconds) {
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return {};
    char name[64];
    std::snprintf(name, sizeof name, "%04d.%02d.%02d.vtlog", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return name;
}

std::string logEventName(std::uint32_t arg5) {
    static constexpr const char* kNames[8] = {"ATTACH",    "DETACH",    "CONNECT", "BIND",
                                              "SETOPTION", "GETOPTION", "LISTEN",  "IOCTL"};
    for (int bit = 0; bit < 8; ++bit)
        if (arg5 == (1u << bit)) return kNames[bit];
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", arg5);
    return text;
}

std::string escapeLogField(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || b == '\\') {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string formatLogLine(const LogEvent& event, const TarvelleSock& sock) {
    const auto when = Utilities::Clock::time_point(std::chrono::seconds(event.seconds)) +
                      std::chrono::microseconds(event.micros);
    std::string line = escapeLogField(Utilities::dateToString(when));
    line += '\t';
    line += sock.getRemoteAddrReadable() + ":" + std::to_string(sock.getRemotePort().value_or(0));
    line += '\t';
    line += sock.getLocalAddrReadable() + ":" + std::to_string(sock.getLocalPort().value_or(0));
    line += '\t';
    line += logEventName(event.arg5);
    line += '\t';
    line += escapeLogField(sock.getApplication().value_or(std::string()));
    line += "\r\n";
    return line;
}

// ---- LogrFh -------------------------------------------------------------------

LogrFh::~LogrFh() {
    if (mFd >= 0) ::close(mFd);
}

bool LogrFh::append(std::string_view bytes) {
    std::lock_guard guard(mLock);
    ssize_t wrote;
    do {
        wrote = ::write(mFd, bytes.data(), bytes.size());
    } while (wrote < 0 && errno == EINTR);
    if (wrote == static_cast<ssize_t>(bytes.size())) return true;
    // Only this handle appends to the file, so the part of the line that was
    // written is its end: cut back by that much.
    struct stat st {};
    if (wrote > 0 && ::fstat(mFd, &st) == 0 && st.st_size >= wrote)
        (void)!::ftruncate(mFd, st.st_size - static_cast<off_t>(wrote));
    return false;
}

// ---- LogrFhCache ------------------------------------------------------------

std::shared_ptr<LogrFh> LogrFhCache::cached(const std::string& dirName, const std::string& dayName) {
    std::lock_guard guard(mLock);
    const auto it = mEntries.find(dirName);
    if (it == mEntries.end() || it->second.fh->mDate != dayName) return nullptr;
    return it->second.fh;
}

std::shared_ptr<LogrFh> LogrFhCache::fileHandle(const std::string& dirName, const std::string& dayName) {
    if (dirName.empty() || dayName.empty()) return nullptr;
    std::lock_guard guard(mLock);
    const auto it = mEntries.find(dirName);
    if (it != mEntries.end()) {
        if (it->second.fh->mDate == dayName) {
            it->second.used = ++mTick;
            return it->second.fh;
        }
        // Another day: the old file closes once its last writer lets it go.
        mEntries.erase(it);
    }
    const std::string dir = Paths::logsDir() + "/" + dirName;
    // An empty folder exists as well as a full one; a folder made meanwhile by
    // someone else is as good as our own.
    if (!Utilities::directoryExists(dir) && !Utilities::createDirectory(dir) && !Utilities::directoryExists(dir))
        return nullptr;
    const std::string file = dir + "/" + dayName;
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    auto fh = std::make_shared<LogrFh>(fd, dayName);
    if (mEntries.size() >= mLimit) {
        auto oldest = mEntries.begin();
        for (auto e = mEntries.begin(); e != mEntries.end(); ++e)
            if (e->second.used < oldest->second.used) oldest = e;
        mEntries.erase(oldest);
    }
    mEntries[dirName] = Entry{fh, ++mTick};
    return fh;
}

std::string LogrFhCache::dayFileName(std::time_t seconds) {
    std::lock_guard guard(mDayLock);
    // Events come in time order, many per second: the calendar is looked up
    // once per second of event time.
    if (!mDayKnown || seconds != mDaySecond) {
        mDayName = logDayFileName(seconds);
        mDaySecond = seconds;
        mDayKnown = true;
    }
    return mDayName;
}

bool LogrFhCache::write(const LogEvent& event, const TarvelleSock& sock) {
    // The same moment as the line's time, microseconds included.
    const std::string dayName =
        dayFileName(static_cast<std::time_t>(event.seconds) + static_cast<std::time_t>(event.micros / 1000000));
    // Held for the whole write, so a cache change meanwhile never closes it under us.
    const std::shared_ptr<LogrFh> fh = fileHandle(logDirName(event.created, event.uniqueId), dayName);
    if (!fh) return false;
    return fh->append(formatLogLine(event, sock));
}

std::size_t LogrFhCache::size() const {
    std::lock_guard guard(mLock);
    return mEntries.size();
}

}  // namespace tarvelle
