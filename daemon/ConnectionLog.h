#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/TarvelleSock.h"

namespace tarvelle {

// ---- the log files' names and line format

// "%08x-%08x" of the rule's created value and uniqueid.
std::string logDirName(std::uint32_t created, std::uint32_t uniqueId);
// "%Y.%m.%d.vtlog" of the local calendar date of the time; empty when the
// time has no local date.
std::string logDayFileName(std::time_t seconds);
// The name of one socket operation bit; "0x%02x" of anything else.
std::string logEventName(std::uint32_t arg5);
// Control bytes, bytes past ASCII and the backslash itself as "\xNN", so a
// field can neither add fields nor lines and the line stays ASCII.
std::string escapeLogField(std::string_view text);

// One log event as the kernel sends it.
struct LogEvent {
    std::uint32_t created = 0;
    std::uint32_t uniqueId = 0;
    std::uint32_t seconds = 0;  // since 1970
    std::uint32_t micros = 0;
    std::uint32_t arg5 = 0;     // the operation bit
};

// The whole line with its "\r\n": time, remote, local, event, application,
// separated by tabs. A missing path gives an empty field, a missing port 0.
std::string formatLogLine(const LogEvent& event, const TarvelleSock& sock);

// ---- the open day files

// LogrFh -- one open day file, written under its own lock.
struct LogrFh {
    LogrFh(int fd, std::string date) : mFd(fd), mDate(std::move(date)) {}
    ~LogrFh();
    LogrFh(const LogrFh&) = delete;
    LogrFh& operator=(const LogrFh&) = delete;

    // Appends the bytes with one write. A write that does not take them all
    // is cut back, so no half line stays for the next one to be glued to.
    bool append(std::string_view bytes);

    const int mFd;             // O_APPEND: every write lands at the end
    const std::string mDate;   // the day file name
    std::mutex mLock;
};

// mLogrFhCache -- rule folder name to its open day file, at most limit
// entries; the least recently used one is closed to make room.
class LogrFhCache {
public:
    explicit LogrFhCache(std::size_t limit) : mLimit(limit ? limit : 1) {}

    // connLogrFileHandle:name: -- the open day file of the rule folder, made
    // (folder 0700, file) when missing; none when it cannot be had.
    std::shared_ptr<LogrFh> fileHandle(const std::string& dirName, const std::string& dayName);
    // The open handle of the folder when it belongs to that day; none otherwise.
    std::shared_ptr<LogrFh> cached(const std::string& dirName, const std::string& dayName);

    // Writes one event's line; false when it was dropped or not written.
    bool write(const LogEvent& event, const TarvelleSock& sock);

    std::size_t size() const;

private:
    // logDayFileName, remembered for the last second asked.
    std::string dayFileName(std::time_t seconds);

    struct Entry {
        std::shared_ptr<LogrFh> fh;
        std::uint64_t used = 0;
    };
    const std::size_t mLimit;
    mutable std::mutex mLock;
    std::unordered_map<std::string, Entry> mEntries;
    std::uint64_t mTick = 0;

    std::mutex mDayLock;
    bool mDayKnown = false;
    std::time_t mDaySecond = 0;
    std::string mDayName;
};

}  // namespace tarvelle
