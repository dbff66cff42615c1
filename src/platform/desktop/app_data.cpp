/*
 * Picks the per-user settings folder from XDG_CONFIG_HOME, falling back to HOME's .config folder.
 */
#include "platform/desktop/app_data.h"

namespace platform {

std::optional<std::filesystem::path> app_data_folder() {
  if (auto config = folder_from_environment("XDG_CONFIG_HOME")) return *config / APP_DATA_FOLDER_NAME;
  if (auto home = folder_from_environment("HOME")) return *home / ".config" / APP_DATA_FOLDER_NAME;
  return std::nullopt;
}

}  // namespace platform
