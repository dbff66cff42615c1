// The per-user folder that holds settings.ini and app.log.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/system/environment.h"

namespace platform {

inline constexpr const char* APP_DATA_FOLDER_NAME = PROGRAM_FOLDER_NAME;

// $XDG_CONFIG_HOME/OrvandellePelvarisco, else $HOME/.config/OrvandellePelvarisco; absent when
// neither gives an absolute folder (an empty or relative value counts as unset, as XDG says).
// Creates nothing.
std::optional<std::filesystem::path> app_data_folder();

}  // namespace platform
