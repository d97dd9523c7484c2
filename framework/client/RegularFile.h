#pragma once

// Opening files whose path others may have put something else at: a FIFO or
// a device at the path must not block the reader, and a link must not take
// it somewhere else unless following it is wanted.

#include <cstddef>
#include <string>

#include "client/Result.h"

namespace tarvelle {

enum class Links { Follow, Refuse };

// A descriptor of the regular file at path, opened read-only (close-on-exec),
// or -1 with errno set and why saying what is wrong ("... is a FIFO, not a
// regular file"). errno is ENOENT when nothing is at the path.
int openRegularFile(const std::string& path, Links links, std::string* why = nullptr);

// The whole regular file, or why it cannot be read. A file over maxBytes is refused.
Result<std::string> readRegularFile(const std::string& path, Links links, std::size_t maxBytes);

}  // namespace tarvelle
