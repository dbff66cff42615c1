// The per-user folder that holds settings.ini and app.log.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

inline constexpr const char* APP_DATA_FOLDER_NAME = "OrvandellePelvarisco";

// $XDG_CONFIG_HOME/OrvandellePelvarisco, else $HOME/.config/OrvandellePelvarisco; absent when
// neither gives an absolute folder (an empty or relative value counts as unset, as XDG says).
// Creates nothing.
std::optional<std::filesystem::path> app_data_folder();

}  // namespace platform
