// Writing a whole buffer: write(2) and send(2) may take only part of it, and a signal may
// interrupt them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "common/result.h"

namespace platform {

// Writes all of `bytes` to `fd`. The error is an os error text, or says that a write took
// nothing.
common::Status write_all(int fd, std::string_view bytes);

// The same for a connected socket. A closed other end is an error ("Broken pipe"), never a
// SIGPIPE that would end the process.
common::Status send_all(int socket_fd, std::string_view bytes);

namespace detail {

// The loop behind both, around the call that writes some of the bytes (open to tests).
using WriteSome = ssize_t (*)(int fd, const char* data, std::size_t size);
common::Status write_all_with(WriteSome write_some, int fd, std::string_view bytes);

}  // namespace detail

}  // namespace platform
