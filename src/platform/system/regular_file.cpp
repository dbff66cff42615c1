#include "platform/system/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/system/file_descriptor.h"

namespace platform {

int open_regular_file(const std::string& path, int flags, mode_t mode) {
  if (path.find('\0') != std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  FileDescriptor fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) return -1;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) {
    fd.close_now();
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd.take();
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_size) {
  FileDescriptor fd(open_regular_file(path, O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  // One byte past the bound tells a file that is too large from one that is just large enough,
  // also when it grows while it is read.
  std::string content;
  std::size_t limit = max_size + 1;
  char buffer[65536];
  while (content.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - content.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (content.size() > max_size) return std::nullopt;
  return content;
}

}  // namespace platform
