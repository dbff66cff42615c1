// Writing a whole buffer: write(2) and send(2) may take only part of it, and a signal may
// interrupt them.
#pragma once

#include <string_view>

#include "common/result.h"

namespace platform {

// Writes all of `bytes` to `fd`. The error is an os error text.
common::Status write_all(int fd, std::string_view bytes);

// The same for a connected socket. A closed other end is an error ("Broken pipe"), never a
// SIGPIPE that would end the process.
common::Status send_all(int socket_fd, std::string_view bytes);

}  // namespace platform
