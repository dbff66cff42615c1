/*
 * Reads the computer's name, XDG folders and the temporary folder from the environment, and sets
 * two pieces of process-wide state at start: TZ and the SIGXFSZ disposition.
 */
#include "platform/system/environment.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include "common/text.h"

namespace platform {

std::optional<std::string> computer_name() {
  if (const char* value = std::getenv("COMPUTERNAME")) {
    if (!common::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  }
  char host[256] = {};
  // Passing one byte less than the buffer keeps its zeroed last byte as a terminator, even when a
  // long host name is cut short.
  if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return std::string(host);
}

std::optional<std::filesystem::path> folder_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::filesystem::path temporary_folder() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  // A failure of either step falls back to "/tmp".
  if (error) return "/tmp";
  // Paths under it reach the server (FROM DISK), which has a working folder of its own.
  folder = std::filesystem::absolute(folder, error);
  if (error) return "/tmp";
  return folder;
}

// The last argument 0 leaves a TZ that is already set as it is.
void name_local_time_zone() { ::setenv("TZ", ":/etc/localtime", 0); }

void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
