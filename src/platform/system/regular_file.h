// Opening a path only when it names a regular file, without ever blocking on what it names
// instead (a FIFO waits for its other end, a device may never end).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// open(2) with the flags, following links, never blocking, and kept only when the opened file is
// a regular one: otherwise -1 with errno EISDIR for a folder, EINVAL for a FIFO, socket or device.
// The check is made on the opened descriptor, so that the file checked is the file used.
int open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// The whole content of a regular file of at most max_size bytes; absent for anything else,
// for a larger file and on any error.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_size);

}  // namespace platform
