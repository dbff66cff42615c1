#include "platform/desktop/app_data.h"

#include <cstdlib>

namespace platform {
namespace {

std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> app_data_folder() {
  if (auto config = absolute_from_environment("XDG_CONFIG_HOME")) return *config / APP_DATA_FOLDER_NAME;
  if (auto home = absolute_from_environment("HOME")) return *home / ".config" / APP_DATA_FOLDER_NAME;
  return std::nullopt;
}

}  // namespace platform
