/*
 * printf-style formatting into a std::string, and a diagnostic line writer; both measure and then
 * format through vformat.
 */
#include "base/Diagnostics.h"

#include <cstdarg>
#include <cstdio>

namespace tarvelle {

namespace {

// The first pass measures on a copy because a va_list can be consumed only once. The second pass
// writes n characters, and size() + 1 lets vsnprintf put its NUL in the terminator slot
// std::string keeps. An empty result or an encoding error gives an empty string.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

}  // namespace

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    return out;
}

void diag(const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A null function name prints as "?".
    std::string line = std::string(func ? func : "?") + "().. " + vformat(format, args) + "\n";
    va_end(args);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarvelle
