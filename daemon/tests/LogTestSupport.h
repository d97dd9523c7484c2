// Shared by the log tests: local time pinned to UTC and socket records.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "records/TarvelleSock.h"

namespace tarvelle::test {

// Local time is UTC while it lives.
class UtcZone {
public:
    UtcZone() {
        // An unset TZ leaves mOld empty, so the destructor can tell unset apart from any value.
        if (const char* tz = std::getenv("TZ")) mOld = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Restores the exact earlier state: the old value, or no TZ at all. tzset makes the C library
    // reread it.
    ~UtcZone() {
        if (mOld)
            ::setenv("TZ", mOld->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> mOld;
};

// 10.0.1.2:80 remote, 192.168.1.5:50000 local.
inline TarvelleSock sockWithPath(std::optional<std::string> path) {
    // proc_path is set only when a path is given, so callers can build records with and without
    // one.
    ValueMap v{{"remote_addr", Value{std::uint32_t{0x0A000102}}},
               {"remote_port", Value{std::uint32_t{80}}},
               {"local_addr", Value{std::uint32_t{0xC0A80105}}},
               {"local_port", Value{std::uint32_t{50000}}}};
    if (path) v["proc_path"] = Value{*path};
    return TarvelleSock(v);
}

inline std::string fileText(const std::string& path) {
    // A missing file gives an empty string, which lets callers poll a file before it is written.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 2008-03-07 14:03:12 UTC.
inline constexpr std::uint32_t kMar7 = 1204898592;
// 2008-03-07 23:59:59 UTC.
inline constexpr std::uint32_t kMar7Last = 1204934399;

}  // namespace tarvelle::test
