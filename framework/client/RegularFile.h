#pragma once

// Opening files whose path others may have put something else at: a FIFO or
// a device at the path must not block the reader, and a link must not take
// it somewhere else unless following it is wanted.

#include <cstddef>
#include <optional>
#include <string>

namespace tarvelle {

enum class Links { Follow, Refuse };

// A descriptor of the regular file at path, opened read-only (close-on-exec),
// or -1 with errno set and why saying what is wrong ("... is a FIFO, not a
// regular file"). errno is ENOENT when nothing is at the path.
int openRegularFile(const std::string& path, Links links, std::string* why = nullptr);

// The whole regular file, or none (why says why). A file over maxBytes is refused.
std::optional<std::string> readRegularFile(const std::string& path, Links links, std::size_t maxBytes,
                                           std::string* why = nullptr);

}  // namespace tarvelle
