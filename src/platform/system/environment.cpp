#include "platform/system/environment.h"

#include <unistd.h>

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
  if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return std::string(host);
}

std::filesystem::path temporary_folder() {
  std::error_code ignored;
  auto folder = std::filesystem::temp_directory_path(ignored);
  if (ignored) return "/tmp";
  return folder;
}

void name_local_time_zone() { ::setenv("TZ", ":/etc/localtime", 0); }

}  // namespace platform
