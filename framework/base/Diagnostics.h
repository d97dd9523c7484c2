#pragma once

#include <string>

namespace tarvelle {

// Writes "<func>().. <text>\n" to standard output as one write and flushes,
// so lines from several threads never interleave.
void diag(const char* func, const char* format, ...) __attribute__((format(printf, 2, 3)));

// printf into a std::string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarvelle
