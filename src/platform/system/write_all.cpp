/*
 * Writes a whole buffer through one shared loop that retries after EINTR, moves past each partial
 * write, and stops on an error or on a write that took nothing. write_all and send_all differ only
 * in the call they pass in; send uses MSG_NOSIGNAL.
 */
#include "platform/system/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system/os_error.h"

namespace platform {

namespace detail {

common::Status write_all_with(WriteSome write_some, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write_some(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same remaining bytes are offered again.
      if (errno == EINTR) continue;
      return common::fail(os_error_text(errno));
    }
    // Nothing taken from a non-empty buffer: asking again would only get the same answer.
    if (n == 0) return common::fail("Nothing could be written (0 of " + std::to_string(bytes.size()) + " bytes)");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace detail

common::Status write_all(int fd, std::string_view bytes) {
  return detail::write_all_with([](int to, const char* data, std::size_t size) { return ::write(to, data, size); }, fd,
                                bytes);
}

common::Status send_all(int socket_fd, std::string_view bytes) {
  return detail::write_all_with(
      [](int to, const char* data, std::size_t size) { return ::send(to, data, size, MSG_NOSIGNAL); }, socket_fd,
      bytes);
}

}  // namespace platform
